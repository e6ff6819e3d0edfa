// A wildcard value ("*" any run of characters, "?" exactly one character)
// matched without backtracking, in time linear in the text.
//
// The value is cut at its "*"s into segments, each of a fixed number of
// characters. Matching takes, from left to right, the leftmost occurrence of
// each segment after the end of the previous one. Since a segment's length is
// fixed, its leftmost occurrence also ends first and leaves the most room for
// the segments after it, so this finds a match whenever one exists. A segment
// of plain characters is searched with a Knuth-Morris-Pratt automaton, one
// holding "?" with a bit-parallel shift-and (one 64-bit word per 64
// characters of the segment); both read each character of the text once, so
// a match costs O(text) for plain segments and O(text * words) with "?".
//
// Characters compare by Unicode simple case folding: equal folds match. This
// is the equivalence of the case-insensitive expression the same value
// compiles to. Text bytes that are not UTF-8 read as one U+FFFD per maximal
// invalid subpart, the repair the event's lower-cased copy gets, so an
// invalid byte is one character like any other.
//
// Immutable after construction; `matches` may run on any number of threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::core::detect::sigma {

class Wildcard {
 public:
  // `value`: the lower-cased value text, where "*" and "?" are wildcards and
  // every other character (a backslash included) stands for itself. The text
  // must begin with the value when `anchor_start`, end with it when
  // `anchor_end`; with neither the value may occur anywhere.
  Wildcard(std::string_view value, bool anchor_start, bool anchor_end);

  bool matches(std::string_view text) const;

 private:
  // A run of characters between two "*"s.
  struct Segment {
    uint32_t begin = 0;  // atoms_[begin, begin + len)
    uint32_t len = 0;
    bool any = false;          // holds a "?": searched by shift-and
    uint32_t first_block = 0;  // with `any`: blocks_[first_block, + ceil(len / 64))
  };
  // The masks of 64 consecutive characters of a segment with "?": bit i is
  // set when character i of the block accepts the text character.
  struct Block {
    uint64_t any = 0;  // positions holding "?"
    uint32_t keys_begin = 0, keys_end = 0;  // keys_[begin, end): folds with their positions, sorted
  };

  // The end of `seg` matched at `pos`, or npos.
  size_t match_at(const Segment& seg, std::string_view text, size_t pos) const;
  // The end of the leftmost occurrence of `seg` at or after `pos`, or npos.
  size_t find(const Segment& seg, std::string_view text, size_t pos) const;
  size_t find_plain(const Segment& seg, std::string_view text, size_t pos) const;
  size_t find_any(const Segment& seg, std::string_view text, size_t pos) const;
  // Whether `seg` occurs at the very end of the text, starting at or after `pos`.
  bool ends_with(const Segment& seg, std::string_view text, size_t pos) const;
  uint64_t mask(const Block& b, char32_t key) const;

  std::vector<char32_t> atoms_;   // folded characters; kAny for "?"
  std::vector<uint32_t> border_;  // plain segments: longest proper border of atoms_[begin, i]
  std::vector<Segment> segments_;  // one more than the "*"s
  std::vector<Block> blocks_;
  std::vector<std::pair<char32_t, uint64_t>> keys_;
  bool anchor_start_;
  bool anchor_end_;
};

}  // namespace velko::core::detect::sigma
