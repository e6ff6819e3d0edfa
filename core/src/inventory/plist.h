// Property lists (XML and binary) read through libplist, behind a small
// value view.
//
// libplist parses recursively and copies shared objects of binary lists, so a
// hostile file could exhaust the stack or memory. `Plist::parse` therefore
// checks the nesting first (binary: the object graph, walked without
// recursion and with a visit bound; XML: the element nesting, with comments,
// CDATA and quoted attribute values skipped) and hands only bounded input to
// the library. Anything refused or unparsable gives nothing.
//
// A `PlistValue` is a view into its `Plist` and lives no longer than it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::core::inventory {

// Deepest nesting of arrays and dictionaries accepted. Real property lists
// nest a handful of levels; the bound keeps libplist's recursion far from the
// smallest thread stacks.
inline constexpr size_t kMaxPlistDepth = 64;
// Objects visited while checking a binary list (shared objects count every
// time they are reached, as libplist copies them each time).
inline constexpr size_t kMaxPlistVisits = 1u << 20;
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

  Plist(Plist&& other) noexcept;
  Plist& operator=(Plist&& other) noexcept;
  Plist(const Plist&) = delete;
  Plist& operator=(const Plist&) = delete;
  ~Plist();

  PlistValue root() const { return PlistValue(node_); }

 private:
  explicit Plist(void* node) : node_(node) {}
  void* node_ = nullptr;
};

// The checks `Plist::parse` runs before libplist sees the bytes.
bool binary_plist_within_bounds(std::string_view bytes);
bool xml_plist_within_bounds(std::string_view bytes);

}  // namespace velko::core::inventory
