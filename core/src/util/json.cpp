/*
 * Reads and writes JSON text and extracts typed fields from parsed values. Reading tries
 * QuickReader first, one pass that gives up on whatever it does not handle; parse_with then runs
 * the library's parser with StrictSax, which builds the value and words the error. Writing goes
 * through write_json, write_indented or the streaming JsonWriter, which share the string escaping
 * and the float layout. Fields wraps a parsed object and looks members up by name, with the as_
 * functions checking types and ranges. Repeated keys kept by parse_keeping_repeats are caught at
 * that point, by Fields::lookup.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "util/text.h"

namespace velko::core::util {

namespace {

// Lays out shortest digits the way the records require: plain decimal while
// the decimal exponent is small, scientific ("1e-7", "1.5e20") otherwise.
// `max_int_digits` and `min_exp` bound the plain range (13/-6 for 32-bit
// floats, 16/-5 for 64-bit ones).
template <typename F>
std::string layout_float(F v, int max_int_digits, int min_exp) {
  // JSON has no text for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value of type
  // F. That is why floats and doubles need separate instantiations.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  const char* ebegin = sci.data() + epos + 1;
  if (*ebegin == '+') ++ebegin;  // from_chars takes no "+"
  std::from_chars(ebegin, sci.data() + sci.size(), exp10);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The sign is already in out, so negative zero is written "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = int(digits.size());
  // Value = 0.d1d2...dn * 10^kk
  const int kk = exp10 + 1;
  const int k = kk - length;  // value = digits * 10^k
  // Whole numbers inside the plain range: 1200 has digits "12", exp10 3, kk 4 and k 2, so two
  // zeros are added. The ".0" lets a reader see a float and not an integer.
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out += digits.substr(0, size_t(kk));
    out += '.';
    out += digits.substr(size_t(kk));
  } else if (kk > min_exp && kk <= 0) {
    // Values below one: 0.00125 has digits "125" and kk -2, so two zeros come before the digits.
    out += "0.";
    out.append(size_t(-kk), '0');
    out += digits;
  } else {
    // Scientific form, with no "+" and no padding in the exponent. kk - 1 is the exponent for one
    // digit before the point: 1.5e20 has kk 21 and is written "1.5e20".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Handler for the library's SAX parser that builds the value in root. stack_ holds the open
// containers, outermost first; keys_ and seen_ run parallel to it, with the key waiting for its
// value and the optional set of keys met. Returning false from a callback ends the parse.
class StrictSax {
 public:
  StrictSax(size_t max_depth, bool keep_repeats) : max_depth_(max_depth), keep_repeats_(keep_repeats) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  // JSON text has no binary values; the parser's interface asks for this callback all the same.
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    seen_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    // Checked before the value is read, so a repeat ends the parse at once. With keep_repeats_ set
    // the check is skipped and is_repeat is not called.
    if (!keep_repeats_ && is_repeat(k)) return fail(fmt::format("duplicate field `{}`", k));
    keys_.back() = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!open(Json::array())) return false;
    // An array uses neither entry; they keep the three stacks at one height, so that close can pop
    // them all alike.
    keys_.emplace_back();
    seen_.emplace_back();
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(what);
  }

  Json root;
  std::string error;

 private:
  bool fail(std::string msg) {
    // The first message wins, so a later report cannot hide the cause.
    if (error.empty()) error = std::move(msg);
    return false;
  }
  // Stores v in the innermost open container, or as the root, and returns its final address. open
  // keeps that address in stack_. It stays valid because a parent gets no further element, and so
  // cannot move its storage, until the open child is closed.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      // Keys are known to be new (checked in key()), so append directly
      // instead of the ordered map's linear lookup.
      auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(parent.get_ref<Json::object_t&>());
      // When repeats are kept, a second member of the same name is appended too, where the map's
      // own insertion would drop it.
      vec.emplace_back(std::move(keys_.back()), std::move(v));
      return &vec.back().second;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // Counts open containers: with a limit of 2, [[1]] is read and [[[1]]] fails.
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  // Small objects are checked by a scan of the keys already placed; a large
  // one gets a hash set, so hostile input with many keys stays linear.
  static constexpr size_t kScanLimit = 16;
  // Call it once for a key: when a set exists, the test also records the key, and a second call
  // would report a repeat. The set is made when the 17th key arrives and is first filled with the
  // 16 keys already placed.
  bool is_repeat(const std::string& k) {
    auto& obj = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        stack_.back()->get_ref<Json::object_t&>());
    auto& set = seen_.back();
    if (!set && obj.size() < kScanLimit) {
      for (const auto& [key, value] : obj)
        if (key == k) return true;
      return false;
    }
    if (!set) {
      set = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& [key, value] : obj) set->insert(key);
    }
    return !set->insert(k).second;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    seen_.pop_back();
    return true;
  }

  size_t max_depth_;
  bool keep_repeats_;
  std::vector<Json*> stack_;
  std::vector<std::unique_ptr<std::unordered_set<std::string>>> seen_;
  std::vector<std::string> keys_;
};

// Pretty form with two spaces a level and ": " after a key. Empty containers stay on one line, and
// scalars go to write_json, so both forms write them alike.
void write_indented(std::string& out, const Json& v, int indent) {
  auto nl = [&](int level) {
    out += '\n';
    out.append(size_t(level) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      nl(indent + 1);
      append_json_string(out, it.key());
      out += ": ";
      write_indented(out, it.value(), indent + 1);
    }
    nl(indent);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      nl(indent + 1);
      write_indented(out, e, indent + 1);
    }
    nl(indent);
    out += ']';
  } else {
    write_json(out, v);
  }
}

}  // namespace

std::string format_float32(float v) { return layout_float(v, 13, -6); }
// The bounds count digits before the point and zeros after it. A double of 1e15 has kk 16 and is
// written "1000000000000000.0", while 1e16 becomes "1e16". At the low end 0.00001 is plain and a
// double of 1e-6 is scientific; as a 32-bit float the latter is still "0.000001".
std::string format_float64(double v) { return layout_float(v, 16, -5); }

void append_json_string(std::string& out, std::string_view raw) {
  std::string fixed;
  std::string_view s = raw;
  // Invalid UTF-8 is repaired first, since JSON text must be valid. s then views fixed, which
  // therefore has to live until the end of the function.
  if (!is_valid_utf8(raw)) {
    fixed = utf8_lossy(raw);
    s = fixed;
  }
  out += '"';
  for (char ch : s) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the control character test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Compact form without spaces, appended to out. Members are written in stored order, repeated keys
// included. Each level of nesting is one level of recursion, so the depth limit given to the
// parser also bounds the stack used here.
void write_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from the signed case so that integers above the int64_t maximum keep their value.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += format_float64(v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      break;
    }
    // Kinds that JSON cannot express, such as binary, still yield a valid value.
    default: out += "null"; break;
  }
}

std::string to_json_text(const Json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

std::string to_json_pretty(const Json& v) {
  std::string out;
  write_indented(out, v, 0);
  return out;
}

// ---- JsonWriter ----

void JsonWriter::before_value() {
  // The comma, if one was due, was written before the key; the value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ has one entry for each open container, true until its first element. At the top level
  // it is empty and no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // The object is itself an element of its parent, so the parent's comma comes before the new
  // entry is pushed.
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  // Needs an open container, as popping an empty vector is undefined. The writer does not check
  // that the closing bracket matches the opening one.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  // A key takes the comma for its whole member. Writing key a, 1, key b, 2 in an object gives
  // {"a":1,"b":2}: the second key adds the comma and the values add none.
  before_value();
  append_json_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::str(std::string_view v) {
  before_value();
  append_json_string(out_, v);
  return *this;
}
// Writes null for a missing string, so that a key already written still gets its value.
JsonWriter& JsonWriter::opt_str(const std::optional<std::string>& v) { return v ? str(*v) : null(); }
JsonWriter& JsonWriter::i64(int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::u64(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::f32(float v) {
  before_value();
  // Formatted as a 32-bit float: 0.1f gives "0.1", whereas widened to double it would give
  // "0.10000000149011612".
  out_ += format_float32(v);
  return *this;
}
JsonWriter& JsonWriter::f64(double v) {
  before_value();
  out_ += format_float64(v);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::value(const Json& v) {
  before_value();
  write_json(out_, v);
  return *this;
}
JsonWriter& JsonWriter::raw(std::string_view t) {
  before_value();
  // Copied unchanged, without escaping or checking; t has to be one complete JSON value or the
  // document breaks.
  out_ += t;
  return *this;
}
JsonWriter& JsonWriter::str_array(const std::vector<std::string>& v) {
  begin_array();
  for (const auto& s : v) str(s);
  return end_array();
}

// ---- reading ----

namespace {

// One pass over the text, building the value directly. It takes only what it
// can read exactly as the full reader would (same values, same number types:
// unsigned for a non-negative integer, signed for a negative one, double
// otherwise, an integer too large for its type read as a double) and refuses
// everything else, so that the full reader decides every other text and
// words every error.
class QuickReader {
 public:
  // Keeps pointers into text, which must outlive the reader. A caller's max_depth above 32 is
  // lowered to 32.
  QuickReader(std::string_view text, size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(std::min(max_depth, kMaxDepth)) {}

  // An empty result means "not handled here", not "invalid": correct text beyond the limits below
  // gives it too. Anything but white space after the value is refused.
  std::optional<Json> read() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  // Deeper nesting and larger objects go to the full reader, which bounds
  // them properly; records stay well inside both.
  static constexpr size_t kMaxDepth = 32;
  // A small bound also keeps the repeat check in object a short scan.
  static constexpr size_t kMaxKeys = 16;

  using Members = std::vector<std::pair<const std::string, Json>>;

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  void digits() {
    while (p_ != end_ && digit(*p_)) ++p_;
  }

  // Chooses the reader from the first byte. depth is the number of containers around this value,
  // so the outermost value has depth 0.
  bool value(Json& out, size_t depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': return literal("true", out, Json(true));
      case 'f': return literal("false", out, Json(false));
      case 'n': return literal("null", out, Json(nullptr));
      default: return number(out);
    }
  }

  // Does not look at what follows the word; in "truex" the "x" is refused by whoever expects a
  // separator or the end next.
  bool literal(std::string_view word, Json& out, Json v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(Json& out, size_t depth) {
    // The same count as StrictSax::open: a limit of 1 allows an object of scalars but no container
    // inside it.
    if (depth >= max_depth_) return false;
    ++p_;
    out = Json::object();
    // Members are appended straight to the underlying vector, which skips the map's own search;
    // the loop below has already looked for a repeat.
    auto& members = static_cast<Members&>(out.get_ref<Json::object_t&>());
    skip_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      // After a comma a key must follow, so {"a":1,} fails here.
      if (!string(key)) return false;
      if (members.size() >= kMaxKeys) return false;
      for (const auto& m : members)
        if (m.first == key) return false;  // a repeated key: the full reader words the error
      skip_space();
      if (!at(':')) return false;
      ++p_;
      Json v;
      if (!value(v, depth + 1)) return false;
      members.emplace_back(std::move(key), std::move(v));
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(Json& out, size_t depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = Json::array();
    skip_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      Json v;
      // After a comma this must find a value, so [1,] fails: "]" starts no value.
      if (!value(v, depth + 1)) return false;
      out.push_back(std::move(v));
      skip_space();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
    // refuses the 1.
    if (at('0')) {
      ++p_;
    } else if (p_ != end_ && digit(*p_)) {
      digits();
    } else {
      return false;
    }
    bool fraction = false;
    if (at('.')) {
      fraction = true;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
    }
    if (at('e') || at('E')) {
      fraction = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
    }
    // Integers keep their exact type when they fit: negative ones signed, others unsigned. One too
    // large falls through to the double below, so 18446744073709551615 stays an integer and
    // 18446744073709551616 becomes a double.
    if (!fraction) {
      if (negative) {
        int64_t i = 0;
        auto r = std::from_chars(start, p_, i);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = Json(i);
          return true;
        }
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(start, p_, u);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = Json(u);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    // A number outside the range of a double, such as 1e400, is left to the full reader.
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = Json(d);
    return true;
  }

  // Length of the well-formed UTF-8 sequence at p_ (lead byte >= 0x80), or 0.
  size_t utf8_length() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    // Tests one following byte, with a check against the end of the text so that a cut-off
    // sequence fails. The lead byte decides the narrower ranges for the second byte.
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    const unsigned char c = u[0];
    // The bytes C0 and C1 are absent because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // A second byte below A0 would be an overlong form of a shorter sequence; the F0 case excludes
    // the same with 90.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // Stopping at 9F keeps out the surrogates U+D800 to U+DFFF.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // Stopping at 8F keeps the code point at or below U+10FFFF.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // On a bad digit p_ has already moved; that does no harm, as every failure ends the whole read.
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    out = v;
    return true;
  }

  // Called with p_ just after the backslash; appends the character meant and leaves p_ after the
  // escape.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
          // U+1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
  }

  bool string(std::string& out) {
    if (!at('"')) return false;
    ++p_;
    // Start of the bytes not yet copied. Plain characters and UTF-8 sequences are appended as one
    // run when a quote or an escape ends it, not one by one.
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // JSON requires control characters to be escaped inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!escape(out)) return false;
        // The escape has been appended in decoded form, so the next run begins after it.
        run = p_;
      } else if (c >= 0x80) {
        const size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
  }

  const char* p_;
  const char* end_;
  size_t max_depth_;
};

Result<Json> parse_with(std::string_view text, size_t max_depth, bool keep_repeats) {
  // A text without repeated keys reads the same either way, so both modes
  // try the one-pass reader first.
  if (auto quick = QuickReader(text, max_depth).read()) return std::move(*quick);
  StrictSax sax(max_depth, keep_repeats);
  // The two flags refuse text after the value and refuse comments. The parse starts again from the
  // beginning, so nothing of the quick attempt is reused.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return Error::json(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}
}  // namespace

Result<Json> parse_strict(std::string_view text, size_t max_depth) { return parse_with(text, max_depth, false); }
Result<Json> parse_keeping_repeats(std::string_view text, size_t max_depth) {
  return parse_with(text, max_depth, true);
}
// No value means that the text is either invalid or past QuickReader's limits, such as an object
// with 17 keys; a caller who must know which needs parse_strict.
std::optional<Json> parse_quick(std::string_view text, size_t max_depth) { return QuickReader(text, max_depth).read(); }

Result<Json> positional_to_object(const Json& v, const std::vector<std::string_view>& keys) {
  // Anything but an array is returned unchanged, scalars included, so the caller still has to
  // check for an object.
  if (!v.is_array()) return v;
  if (v.size() > keys.size())
    return Error::json(fmt::format("invalid length {}, expected {} elements", v.size(), keys.size()));
  Json obj = Json::object();
  // A shorter array leaves the remaining keys absent: ["a", 2] with keys x, y, z becomes
  // {"x":"a","y":2}. Whether z may be missing is then decided by the field readers.
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(keys[i])] = v[i];
  return obj;
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float64(v.get<double>()));
    case Json::value_t::string: {
      std::string s = "string ";
      // Quoted and escaped, so control characters in the input cannot break up the error message.
      append_json_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& got, std::string_view expected) {
  return Error::json(fmt::format("invalid type: {}, expected {}", describe_value(got), expected));
}
Error missing_field(std::string_view key) { return Error::json(fmt::format("missing field `{}`", key)); }

// Builds the tail of an error message: "`a`", "`a` or `b`", and from three names on "one of `a`,
// `b`, `c`".
std::string expected_list(const std::vector<std::string_view>& names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
  return Error::json(fmt::format("unknown variant `{}`, expected {}", got, expected_list(expected)));
}
Error unknown_field(std::string_view got, const std::vector<std::string_view>& expected) {
  return Error::json(fmt::format("unknown field `{}`, expected {}", got, expected_list(expected)));
}

Result<std::string> as_str(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}
Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}
Result<int64_t> as_i64(const Json& v) {
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max()))
      return Error::json(fmt::format("invalid value: integer `{}`, expected i64", u));
    return int64_t(u);
  }
  return invalid_type(v, "i64");
}
Result<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Reached for signed values only; one that is not negative is accepted, since the signed type
  // alone does not make it wrong.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return Error::json(fmt::format("invalid value: integer `{}`, expected u64", i));
    return uint64_t(i);
  }
  return invalid_type(v, "u64");
}
Result<uint32_t> as_u32(const Json& v) {
  if (v.is_number_integer()) {
    // The sign is tested first, because reading a negative value as uint64_t would wrap it to a
    // huge one.
    bool neg = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (neg || v.get<uint64_t>() > 0xFFFFFFFFull) {
      std::string shown = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
      return Error::json(fmt::format("invalid value: integer `{}`, expected u32", shown));
    }
    return uint32_t(v.get<uint64_t>());
  }
  return invalid_type(v, "u32");
}
Result<double> as_f64(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  // Integers are accepted and converted; above 2^53 they may be rounded.
  return v.get<double>();
}
Result<std::vector<std::string>> as_str_list(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first element that is not a string ends the conversion with its error, and no partial
    // list is returned.
    VELKO_ASSIGN_OR_RETURN(auto s, as_str(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Fields> Fields::of(const Json& v, std::string_view expected) {
  if (!v.is_object()) return invalid_type(v, expected);
  // Holds a pointer to v and copies nothing, so v must outlive the Fields.
  return Fields(&v);
}

bool Fields::has(std::string_view key) const { return obj_->find(key) != obj_->end(); }

const Json* Fields::find(std::string_view key) const {
  // Stops at the first match: a repeated key goes unnoticed here, unlike in lookup. A member whose
  // value is null is found and gives a non-null pointer.
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

// Walks all members even after a match, since a value from parse_keeping_repeats may hold the key
// twice. An absent key is a success with a null pointer; only a repeat is an error.
Result<const Json*> Fields::lookup(std::string_view key) const {
  const Json* found = nullptr;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (it.key() != key) continue;
    if (found) return Error::json(fmt::format("duplicate field `{}`", key));
    found = &it.value();
  }
  return found;
}

Result<const Json*> Fields::require(std::string_view key) const {
  VELKO_ASSIGN_OR_RETURN(const Json* v, lookup(key));
  // A key whose value is null counts as present; the conversion that follows then reports the
  // wrong type.
  if (!v) return missing_field(key);
  return v;
}

namespace {
// Shared body of the required getters: a missing or repeated key fails before conv sees the value.
template <typename T, typename F>
Result<T> req(const Fields& f, std::string_view key, F conv) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.require(key));
  return conv(*v);
}
template <typename T, typename F>
Result<std::optional<T>> opt(const Fields& f, std::string_view key, F conv) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  // Absent and null both mean "no value". A value of the wrong type is still an error and is not
  // treated as absent.
  if (!v || v->is_null()) return std::optional<T>();
  VELKO_ASSIGN_OR_RETURN(T t, conv(*v));
  return std::optional<T>(std::move(t));
}
}  // namespace

Result<std::string> Fields::str(std::string_view k) const { return req<std::string>(*this, k, as_str); }
Result<std::optional<std::string>> Fields::opt_str(std::string_view k) const {
  return opt<std::string>(*this, k, as_str);
}
Result<bool> Fields::boolean(std::string_view k) const { return req<bool>(*this, k, as_bool); }
Result<std::optional<bool>> Fields::opt_boolean(std::string_view k) const { return opt<bool>(*this, k, as_bool); }
Result<int64_t> Fields::i64(std::string_view k) const { return req<int64_t>(*this, k, as_i64); }
Result<uint64_t> Fields::u64(std::string_view k) const { return req<uint64_t>(*this, k, as_u64); }
Result<uint32_t> Fields::u32(std::string_view k) const { return req<uint32_t>(*this, k, as_u32); }
Result<std::optional<int64_t>> Fields::opt_i64(std::string_view k) const { return opt<int64_t>(*this, k, as_i64); }
Result<std::optional<uint64_t>> Fields::opt_u64(std::string_view k) const {
  return opt<uint64_t>(*this, k, as_u64);
}
Result<std::optional<uint32_t>> Fields::opt_u32(std::string_view k) const {
  return opt<uint32_t>(*this, k, as_u32);
}
Result<double> Fields::f64(std::string_view k) const { return req<double>(*this, k, as_f64); }
Result<std::vector<std::string>> Fields::str_list(std::string_view k) const {
  return req<std::vector<std::string>>(*this, k, as_str_list);
}
Result<std::vector<std::string>> Fields::opt_str_list(std::string_view k) const {
  VELKO_ASSIGN_OR_RETURN(auto v, (opt<std::vector<std::string>>(*this, k, as_str_list)));
  // An absent key, null and an empty array all end as an empty list, so the caller cannot tell
  // them apart.
  return v ? std::move(*v) : std::vector<std::string>{};
}

}  // namespace velko::core::util
