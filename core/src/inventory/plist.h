// The inventories' view of property lists: the shared bounded reader
// (detect/property_list.h) underneath, seen through a value type that reads
// strings as valid UTF-8 and answers a missing value with a None kind.
// Anything refused or unparsable gives nothing.
//
// A `PlistValue` is a view into its `Plist` and lives no longer than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detect/property_list.h"

namespace velko::core::inventory {

// Deepest nesting of arrays and dictionaries accepted.
inline constexpr size_t kMaxPlistDepth = detect::kMaxPropertyListDepth;
// Largest input handed to the parser; the scanners' file bounds are smaller.
inline constexpr size_t kMaxPlistBytes = 16u << 20;

class PlistValue {
 public:
  enum class Kind { None, Bool, Integer, Real, String, Array, Dict, Date, Data, Uid, Other };

  PlistValue() = default;
  explicit PlistValue(void* node) : node_(node) {}

  Kind kind() const;
  bool is_dict() const { return kind() == Kind::Dict; }
  // The value under `key` of a dictionary; a None value otherwise.
  PlistValue get(const char* key) const;
  // A string as valid UTF-8 (invalid bytes replaced by U+FFFD); nothing for
  // another kind.
  std::optional<std::string> as_string() const;
  std::optional<bool> as_bool() const;
  // Elements of an array; 0 for another kind.
  size_t size() const;
  PlistValue at(size_t i) const;

 private:
  void* node_ = nullptr;
};

class Plist {
 public:
  // Parses an XML or binary property list; nothing when it is not one, is
  // too large or nests too deeply.
  static std::optional<Plist> parse(std::string_view bytes);

  PlistValue root() const { return PlistValue(list_.root_handle()); }

 private:
  explicit Plist(detect::PropertyList list) : list_(std::move(list)) {}
  detect::PropertyList list_;
};

}  // namespace velko::core::inventory
