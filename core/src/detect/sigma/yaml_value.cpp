// The rule reader on yaml-cpp's event parser. Events are turned into a
// `YamlValue` tree as they arrive, so the depth and size bounds stop a
// hostile document while it is being parsed, before anything is expanded.
// yaml-cpp reports failures by exception; every exception is caught here and
// returned as an error text.
#include "detect/sigma/yaml_value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "util/json.h"

namespace velko::core::detect::sigma {
namespace {

// Expanded text bytes of the whole tree: aliases repeat the text of what they
// name, so a small document could otherwise ask for gigabytes.
constexpr size_t kMaxYamlTextBytes = 4 << 20;

// Raised by the builder to abort the parse; carries the final message.
class ReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// yaml-cpp counts lines and columns from 0, while messages count from 1.
std::string where(const YAML::Mark& m) { return fmt::format("at line {}, column {}", m.line + 1, m.column + 1); }

// Size of a subtree as the bounds count it.
struct Cost {
  size_t nodes = 0;
  size_t bytes = 0;
};

// Counts the value itself and everything below it, mapping keys included. `{a: [bc, d]}` costs 5
// nodes (map, key, list, two texts) and 4 bytes.
Cost cost_of(const YamlValue& v) {
  Cost c{1, v.is_text() ? v.as_text().size() : 0};
  for (const auto& i : v.items()) {
    const Cost s = cost_of(i);
    c.nodes += s.nodes;
    c.bytes += s.bytes;
  }
  for (const auto& [k, val] : v.entries()) {
    const Cost a = cost_of(k), b = cost_of(val);
    c.nodes += a.nodes + b.nodes;
    c.bytes += a.bytes + b.bytes;
  }
  return c;
}

// Canonical text of a scalar key for duplicate detection; nothing for a
// list or mapping key.
std::optional<std::string> key_identity(const YamlValue& k) {
  switch (k.kind()) {
    case YamlValue::Kind::Null: return std::string("n");
    case YamlValue::Kind::Bool: return std::string(k.as_bool() ? "bt" : "bf");
    case YamlValue::Kind::Int:
    // The letter in front keeps kinds apart: the integer 1 gives "i1" and the text "1" gives "s1",
    // so both may be keys of one mapping. Spelling does not matter for integers: 0x1f and 31 both
    // give "i31" and collide.
    case YamlValue::Kind::Float: return (k.kind() == YamlValue::Kind::Int ? "i" : "f") + k.number_text();
    case YamlValue::Kind::Text: return "s" + k.as_text();
    default: return std::nullopt;
  }
}

std::string key_display(const YamlValue& k) { return k.is_text() ? k.as_text() : k.number_text(); }

// Builds the tree with a stack of the containers still open. Scalars and aliases go straight to
// `finish`, containers go there from `close`, and `finish` hands each value to the container on
// top of the stack or, when none is open, stores it as the result.
class Builder : public YAML::EventHandler {
 public:
  // Stays empty until the root value is complete, which is how `read_yaml` recognises a stream
  // without a document.
  std::optional<YamlValue> result;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { finish(YamlValue::null(), anchor, mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ReaderError(fmt::format("unknown alias {}", where(mark)));
    // The full stored cost is charged before the value is copied, so an alias that would break a
    // bound is refused without making the copy. `finish` is then told not to charge it again.
    charge(it->second.second, mark);
    finish(it->second.first, YAML::NullAnchor, mark, /*charged=*/true);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // "?" is yaml-cpp's tag of an untagged plain scalar; quoted and block
    // scalars get "!", explicit tags their own name. Only the first kind is
    // resolved by the schema.
    finish(tag == "?" ? resolve_plain_scalar(value) : YamlValue::text(value), anchor, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Frame::Kind::List, anchor, mark);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Frame::Kind::Map, anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  // A container whose end has not been seen yet. A list fills `items`; a mapping fills `entries`,
  // with `pending_key` holding a key until its value arrives.
  struct Frame {
    enum class Kind { List, Map } kind;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::vector<YamlValue> items;
    std::vector<std::pair<YamlValue, YamlValue>> entries;
    std::optional<YamlValue> pending_key;
    YAML::Mark key_mark;
    // Identities of the scalar keys met so far in this mapping; nested mappings have their own
    // frame and so their own set.
    std::unordered_set<std::string> seen_keys;
  };

  void charge(const Cost& c, const YAML::Mark& mark) {
    // The totals run over the whole document and are never lowered when a container closes.
    cost_.nodes += c.nodes;
    cost_.bytes += c.bytes;
    if (cost_.nodes > kMaxYamlNodes)
      throw ReaderError(fmt::format("document has more than {} nodes {}", kMaxYamlNodes, where(mark)));
    if (cost_.bytes > kMaxYamlTextBytes)
      throw ReaderError(fmt::format("document expands to more than {} bytes of text {}", kMaxYamlTextBytes, where(mark)));
  }

  void open(Frame::Kind kind, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // Tested before the push, so 64 containers may be open at once and the 65th is refused.
    if (static_cast<int>(stack_.size()) >= kMaxYamlDepth)
      throw ReaderError(fmt::format("document nests deeper than {} levels {}", kMaxYamlDepth, where(mark)));
    // A container is charged as one node when it opens, so a long run of openings meets the bound
    // early. This is why `close` passes `charged`.
    charge({1, 0}, mark);
    stack_.push_back(Frame{kind, anchor, mark, {}, {}, {}, {}, {}});
  }

  void close() {
    // The frame must leave the stack before `finish` runs, because `finish` takes the top of the
    // stack as the parent.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    YamlValue v = f.kind == Frame::Kind::List ? YamlValue::list(std::move(f.items)) : YamlValue::map(std::move(f.entries));
    // The mark is that of the container's start, so an error raised here points to where it opens.
    finish(std::move(v), f.anchor, f.mark, /*charged=*/true);
  }

  // Places a finished value into its parent (or as the document), after
  // recording it under its anchor.
  void finish(YamlValue v, YAML::anchor_t anchor, const YAML::Mark& mark, bool charged = false) {
    if (!charged) charge({1, v.is_text() ? v.as_text().size() : 0}, mark);
    if (anchor != YAML::NullAnchor) {
      // The kept copy counts against the bounds like the tree itself, so
      // nested anchors cannot multiply memory beyond them.
      const Cost c = cost_of(v);
      // An anchored text "abc" is thus charged twice, once for the tree and once for the kept
      // copy: 2 nodes and 6 bytes in all.
      charge(c, mark);
      // Recorded only once the value is complete, so an alias inside the container it names is not
      // found and ends as "unknown alias". The cost is kept beside the value to save a walk at
      // each alias.
      anchors_[anchor] = {v, c};
    }
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::List) {
      top.items.push_back(std::move(v));
      return;
    }
    // The parser reports a mapping as alternating keys and values. Without a pending key this
    // value is the next key, otherwise it belongs to the pending one.
    if (!top.pending_key) {
      if (auto id = key_identity(v)) {
        if (!top.seen_keys.insert(*id).second)
          throw ReaderError(fmt::format("duplicate key `{}` {}", key_display(v), where(mark)));
      }
      top.pending_key = std::move(v);
      top.key_mark = mark;
      return;
    }
    top.entries.emplace_back(std::move(*top.pending_key), std::move(v));
    // Moving out of an optional leaves it engaged. Without the reset the next key would be taken
    // for a value.
    top.pending_key.reset();
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<YamlValue, Cost>> anchors_;
  Cost cost_;
};

// Skips yaml-cpp's own name in front of its messages.
std::string reader_message(const std::exception& e) {
  std::string_view m = e.what();
  constexpr std::string_view kPrefix = "yaml-cpp: ";
  if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
  return std::string(m);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input does not count as digits, so a lone "-" or "+" is not read as an integer once its
  // sign is removed.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." does
    // not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    // An exponent letter needs digits after it, so "1e" and "1e+" stay text.
    if (exp_digits == 0) return false;
  }
  // The pattern must cover the whole scalar: "1.2.3" stops at the second point and is refused.
  return i == s.size();
}

// Expects digits alone, without sign or prefix. Gives nothing when the number exceeds 64 bits or
// when a character is left over.
std::optional<uint64_t> parse_magnitude(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
YamlValue YamlValue::integer(bool negative, uint64_t magnitude) {
  YamlValue v;
  v.kind_ = Kind::Int;
  // Zero has no sign, so "-0" and "0" are equal values and the same mapping key.
  v.negative_ = negative && magnitude != 0;
  v.magnitude_ = magnitude;
  return v;
}
YamlValue YamlValue::floating(double d) {
  YamlValue v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}
YamlValue YamlValue::text(std::string s) {
  YamlValue v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(s);
  return v;
}
YamlValue YamlValue::list(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}
YamlValue YamlValue::map(std::vector<std::pair<YamlValue, YamlValue>> entries) {
  YamlValue v;
  v.kind_ = Kind::Map;
  v.entries_ = std::move(entries);
  return v;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  // Only text keys are compared: an entry whose key is the integer 1 is not found under "1". Other
  // kinds of value have no entries, so the loop ends at once.
  for (const auto& [k, v] : entries_)
    if (k.is_text() && k.as_text() == key) return &v;
  return nullptr;
}

std::string YamlValue::number_text() const {
  if (kind_ == Kind::Int) return fmt::format("{}{}", negative_ ? "-" : "", magnitude_);
  if (kind_ == Kind::Float) {
    // NaN and the infinities get their YAML spelling here and do not reach the number formatter.
    if (std::isnan(float_)) return ".nan";
    if (std::isinf(float_)) return float_ < 0 ? "-.inf" : ".inf";
    return util::format_float64(float_);
  }
  return {};
}

bool YamlValue::operator==(const YamlValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == o.bool_;
    case Kind::Int: return negative_ == o.negative_ && magnitude_ == o.magnitude_;
    // NaN differs from itself under `==`; the second test makes a tree holding one equal to its
    // own copy.
    case Kind::Float: return float_ == o.float_ || (std::isnan(float_) && std::isnan(o.float_));
    case Kind::Text: return text_ == o.text_;
    case Kind::List: return items_ == o.items_;
    // Entries are compared in order, so two mappings with the same pairs in a different order are
    // unequal.
    case Kind::Map: return entries_ == o.entries_;
  }
  return false;
}

YamlValue resolve_plain_scalar(std::string_view s) {
  // Just these spellings count; "nULL" falls through all the tests and becomes text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlValue::null();
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue::boolean(false);

  // The length test asks for at least one character after the prefix. 0x1f gives 31 and 0o17 gives
  // 15. A signed form such as "-0x1f" does not enter here, fits no later pattern either and ends
  // as text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const std::string_view digits = s.substr(2);
    const bool hex = s[1] == 'x';
    if (all_of(digits, hex ? is_hex : is_oct)) {
      if (auto m = parse_magnitude(digits, hex ? 16 : 8)) return YamlValue::integer(false, *m);
      return YamlValue::text(std::string(s));  // out of range: kept as written
    }
  }
  {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_dec)) {
      if (auto m = parse_magnitude(digits, 10)) {
        // Keep the integer only when it fits a signed or unsigned 64-bit value.
        if (!negative || *m <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) return YamlValue::integer(negative, *m);
      }
      // Beyond 64 bits a decimal integer becomes a float, as the schema's
      // float pattern also covers it.
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return YamlValue::floating(std::numeric_limits<double>::infinity());
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return YamlValue::floating(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlValue::floating(std::numeric_limits<double>::quiet_NaN());
  // The pattern is checked first because strtod accepts more than the schema does, such as "inf"
  // or hexadecimal floats.
  if (is_core_float(s)) {
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string copy(s);
    errno = 0;
    const double d = std::strtod(copy.c_str(), nullptr);
    return YamlValue::floating(d);
  }
  return YamlValue::text(std::string(s));
}

Expected<YamlValue, std::string> read_yaml(std::string_view text) {
  if (text.size() > kMaxYamlBytes) return unexpected(fmt::format("document larger than {} bytes", kMaxYamlBytes));
  try {
    // The stream, parser and builders are created inside the `try`, so an exception from any of
    // them also becomes an error text.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder first;
    if (!parser.HandleNextDocument(first) || !first.result) return unexpected(std::string("no document"));
    // The second read only tests whether another document follows. It has a builder of its own, so
    // the first result stays untouched and the bounds start from zero. A syntax error found here
    // is returned in place of the first document.
    Builder second;
    if (parser.HandleNextDocument(second)) return unexpected(std::string("more than one document"));
    return std::move(*first.result);
  } catch (const ReaderError& e) {
    return unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(reader_message(e));
  } catch (const std::exception& e) {
    return unexpected(reader_message(e));
  }
}

}  // namespace velko::core::detect::sigma
