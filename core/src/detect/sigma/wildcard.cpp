/*
 * The constructor does all the pattern work: it folds the value into one flat array of atoms and
 * prepares a border table or bit masks for its segments. Matching then reads those tables and
 * keeps its progress in local variables. Positions are byte offsets, handed from one segment to
 * the next just past the last character read, and npos means failure. An anchored first segment is
 * compared in place, an anchored last one is compared at the end of the text, and those between
 * are searched for.
 */
#include "detect/sigma/wildcard.h"

#include <algorithm>

#include "util/text.h"

namespace velko::core::detect::sigma {
namespace {

// The atom of a "?"; no character folds to it.
constexpr char32_t kAny = 0xFFFFFFFF;
constexpr size_t kNone = std::string_view::npos;

// The folded character at `pos` of the text, advancing `pos`.
inline char32_t next_key(std::string_view text, size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  // ASCII is folded without decoding. The result has to equal what simple_fold gives, because the
  // constructor folds the atoms with that function and the two sides are compared for equality.
  if (b < 0x80) {
    ++pos;
    return b >= 'A' && b <= 'Z' ? char32_t(b - 'A' + 'a') : char32_t(b);
  }
  return util::simple_fold(util::next_code_point_lossy(text, pos));
}

}  // namespace

Wildcard::Wildcard(std::string_view value, bool anchor_start, bool anchor_end)
    : anchor_start_(anchor_start), anchor_end_(anchor_end) {
  // There is at least one segment, even for an empty value, so `segments_[0]` and `segments_[count
  // - 1]` exist. "a*b" gives two segments and "*" gives two empty ones.
  segments_.emplace_back();
  for (size_t pos = 0; pos < value.size();) {
    const char32_t cp = util::next_code_point_lossy(value, pos);
    if (cp == '*') {
      Segment next;
      next.begin = uint32_t(atoms_.size());
      segments_.push_back(next);
      continue;
    }
    Segment& seg = segments_.back();
    if (cp == '?') {
      atoms_.push_back(kAny);
      seg.any = true;
    } else {
      atoms_.push_back(util::simple_fold(cp));
    }
    ++seg.len;
  }

  border_.assign(atoms_.size(), 0);
  for (Segment& seg : segments_) {
    const char32_t* a = atoms_.data() + seg.begin;
    if (!seg.any) {
      uint32_t* border = border_.data() + seg.begin;
      uint32_t k = 0;
      // Entry i is the length to fall back to after a mismatch behind i + 1 matched characters.
      // For "abab" the borders are 0, 0, 1, 2.
      for (uint32_t i = 1; i < seg.len; ++i) {
        while (k > 0 && a[i] != a[k]) k = border[k - 1];
        if (a[i] == a[k]) ++k;
        border[i] = k;
      }
      continue;
    }
    seg.first_block = uint32_t(blocks_.size());
    for (uint32_t at = 0; at < seg.len; at += 64) {
      Block block;
      block.keys_begin = uint32_t(keys_.size());
      const uint32_t end = std::min(seg.len, at + 64);
      for (uint32_t i = at; i < end; ++i) {
        const uint64_t bit = uint64_t{1} << (i - at);
        if (a[i] == kAny) block.any |= bit;
        else keys_.emplace_back(a[i], bit);
      }
      // Taken after the appends, which may reallocate `keys_`. Sorting and merging touch this
      // block's tail only, so the ranges of earlier blocks stay valid. In "a?a" the entries (a, 1)
      // and (a, 4) merge to (a, 5), and `any` is 2.
      const auto first = keys_.begin() + block.keys_begin;
      std::sort(first, keys_.end());
      // One entry per distinct fold, holding all of its positions.
      auto out = first;
      for (auto it = first; it != keys_.end(); ++it) {
        if (out != first && (out - 1)->first == it->first) (out - 1)->second |= it->second;
        else *out++ = *it;
      }
      keys_.erase(out, keys_.end());
      block.keys_end = uint32_t(keys_.size());
      blocks_.push_back(block);
    }
  }
}

uint64_t Wildcard::mask(const Block& b, char32_t key) const {
  const auto first = keys_.begin() + b.keys_begin, last = keys_.begin() + b.keys_end;
  const auto it = std::lower_bound(first, last, key, [](const auto& e, char32_t k) { return e.first < k; });
  // A "?" position accepts every character, so its bits are set even when the key is not listed.
  return b.any | (it != last && it->first == key ? it->second : 0);
}

size_t Wildcard::match_at(const Segment& seg, std::string_view text, size_t pos) const {
  const char32_t* a = atoms_.data() + seg.begin;
  for (uint32_t i = 0; i < seg.len; ++i) {
    if (pos >= text.size()) return kNone;
    const char32_t key = next_key(text, pos);
    if (a[i] != kAny && a[i] != key) return kNone;
  }
  return pos;
}

size_t Wildcard::find_plain(const Segment& seg, std::string_view text, size_t pos) const {
  const char32_t* a = atoms_.data() + seg.begin;
  const uint32_t* border = border_.data() + seg.begin;
  // On each entry to the loop `matched` is below `seg.len`, since a full match returns at once;
  // that keeps `a[matched]` in range. It needs a segment that is not empty, which `find` ensures.
  uint32_t matched = 0;
  while (pos < text.size()) {
    const char32_t key = next_key(text, pos);
    while (matched > 0 && a[matched] != key) matched = border[matched - 1];
    if (a[matched] == key && ++matched == seg.len) return pos;
  }
  return kNone;
}

size_t Wildcard::find_any(const Segment& seg, std::string_view text, size_t pos) const {
  const Block* blocks = blocks_.data() + seg.first_block;
  const size_t words = (size_t(seg.len) + 63) / 64;
  // The bit of the segment's final character within the last word: for 70 characters that is bit 5
  // of the second word.
  const uint64_t last_bit = uint64_t{1} << ((seg.len - 1) % 64);
  if (words == 1) {
    uint64_t state = 0;
    while (pos < text.size()) {
      // The shift extends each partial match by one character, the added 1 starts a new attempt
      // here, and the mask drops attempts this character does not fit.
      state = ((state << 1) | 1) & mask(blocks[0], next_key(text, pos));
      if (state & last_bit) return pos;
    }
    return kNone;
  }
  // Bit i of word w: the last 64 * w + i + 1 characters read match the
  // segment's first 64 * w + i + 1. After t characters only the first
  // ceil(t / 64) words can hold a set bit.
  std::vector<uint64_t> state(words, 0);
  size_t read = 0;
  while (pos < text.size()) {
    const char32_t key = next_key(text, pos);
    ++read;
    const size_t active = std::min(words, (read + 63) / 64);
    uint64_t carry = 1;
    for (size_t w = 0; w < active; ++w) {
      const uint64_t shifted = (state[w] << 1) | carry;
      // Read from the old word before it is overwritten: the top bit moves on to bit 0 of the next
      // word, so a match can cross the 64-character border.
      carry = state[w] >> 63;
      state[w] = shifted & mask(blocks[w], key);
    }
    if (state[words - 1] & last_bit) return pos;
  }
  return kNone;
}

size_t Wildcard::find(const Segment& seg, std::string_view text, size_t pos) const {
  // Empty segments come from a leading, trailing or doubled "*" and match where they stand. The
  // searches below cannot take a length of 0.
  if (seg.len == 0) return pos;
  return seg.any ? find_any(seg, text, pos) : find_plain(seg, text, pos);
}

bool Wildcard::ends_with(const Segment& seg, std::string_view text, size_t pos) const {
  size_t left = 0;
  // Counted in characters, since folded equals may differ in byte length. Starting at `pos` keeps
  // the segment from overlapping earlier ones: "ab*ba" anchored at both ends fails on "aba", where
  // one character is left and two are needed.
  for (size_t p = pos; p < text.size(); ++left) next_key(text, p);
  if (left < seg.len) return false;
  for (size_t skip = left - seg.len; skip > 0; --skip) next_key(text, pos);
  return match_at(seg, text, pos) != kNone;
}

bool Wildcard::matches(std::string_view text) const {
  size_t pos = 0, first = 0;
  const size_t count = segments_.size();
  if (anchor_start_) {
    pos = match_at(segments_[0], text, 0);
    if (pos == kNone) return false;
    if (count == 1) return !anchor_end_ || pos == text.size();
    first = 1;
  }
  // An end-anchored last segment is not searched for, as its leftmost occurrence may lie too
  // early: for "a*b" on "abb" a search would stop after the first "b", short of the end.
  const size_t searched_end = anchor_end_ ? count - 1 : count;
  for (size_t i = first; i < searched_end; ++i) {
    pos = find(segments_[i], text, pos);
    if (pos == kNone) return false;
  }
  return !anchor_end_ || ends_with(segments_[count - 1], text, pos);
}

}  // namespace velko::core::detect::sigma
