// One pass over an event's lower-cased fields that finds every plain
// (non-wildcard) value of every rule at once, so that matching a rule set
// costs a scan per field instead of a comparison per value.
//
// Each distinct (field, text) gets a slot. `scan` runs one Aho-Corasick
// automaton per field over the field's lower-cased value and records, per
// slot, whether the text occurs at all, occurs at the start, at the end, or
// is the whole value: exactly the "contains", "startswith", "endswith" and
// equality tests of the matcher, as byte comparisons.
//
// Immutable after `build`; `scan` may run on any number of threads at once.
#pragma once

#include <array>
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

  // Registers a non-empty text for `field` (before `build`); equal texts of
  // one field share a slot.
  uint32_t add(FieldId field, std::string_view text);
  void build();
  size_t slot_count() const { return slot_len_.size(); }

  // Sets `hits` to slot_count() entries of flag bits for `source`, and
  // `found` to the slots with any bit set.
  void scan(const FieldSource& source, std::vector<uint8_t>& hits, std::vector<uint32_t>& found) const;

 private:
  struct Automaton {
    std::vector<std::string> patterns;  // while adding
    std::vector<uint32_t> pattern_slots;
    std::array<uint8_t, 256> byte_class{};
    uint32_t classes = 1;
    std::vector<int32_t> delta;         // state * classes + class -> state
    std::vector<int32_t> dict;          // next state with outputs along the failure chain, or -1
    std::vector<uint32_t> out_begin;    // outputs of a state: slots[out_begin[s] .. out_begin[s+1])
    std::vector<uint32_t> out_slots;
    std::vector<uint8_t> has_out;
  };
  void build_one(Automaton& a);
  void scan_one(const Automaton& a, std::string_view text, std::vector<uint8_t>& hits,
                std::vector<uint32_t>& found) const;

  std::array<Automaton, kFieldCount> fields_;
  std::unordered_map<std::string, uint32_t> slot_of_;  // field byte + text -> slot
  std::vector<uint32_t> slot_len_;
};

}  // namespace velko::core::detect::sigma
