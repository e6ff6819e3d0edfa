/*
 * Edits JSON by computing byte ranges to replace in the original text instead of writing the
 * parsed value out again. A strict parse on opening proves the text well formed, so the scanners
 * that follow only track quotes, brackets and separators. Spans found by walking members and
 * elements feed the edit builders, which return replacements without applying them. The path
 * functions at the end perform the same change twice, once on the parsed value and once as text
 * edits, and return the edited text only when both agree. Offsets always refer to the unedited
 * text, so spans must be looked up again after an edit is applied.
 */
#include "assistants/json_text.h"

#include <algorithm>

namespace velko::cli::assistants {

namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that opens at `pos` (past its closing quote).
size_t skip_string(std::string_view t, size_t pos) {
  for (size_t i = pos + 1; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return kNone;
}

// Two-space indentation, each line end `eol`, below `indent`.
void render_pretty(std::string& out, const Json& v, const std::string& indent, std::string_view unit,
                   std::string_view eol) {
  const bool object = v.is_object();
  // Scalars end the recursion here, and empty containers go the same way so that they are not
  // spread over lines.
  if ((!object && !v.is_array()) || v.empty()) {
    core::util::write_json(out, v);
    return;
  }
  const std::string inner = indent + std::string(unit);
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    // The opening bracket gets no indentation, because the caller has already written whatever
    // precedes the value on its line. `indent` therefore serves only the closing bracket, and
    // `inner` the members.
    out += eol;
    out += inner;
    if (object) {
      core::util::append_json_string(out, it.key());
      out += ": ";
    }
    render_pretty(out, it.value(), inner, unit, eol);
  }
  out += eol;
  out += indent;
  out += object ? '}' : ']';
}

}  // namespace

std::optional<JsonText> JsonText::open(std::string_view text) {
  if (!core::util::parse_strict(text).ok()) return std::nullopt;
  // The mark's three bytes are passed over, but offsets still count from the start of `text`, so
  // edits leave the mark in place.
  size_t begin = text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  // The root is not known yet; the two skip functions read only text_, so an instance with an
  // empty root is enough to find it.
  JsonText probe(text, {});
  begin = probe.skip_space(begin);
  if (begin >= text.size()) return std::nullopt;
  size_t end = probe.skip_value(begin);
  if (end == kNone) return std::nullopt;
  return JsonText(text, {begin, end});
}

size_t JsonText::skip_space(size_t pos) const {
  while (pos < text_.size() && is_space(text_[pos])) ++pos;
  return pos;
}

size_t JsonText::skip_value(size_t pos) const {
  if (pos >= text_.size()) return kNone;
  const char c = text_[pos];
  if (c == '"') return skip_string(text_, pos);
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, which is enough because the parse has already matched
    // them. In `[1,{"a":2}]` the depth goes to 1 at offset 0, 2 at 3, 1 at 9 and 0 at 10, so the
    // result is 11.
    size_t depth = 0;
    for (size_t i = pos; i < text_.size(); ++i) {
      const char d = text_[i];
      if (d == '"') {
        i = skip_string(text_, i);
        if (i == kNone) return kNone;
        // skip_string returns the offset past the quote and the loop adds one more. Without this
        // step the "]" in `["a"]` would be jumped over and the depth would never return to 0.
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNone;
  }
  size_t i = pos;
  while (i < text_.size() && !is_space(text_[i]) && text_[i] != ',' && text_[i] != '}' && text_[i] != ']') ++i;
  // An empty scalar counts as a failure, so a caller looping over values cannot stay at the same
  // offset forever.
  return i == pos ? kNone : i;
}

std::vector<JsonText::Member> JsonText::members(JsonSpan object) const {
  std::vector<Member> out;
  if (!is_object(object)) return out;
  size_t pos = skip_space(object.begin + 1);
  // The closing brace ends the loop, since it is not a quote. A failure inside the loop drops the
  // members found so far, so callers get the full list or an empty one.
  while (pos < object.end && text_[pos] == '"') {
    Member m;
    m.key_begin = pos;
    const size_t key_end = skip_string(text_, pos);
    if (key_end == kNone) return {};
    auto key = core::util::parse_strict(text_.substr(pos, key_end - pos));
    if (!key.ok() || !key->is_string()) return {};
    m.key = key->get<std::string>();
    pos = skip_space(key_end);
    if (pos >= object.end || text_[pos] != ':') return {};
    pos = skip_space(pos + 1);
    const size_t value_end = skip_value(pos);
    if (value_end == kNone || value_end > object.end) return {};
    m.value = {pos, value_end};
    out.push_back(std::move(m));
    pos = skip_space(value_end);
    if (pos < object.end && text_[pos] == ',') pos = skip_space(pos + 1);
  }
  return out;
}

std::vector<JsonSpan> JsonText::elements(JsonSpan array) const {
  std::vector<JsonSpan> out;
  if (!is_array(array)) return out;
  size_t pos = skip_space(array.begin + 1);
  while (pos < array.end && text_[pos] != ']') {
    const size_t end = skip_value(pos);
    if (end == kNone || end > array.end) return {};
    out.push_back({pos, end});
    pos = skip_space(end);
    if (pos < array.end && text_[pos] == ',') pos = skip_space(pos + 1);
  }
  return out;
}

std::optional<JsonSpan> JsonText::member(JsonSpan object, std::string_view key) const {
  for (auto& m : members(object)) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

std::string JsonText::line_indent(size_t pos) const {
  // The search starts one byte before `pos`, which leaves out a line end at `pos` itself; the test
  // for 0 keeps the subtraction from wrapping.
  size_t start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == kNone ? 0 : start + 1;
  size_t end = start;
  while (end < pos && (text_[end] == ' ' || text_[end] == '\t')) ++end;
  return std::string(text_.substr(start, end - start));
}

std::string_view JsonText::line_end() const {
  size_t nl = text_.find('\n');
  return nl != kNone && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Only the root's own span is searched, so a one-line document that ends in a newline still counts
// as one line.
bool JsonText::multi_line() const { return text_.substr(root_.begin, root_.end - root_.begin).find('\n') != kNone; }

std::string JsonText::indent_unit() const {
  // The indentation of the first member or element of the root, when it
  // stands on a line of its own.
  size_t pos = root_.begin + 1;
  size_t nl = kNone;
  while (pos < root_.end && is_space(text_[pos])) {
    if (text_[pos] == '\n') nl = pos;
    ++pos;
  }
  // The first member's whole indentation is taken as one level. An empty root, or a first member
  // at column zero, falls through to two spaces.
  if (nl != kNone && pos < root_.end && text_[pos] != '}' && text_[pos] != ']') {
    std::string unit = line_indent(pos);
    if (!unit.empty()) return unit;
  }
  return "  ";
}

bool JsonText::owns_line(size_t pos) const {
  size_t start = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
  start = start == kNone ? 0 : start + 1;
  while (start < pos && (text_[start] == ' ' || text_[start] == '\t')) ++start;
  // Only blanks precede the value, as for an array element on its own line. Otherwise a single key
  // and colon may stand before it: the brace in `  "a": {` passes, while the one in `{"a": {`
  // fails because the line starts with a brace.
  if (start == pos) return true;
  if (text_[start] != '"') return false;
  size_t i = skip_string(text_, start);
  while (i < pos && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  if (i >= pos || text_[i] != ':') return false;
  ++i;
  while (i < pos && (text_[i] == ' ' || text_[i] == '\t')) ++i;
  return i == pos;
}

std::string JsonText::render(const Json& value, const std::string& indent, bool pretty) const {
  std::string out;
  if (pretty) render_pretty(out, value, indent, indent_unit(), line_end());
  else core::util::write_json(out, value);
  return out;
}

JsonEdit JsonText::replace(JsonSpan at, const Json& value) const {
  // Laid out over lines where the value begins a line of its own (after
  // its key) in a document laid out so; compact inside one-line values.
  const bool pretty = multi_line() && owns_line(at.begin);
  // The indentation is that of the line holding the key, so the closing bracket of a value laid
  // out over lines ends up below the key.
  return {at.begin, at.end, render(value, line_indent(at.begin), pretty)};
}

namespace {
// What stands between two values of a container laid out on one line: the
// text after the comma (", " in `{"a": 1, "b": 2}`).
std::string one_line_gap(std::string_view t, size_t after_value, size_t next_begin) {
  // The comma is left out of the result because callers have already written it. In `{"a": 1, "b":
  // 2}` the first value ends at 7, where the comma stands, and the next key begins at 9, which
  // gives one space.
  size_t comma = t.find(',', after_value);
  if (comma == kNone || comma >= next_begin) return "";
  return std::string(t.substr(comma + 1, next_begin - comma - 1));
}
}  // namespace

JsonEdit JsonText::set_member(JsonSpan object, std::string_view key, const Json& value) const {
  auto list = members(object);
  for (const auto& m : list) {
    if (m.key == key) return replace(m.value, value);
  }
  std::string name;
  core::util::append_json_string(name, key);
  if (list.empty()) {
    if (!multi_line() || !owns_line(object.begin)) {
      // The range covers everything between the braces, so blanks inside an empty object are
      // replaced too.
      return {object.begin + 1, object.end - 1, name + ":" + render(value, "", false)};
    }
    const std::string outer = line_indent(object.begin);
    const std::string inner = outer + indent_unit();
    std::string text = std::string(line_end()) + inner + name + ": " + render(value, inner, true);
    text += line_end();
    text += outer;
    return {object.begin + 1, object.end - 1, std::move(text)};
  }
  const Member& last = list.back();
  // The spelling of the colon as the last member has it.
  size_t key_end = skip_string(text_, last.key_begin);
  // Blanks on both sides of the colon are copied with it, so `"a" : 1` is followed by a member
  // spelled the same way.
  std::string colon(text_.substr(key_end, last.value.begin - key_end));
  const bool own_lines = text_.substr(object.begin, list.front().key_begin - object.begin).find('\n') != kNone;
  std::string text = ",";
  if (own_lines) {
    const std::string indent = line_indent(last.key_begin);
    text += std::string(line_end()) + indent + name + colon + render(value, indent, true);
  } else {
    // With a single member there is no comma to learn from, so the blanks after the opening brace
    // stand in: `{ "a": 1 }` becomes `{ "a": 1, "b": 2 }`.
    std::string gap = list.size() > 1 ? one_line_gap(text_, list[0].value.end, list[1].key_begin)
                                      : std::string(text_.substr(object.begin + 1, list[0].key_begin - object.begin - 1));
    text += gap + name + colon;
    core::util::write_json(text, value);
  }
  // An insertion, as begin equals end. It sits right after the last value, so whatever precedes
  // the closing brace now follows the new member.
  return {last.value.end, last.value.end, std::move(text)};
}

std::optional<JsonEdit> JsonText::remove_member(JsonSpan object, std::string_view key) const {
  auto list = members(object);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].key != key) continue;
    if (list.size() == 1) return JsonEdit{object.begin + 1, object.end - 1, ""};
    // Cutting from key to key takes the comma and the gap along, and the next member moves into
    // the freed place. The last member has no next key, so its cut starts at the end of the
    // previous value: in `{"a":1,"b":2}` removing "a" cuts [1, 7) and removing "b" cuts [6, 12).
    if (i + 1 < list.size()) return JsonEdit{list[i].key_begin, list[i + 1].key_begin, ""};
    return JsonEdit{list[i - 1].value.end, list[i].value.end, ""};
  }
  return std::nullopt;
}

JsonEdit JsonText::append(JsonSpan array, const Json& value) const {
  auto list = elements(array);
  if (list.empty()) {
    if (!multi_line() || !owns_line(array.begin)) return {array.begin + 1, array.end - 1, render(value, "", false)};
    const std::string outer = line_indent(array.begin);
    const std::string inner = outer + indent_unit();
    std::string text = std::string(line_end()) + inner + render(value, inner, true);
    text += line_end();
    text += outer;
    return {array.begin + 1, array.end - 1, std::move(text)};
  }
  const JsonSpan& last = list.back();
  // The gap before the first element alone decides the layout; a line break further on does not
  // count.
  const bool own_lines = text_.substr(array.begin, list.front().begin - array.begin).find('\n') != kNone;
  std::string text = ",";
  if (own_lines) {
    const std::string indent = line_indent(last.begin);
    text += std::string(line_end()) + indent + render(value, indent, true);
  } else {
    text += list.size() > 1 ? one_line_gap(text_, list[0].end, list[1].begin)
                            : std::string(text_.substr(array.begin + 1, list[0].begin - array.begin - 1));
    core::util::write_json(text, value);
  }
  return {last.end, last.end, std::move(text)};
}

std::optional<JsonEdit> JsonText::remove_element(JsonSpan array, size_t index) const {
  auto list = elements(array);
  if (index >= list.size()) return std::nullopt;
  if (list.size() == 1) return JsonEdit{array.begin + 1, array.end - 1, ""};
  // The same three cases as in remove_member, with element starts in place of key starts.
  if (index + 1 < list.size()) return JsonEdit{list[index].begin, list[index + 1].begin, ""};
  return JsonEdit{list[index - 1].end, list[index].end, ""};
}

std::string apply_json_edits(std::string_view text, std::vector<JsonEdit> edits) {
  // Sorted edits allow one pass from left to right with no shifting of offsets. The length e.begin
  // - pos is unsigned, so each edit must begin at or after the end of the one before. Insertions
  // at the same offset have no guaranteed order.
  std::sort(edits.begin(), edits.end(), [](const JsonEdit& a, const JsonEdit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& e : edits) {
    out.append(text.substr(pos, e.begin - pos));
    out += e.text;
    pos = e.end;
  }
  out.append(text.substr(pos));
  return out;
}

bool json_text_reads_as(std::string_view edited, const Json& expected) {
  auto got = core::util::parse_strict(edited);
  return got.ok() && *got == expected;
}

namespace {
// The value that `path` makes of `value`, nested in objects: {"a": {"b": v}}.
Json nested(const std::vector<std::string>& path, size_t from, const Json& value) {
  Json v = value;
  // Wraps from the innermost key outwards and stops before path[from], which the caller uses as
  // the member's own key. For the path a, b, c and from 0, "c" is wrapped first and then "b",
  // giving {"b": {"c": v}}.
  for (size_t i = path.size(); i-- > from + 1;) {
    Json o = Json::object();
    o[path[i]] = std::move(v);
    v = std::move(o);
  }
  return v;
}

// Removes `key` from an object keeping the others in their order.
void erase_in_order(Json& object, const std::string& key) {
  Json kept = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != key) kept[it.key()] = std::move(it.value());
  }
  object = std::move(kept);
}
}  // namespace

std::optional<std::string> json_text_set(std::string_view text, const std::vector<std::string>& path,
                                         const Json& value) {
  auto doc = JsonText::open(text);
  if (!doc || !doc->is_object(doc->root()) || path.empty()) return std::nullopt;
  // Dereferenced without a check because open() has already accepted this same text.
  Json expected = *core::util::parse_strict(text);
  Json* at = &expected;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Json& next = (*at)[path[i]];
    // Indexing a missing key creates a null entry, so this one test covers both absent members and
    // those holding another type.
    if (!next.is_object()) next = Json::object();
    at = &next;
  }
  (*at)[path.back()] = value;

  JsonSpan object = doc->root();
  std::optional<JsonEdit> edit;
  for (size_t i = 0; i < path.size(); ++i) {
    auto found = doc->member(object, path[i]);
    // At the first missing key the rest of the path is added as one nested value, so a single edit
    // is enough.
    if (i + 1 == path.size() || !found) {
      edit = doc->set_member(object, path[i], nested(path, i, value));
      break;
    }
    if (!doc->is_object(*found)) {
      edit = doc->replace(*found, nested(path, i, value));
      break;
    }
    object = *found;
  }
  // `edit` is set by now: the path is not empty, and the loop's last round always takes the first
  // branch.
  std::string edited = apply_json_edits(text, {*edit});
  if (!json_text_reads_as(edited, expected)) return std::nullopt;
  return edited;
}

std::optional<std::string> json_text_remove_each(std::string_view text,
                                                 const std::vector<std::vector<std::string>>& paths) {
  auto doc = JsonText::open(text);
  if (!doc || !doc->is_object(doc->root())) return std::nullopt;
  Json expected = *core::util::parse_strict(text);
  std::vector<JsonEdit> edits;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    // Restarts from the root for each path, because erase_in_order moves values into a new object
    // and pointers kept from an earlier round would no longer be valid. `at` and `object` then
    // descend together, one in the value and one in the text.
    Json* at = &expected;
    JsonSpan object = doc->root();
    bool there = true;
    for (size_t i = 0; i + 1 < path.size() && there; ++i) {
      auto found = doc->member(object, path[i]);
      there = found && doc->is_object(*found);
      if (there) {
        object = *found;
        at = &(*at)[path[i]];
      }
    }
    if (!there) continue;
    // Spans come from the untouched text even after earlier removals, while `expected` shrinks
    // with each round.
    auto edit = doc->remove_member(object, path.back());
    if (!edit) continue;
    erase_in_order(*at, path.back());
    edits.push_back(std::move(*edit));
  }
  if (edits.empty()) return std::nullopt;
  // Removals in one object would touch the same bytes: one path each.
  std::sort(edits.begin(), edits.end(), [](const JsonEdit& a, const JsonEdit& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < edits.size(); ++i) {
    // Ranges that merely touch are accepted: removing the first two of three members works.
    // Removing the last two is refused, since the last one's cut starts at the end of the value
    // before it, inside the other cut. The same path given twice is refused as well.
    if (edits[i].begin < edits[i - 1].end) return std::nullopt;
  }
  std::string edited = apply_json_edits(text, std::move(edits));
  if (!json_text_reads_as(edited, expected)) return std::nullopt;
  return edited;
}

std::optional<std::string> json_text_remove(std::string_view text, const std::vector<std::string>& path) {
  return json_text_remove_each(text, {path});
}

}  // namespace velko::cli::assistants
