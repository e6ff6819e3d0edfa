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
// Every comparison registered for an indexed slot is always detected when it
// holds.
//
// Construction stays within a memory budget, so that rule content cannot
// make the index exhaust the daemon: texts are taken shortest first, and a
// text that would take the automatons' transition tables or the tries past
// their budget is left out. Its slot is then not indexed, and the values that
// hold it are compared one by one as before; the answers are the same.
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

  // Bytes of the transition tables of all fields' automatons together
  // (states * byte classes * 4). The whole public rule collection in one set
  // needs 0.9 MiB; a table this size stays far below the 2^31 rows its
  // encoding allows.
  static constexpr size_t kMaxTableBytes = 16u << 20;
  // Nodes of all prefix and suffix tries together (the public collection:
  // about 2,000); some 60 bytes each while building, 13 once frozen.
  static constexpr size_t kMaxTrieNodes = 1u << 18;

  // Registers a non-empty text for `field` under `modifier` (not Re) before
  // `build`; equal texts of one field share a slot.
  uint32_t add(FieldId field, std::string_view text, Modifier modifier);
  // Builds the scan structures from the registered texts within the budgets
  // above; call once, after the last `add`.
  void build();
  size_t slot_count() const { return slot_len_.size(); }
  // After `build`: whether `scan` answers every comparison registered for
  // `slot`. A slot left out of the index must be compared by its values.
  bool indexed(uint32_t slot) const { return slot < left_out_.size() && !left_out_[slot]; }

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
    bool reversed = false;            // texts are walked from their end
    std::vector<std::string> texts;   // while adding
    std::vector<uint32_t> text_slots;
    std::vector<Node> nodes{Node{}};  // while building
    // Nodes that inserting `text` would add.
    size_t new_nodes(std::string_view text) const;
    void insert(std::string_view text, uint32_t slot);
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
    Field() { suffixes.reversed = true; }
    Automaton contains;
    Trie prefixes;
    Trie suffixes;  // reversed texts
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> whole;
  };
  // Picks, shortest first, the contains texts whose automatons fit
  // kMaxTableBytes, and the trie texts that fit kMaxTrieNodes; marks the
  // slots of the others in `left_out_`.
  struct ContainsTrie;
  void choose_contains();
  void choose_tries();
  void build_one(Automaton& a, const ContainsTrie& t);
  void scan_one(const Automaton& a, std::string_view text, std::vector<uint8_t>& hits,
                std::vector<uint32_t>& found) const;

  std::array<Field, kFieldCount> fields_;
  std::unordered_map<std::string, uint32_t> slot_of_;  // modifier byte + field byte + text -> slot
  std::unordered_map<std::string, uint32_t> text_slot_;  // field byte + text -> slot
  std::vector<uint32_t> slot_len_;
  std::vector<uint8_t> left_out_;  // by slot, after build
};

}  // namespace velko::core::detect::sigma
