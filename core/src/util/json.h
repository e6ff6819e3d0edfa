// JSON for every record that leaves a process.
//
// Writing: compact output, keys in insertion order, floats in the shortest
// form that reads back as the same value, laid out as 1.0, 0.85, 1e-7, 1e14
// (no "+", no zero-padded exponent), non-finite numbers as null. 32-bit
// fields go through `float32` so that 0.85f is written "0.85", not the digits
// of its widened double. `JsonWriter` builds one object or array by hand;
// `write_json` writes a whole `Json` value with the same rules.
//
// Reading: `parse_strict` reads exactly one JSON value (trailing whitespace
// only), refuses a key given twice in any object ("duplicate field `k`") and
// nesting deeper than a bound. `Fields` reads typed fields out of an object
// with the messages "missing field `k`", "invalid type: ..., expected ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace velko::core::util {

using Json = nlohmann::ordered_json;

// Text of a float in the layout above ("null" when not finite).
std::string format_float32(float v);
std::string format_float64(double v);
// Appends `s` as a JSON string literal. Invalid UTF-8 is replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// Appends the compact text of a whole value (floats as format_float64).
void write_json(std::string& out, const Json& v);
std::string to_json_text(const Json& v);
// Two-space indented text, same number and string rules, for people.
std::string to_json_pretty(const Json& v);

// Incremental writer of one compact JSON value. Commas and colons are placed
// automatically; the caller balances begin/end.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& str(std::string_view v);
  JsonWriter& opt_str(const std::optional<std::string>& v);  // null when absent
  JsonWriter& i64(int64_t v);
  JsonWriter& u64(uint64_t v);
  JsonWriter& f32(float v);
  JsonWriter& f64(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& value(const Json& v);
  // Appends already-serialised JSON text as one value.
  JsonWriter& raw(std::string_view json_text);
  JsonWriter& str_array(const std::vector<std::string>& v);

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Nesting bound for records read from outside.
inline constexpr size_t kDefaultMaxDepth = 128;

// Reads one JSON value; Json errors carry the reason.
Result<Json> parse_strict(std::string_view text, size_t max_depth = kDefaultMaxDepth);
// Like parse_strict, but an object keeps a repeated key as a second member
// instead of failing, so that a record reader (`Fields`) can refuse repeats
// of the keys it knows and ignore repeats of the keys it skips. Only values
// read through `Fields` may come from here: Json's own lookups see the first
// member of a repeated key only.
Result<Json> parse_keeping_repeats(std::string_view text, size_t max_depth = kDefaultMaxDepth);

// The one-pass reader both functions above try first: for each text it
// takes, the value `parse_strict` gives (same members in the same order,
// same number types); nullopt for every text it leaves to the full reader
// (any error, a repeated key, a byte-order mark, nesting deeper than 32, an
// object of more than 16 keys, a number the full reader would refuse).
// Exposed so that tests can hold it to the full reader.
std::optional<Json> parse_quick(std::string_view text, size_t max_depth = kDefaultMaxDepth);

// The serde-style description of a JSON value for type errors, e.g.
// "integer `5`", "string \"x\"", "map", "sequence", "null".
std::string describe_value(const Json& v);
Error invalid_type(const Json& got, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);
Error unknown_field(std::string_view got, const std::vector<std::string_view>& expected);
// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`"
std::string expected_list(const std::vector<std::string_view>& names);

// Typed access to the fields of one JSON object. Absent and null are the same
// for the optional accessors.
class Fields {
 public:
  // Fails with an invalid-type error naming `expected` when `v` is no object.
  static Result<Fields> of(const Json& v, std::string_view expected = "a map");

  bool has(std::string_view key) const;
  // The first member of that key, or null; no check for repeats.
  const Json* find(std::string_view key) const;
  // The member, or null when absent; a key present twice is refused with
  // "duplicate field `k`".
  Result<const Json*> lookup(std::string_view key) const;
  Result<const Json*> require(std::string_view key) const;

  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::vector<std::string>> str_list(std::string_view key) const;
  // Absent or null list gives the empty list.
  Result<std::vector<std::string>> opt_str_list(std::string_view key) const;

  const Json& object() const { return *obj_; }

 private:
  explicit Fields(const Json* obj) : obj_(obj) {}
  const Json* obj_;
};

// Conversions of single values with the same error texts.
Result<std::string> as_str(const Json& v);
Result<bool> as_bool(const Json& v);
Result<int64_t> as_i64(const Json& v);
Result<uint64_t> as_u64(const Json& v);
Result<uint32_t> as_u32(const Json& v);
Result<double> as_f64(const Json& v);
Result<std::vector<std::string>> as_str_list(const Json& v);

// A record given positionally (a JSON array of its values in key order) as
// the object with those keys; an array with more values than keys is refused
// ("invalid length"); missing trailing values are absent keys. Any other
// value is returned unchanged.
Result<Json> positional_to_object(const Json& v, const std::vector<std::string_view>& keys);

}  // namespace velko::core::util
