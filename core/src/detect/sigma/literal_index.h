// One pass over an event's lower-cased fields that finds every plain
// (non-wildcard) value of every rule at once, so that matching a rule set
// costs a scan per field instead of a comparison per value.
//
// Each distinct (field, text) gets a slot. Per field, `scan` looks the
// lower-cased value up by the comparisons the texts were registered for: one
// Aho-Corasick automaton pass for "contains" texts, a walk from the start
// through a trie of "startswith" texts, a walk from the end through a trie
// of reversed "endswith" texts, and one hash lookup for equality. It
// records, per slot, facts that hold (the text occurs, occurs at the start,
// at the end, is the whole value): exactly the matcher's byte comparisons.
// Every registered comparison is always detected when it holds.
//
// Immutable after `build`; `scan` may run on any number of threads at once.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "detect/sigma/matcher.h"

namespace velko::core::detect::sigma {

class LiteralIndex {
 public:
  // Flag bits recorded per slot.
  static constexpr uint8_t kFound = 1;
  static constexpr uint8_t kPrefix = 2;
  static constexpr uint8_t kSuffix = 4;
  static constexpr uint8_t kWhole = 8;

  // Registers a non-empty text for `field` under `modifier` (not Re) before
  // `build`; equal texts of one field share a slot.
  uint32_t add(FieldId field, std::string_view text, Modifier modifier);
  void build();
  size_t slot_count() const { return slot_len_.size(); }

  // Records the flag bits of `source` in `hits` and appends to `found` every
  // slot whose entry was zero before. `hits` must be all zero on entry (it is
  // grown to slot_count() entries when shorter), so that a caller can reuse
  // one buffer and clear just the `found` entries afterwards.
  void scan(const FieldSource& source, std::vector<uint8_t>& hits, std::vector<uint32_t>& found) const;

 private:
  struct Automaton {
    std::vector<std::string> patterns;  // while adding
    std::vector<uint32_t> pattern_slots;
    std::array<uint8_t, 256> byte_class{};
    uint32_t classes = 1;
    // Row of a state (state * classes) + class -> the next state's row
    // shifted left by one, its low bit set when that state or one on its
    // failure chain has outputs. Rows stay below 2^31: the table would have
    // to exceed 8 GiB first.
    std::vector<uint32_t> delta;
    std::vector<int32_t> dict;          // next state with outputs along the failure chain, or -1
    std::vector<uint32_t> out_begin;    // outputs of a state: slots[out_begin[s] .. out_begin[s+1])
    std::vector<uint32_t> out_slots;
    std::vector<uint8_t> has_out;
  };
  // Texts by their bytes, walked from one end of the value. Built as nodes
  // with edge lists, then frozen into flat arrays that a walk reads without
  // chasing one allocation per node.
  struct Trie {
    struct Node {
      std::vector<std::pair<uint8_t, uint32_t>> edges;  // byte -> node, sorted
      uint32_t slot = UINT32_MAX;
    };
    std::vector<Node> nodes{Node{}};  // while adding
    void insert(std::string_view text, bool reversed, uint32_t slot);
    void freeze();

    std::vector<uint32_t> edge_begin;  // edges of node n: [edge_begin[n], edge_begin[n + 1])
    std::vector<uint8_t> edge_byte;    // sorted within a node
    std::vector<uint32_t> edge_child;
    std::vector<uint32_t> slot_of;     // by node; UINT32_MAX for none
  };
  // Lets the equality map be searched with a view, without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Field {
    Automaton contains;
    Trie prefixes;
    Trie suffixes;  // reversed texts
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> whole;
  };
  void build_one(Automaton& a);
  void scan_one(const Automaton& a, std::string_view text, std::vector<uint8_t>& hits,
                std::vector<uint32_t>& found) const;

  std::array<Field, kFieldCount> fields_;
  std::unordered_map<std::string, uint32_t> slot_of_;  // modifier byte + field byte + text -> slot
  std::unordered_map<std::string, uint32_t> text_slot_;  // field byte + text -> slot
  std::vector<uint32_t> slot_len_;
};

}  // namespace velko::core::detect::sigma
