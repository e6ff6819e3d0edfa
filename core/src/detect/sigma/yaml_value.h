// The rule reader's value tree: one YAML document turned into mappings (keys
// in document order), lists, texts, numbers, booleans and null.
//
// Plain (unquoted) scalars are resolved with the YAML 1.2 core schema: null
// ("", "~", null), booleans (true/false in three spellings), integers in
// decimal, 0x hexadecimal and 0o octal, floats (with .inf and .nan). Quoted
// and block scalars, and scalars with an explicit tag, are always text; the
// tag itself is not kept. A mapping that repeats a key is refused.
//
// The reader is bounded for hostile input: the text size, the nesting depth
// and the number of nodes (aliases counted at the size of what they repeat)
// are limited, so "billion laughs" documents and deep nesting are refused
// with an error instead of exhausting memory or the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/sigma/expected.h"

namespace velko::core::detect::sigma {

class YamlValue {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };

  YamlValue() = default;
  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b);
  // An integer; `negative` with `magnitude` so that the full range of both
  // signed and unsigned 64-bit values is kept.
  static YamlValue integer(bool negative, uint64_t magnitude);
  static YamlValue floating(double d);
  static YamlValue text(std::string s);
  static YamlValue list(std::vector<YamlValue> items);
  static YamlValue map(std::vector<std::pair<YamlValue, YamlValue>> entries);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }

  bool as_bool() const { return bool_; }
  bool int_negative() const { return negative_; }
  uint64_t int_magnitude() const { return magnitude_; }
  double as_float() const { return float_; }
  // Text of a Text value.
  const std::string& as_text() const { return text_; }
  const std::vector<YamlValue>& items() const { return items_; }
  const std::vector<std::pair<YamlValue, YamlValue>>& entries() const { return entries_; }

  // The value under the text key `key` of a mapping; null for a missing key
  // or a value that is not a mapping.
  const YamlValue* find(std::string_view key) const;

  // Text form of a number: integers in decimal ("-5", "31" for 0x1f), floats
  // in the shortest form that reads back ("1.5", "1e-7"), ".inf", "-.inf",
  // ".nan".
  std::string number_text() const;

  // Structural equality (used for duplicate-key detection).
  bool operator==(const YamlValue& o) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool negative_ = false;
  uint64_t magnitude_ = 0;
  double float_ = 0.0;
  std::string text_;
  std::vector<YamlValue> items_;
  std::vector<std::pair<YamlValue, YamlValue>> entries_;
};

// Bounds of the reader. A rule file is a few kilobytes; these leave ample
// room for real rules while refusing documents built to exhaust resources.
inline constexpr size_t kMaxYamlBytes = 1 << 20;
inline constexpr int kMaxYamlDepth = 64;
inline constexpr size_t kMaxYamlNodes = 100'000;

// Reads exactly one document. Errors are the reader's messages: a syntax
// error with its line and column, "no document" for empty input, "more than
// one document", "duplicate key `k`", and the bound messages.
Expected<YamlValue, std::string> read_yaml(std::string_view text);

// Resolves one plain scalar by the core schema (exposed for tests).
YamlValue resolve_plain_scalar(std::string_view s);

}  // namespace velko::core::detect::sigma
