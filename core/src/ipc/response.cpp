/*
 * Turns replies into JSON text and back. Writing is direct: the payload's type selects a
 * `write_kind`, and its text goes under "data". The payload carries no tag, so reading tries the
 * kinds in declaration order and keeps the first whose `read_kind` accepts the value, which makes
 * the order of `ResponseData` part of the format. A reader answers nothing on a mismatch; when no
 * kind fits, the whole reply fails, with a position found by a second walk over the raw line.
 */
#include "ipc/response.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace velko::core::ipc {

namespace {

using util::Json;

// ---- writing ----

template <typename T>
void write_list(util::JsonWriter& w, const std::vector<T>& items) {
  // `write_record` is chosen by the element's type, so a new list kind needs one for its items. An
  // empty list is written as [].
  w.begin_array();
  for (const auto& i : items) write_record(w, i);
  w.end_array();
}

// The caller has already written the key, so a missing value must still put null after it.
void write_opt_i64(util::JsonWriter& w, const std::optional<int64_t>& v) {
  if (v) w.i64(*v);
  else w.null();
}

// One writer per payload kind, found by overload resolution in
// `write_payload`: a kind without one does not compile.

Status write_kind(util::JsonWriter& w, const data::Pong& x) {
  w.begin_object().key("pong").boolean(x.pong).end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const AgentStatus& x) {
  write_record(w, x);
  return {};
}
Status write_kind(util::JsonWriter& w, const FirstLook& x) {
  write_record(w, x);
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Unisolate& x) {
  w.begin_object().key("isolated").boolean(x.isolated).end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Unenroll& x) {
  w.begin_object().key("notified").boolean(x.notified).end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Update& x) {
  w.begin_object().key("installed").boolean(x.installed).key("version").str(x.version).end_object();
  return {};
}
// Among the payload writers only this one can return an error: an alert that cannot be turned into
// text ends the write. The array is then still open, so the writer's text has to be dropped, as
// `write_data` does.
Status write_kind(util::JsonWriter& w, const AlertsData& x) {
  w.begin_array();
  for (const auto& a : x.items) {
    VELKO_ASSIGN_OR_RETURN(std::string text, events::alert_to_json(a));
    // The alert is JSON text already, so it goes in unchanged; `str` would turn it into a quoted
    // string.
    w.raw(text);
  }
  w.end_array();
  return {};
}
Status write_kind(util::JsonWriter& w, const data::ScanProgress& x) {
  w.begin_object().key("running").boolean(x.running).key("profile").opt_str(x.profile);
  w.key("scanned").u64(x.scanned).key("detections").u64(x.detections).key("unreadable").u64(x.unreadable);
  w.key("started_at");
  write_opt_i64(w, x.started_at);
  w.key("finished_at");
  write_opt_i64(w, x.finished_at);
  w.end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Scan& x) {
  w.begin_object().key("scanned").u64(x.scanned).key("detections").u64(x.detections).end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const QuarantineData& x) {
  w.begin_array();
  // Entries are written by `write_entry` and not by a `write_record`, so `write_list` does not
  // serve here.
  for (const auto& e : x.items) respond::write_entry(w, e);
  w.end_array();
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Cis& x) {
  w.begin_object().key("passing").u64(x.passing).key("total").u64(x.total).end_object();
  return {};
}
Status write_kind(util::JsonWriter& w, const inventory::AiInventory& x) {
  write_record(w, x);
  return {};
}
Status write_kind(util::JsonWriter& w, const SoftwareData& x) {
  write_list(w, x.items);
  return {};
}
Status write_kind(util::JsonWriter& w, const VulnerabilitiesData& x) {
  write_list(w, x.items);
  return {};
}
Status write_kind(util::JsonWriter& w, const ExtensionsData& x) {
  write_list(w, x.items);
  return {};
}
Status write_kind(util::JsonWriter& w, const StartupData& x) {
  write_list(w, x.items);
  return {};
}
Status write_kind(util::JsonWriter& w, const AiActivityData& x) {
  write_list(w, x.items);
  return {};
}
Status write_kind(util::JsonWriter& w, const data::Done& x) {
  w.begin_object().key("done").boolean(x.done).end_object();
  return {};
}

Status write_payload(util::JsonWriter& w, const ResponseData& d) {
  return std::visit([&w](const auto& x) { return write_kind(w, x); }, d);
}

// ---- reading ----

template <typename T, typename F>
std::optional<std::vector<T>> list_of(const Json& v, F reader, const std::vector<std::string_view>* keys) {
  // Anything but an array is simply another kind. An empty array fits whatever the element type
  // is, so the list kinds cannot be told apart by [] and the order of the trial decides.
  if (!v.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The macro inside returns from the enclosing function on an error. The lambda, run at once,
    // turns that into a `Result<T>` that can be tested below.
    Result<T> r = [&]() -> Result<T> {
      // With a key list, a record may also come as an array of its values in key order: for the
      // keys a and b, [1, 2] is read like {"a":1,"b":2}.
      if (keys && e.is_array()) {
        VELKO_ASSIGN_OR_RETURN(Json obj, util::positional_to_object(e, *keys));
        return reader(obj);
      }
      // Scalars stop here. An array without a key list is passed on, and the reader decides
      // whether to take it.
      if (!e.is_object() && !e.is_array()) return util::invalid_type(e, "a map");
      return reader(e);
    }();
    // One element that does not fit rejects the whole list, so entries are not lost silently and
    // the next kind gets its turn.
    if (!r.ok()) return std::nullopt;
    out.push_back(std::move(r).value());
  }
  return out;
}

// Readers of the eight reply-only objects: nothing when the value does not fit.
std::optional<util::Fields> object_fields(const Json& v) {
  // An array is turned away here, whereas the status, first-look and inventory readers pass one
  // on.
  if (!v.is_object()) return std::nullopt;
  return util::Fields::of(v).value();
}

// Drops the error text: while kinds are being tried, a mismatch is an ordinary answer.
template <typename T>
std::optional<T> ok_or_none(Result<T> r) {
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// One reader per payload kind, found by overload resolution in `try_kind`:
// the kind's value, or nothing when `v` does not have its shape. A kind
// without one does not compile.
template <typename T>
using Kind = std::type_identity<T>;

// Overloads cannot differ by return type alone, so the empty `Kind` argument is what selects the
// reader.
std::optional<data::Pong> read_kind(Kind<data::Pong>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto b = ok_or_none(f->boolean("pong"));
  if (!b) return std::nullopt;
  return data::Pong{*b};
}

std::optional<AgentStatus> read_kind(Kind<AgentStatus>, const Json& v) {
  // Only scalars are ruled out here; the record reader judges objects and arrays.
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  return ok_or_none(agent_status_from_value(v));
}

std::optional<FirstLook> read_kind(Kind<FirstLook>, const Json& v) {
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  return ok_or_none(first_look_from_value(v));
}

std::optional<data::Unisolate> read_kind(Kind<data::Unisolate>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto b = ok_or_none(f->boolean("isolated"));
  if (!b) return std::nullopt;
  return data::Unisolate{*b};
}

std::optional<data::Unenroll> read_kind(Kind<data::Unenroll>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto b = ok_or_none(f->boolean("notified"));
  if (!b) return std::nullopt;
  return data::Unenroll{*b};
}

std::optional<data::Update> read_kind(Kind<data::Update>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto installed = ok_or_none(f->boolean("installed"));
  auto version = ok_or_none(f->str("version"));
  // Both are optionals, so this tests for a key that could not be read. An `installed` of false is
  // a value and passes.
  if (!installed || !version) return std::nullopt;
  return data::Update{*installed, std::move(*version)};
}

std::optional<AlertsData> read_kind(Kind<AlertsData>, const Json& v) {
  auto l = list_of<events::Alert>(
      v,
      [](const Json& e) -> Result<events::Alert> {
        // `list_of` without a key list lets arrays through, so this test is what limits alerts to
        // objects.
        if (!e.is_object()) return util::invalid_type(e, "struct Alert");
        return events::alert_from_value(e);
      },
      nullptr);
  if (!l) return std::nullopt;
  return AlertsData{std::move(*l)};
}

std::optional<data::ScanProgress> read_kind(Kind<data::ScanProgress>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  data::ScanProgress p;
  auto running = ok_or_none(f->boolean("running"));
  // Two optionals are nested: the outer tells whether the key could be read, the inner whether
  // there is a profile. A null profile passes the check below with an empty inner value. The two
  // times work the same way.
  auto profile = ok_or_none(f->opt_str("profile"));
  auto scanned = ok_or_none(f->u64("scanned"));
  auto detections = ok_or_none(f->u64("detections"));
  auto started = ok_or_none(f->opt_i64("started_at"));
  auto finished = ok_or_none(f->opt_i64("finished_at"));
  // This key alone may be missing without refusing the object, so it is looked up by hand. A
  // lookup that fails still refuses.
  auto unreadable_v = f->lookup("unreadable");
  if (!running || !profile || !scanned || !detections || !started || !finished || !unreadable_v.ok())
    return std::nullopt;
  // The lookup's result is a pointer, null for an absent key; the count then keeps the value the
  // struct starts with. A present value must convert to a number.
  if (*unreadable_v) {
    auto u = ok_or_none(util::as_u64(**unreadable_v));
    if (!u) return std::nullopt;
    p.unreadable = *u;
  }
  p.running = *running;
  p.profile = std::move(*profile);
  p.scanned = *scanned;
  p.detections = *detections;
  p.started_at = *started;
  p.finished_at = *finished;
  return p;
}

// Both keys asked for here are also in a scan-progress reply, so a progress object fits this kind
// too. The variant has to hold `data::ScanProgress` ahead of `data::Scan`, or progress would be
// read as a plain scan result and lose its other fields.
std::optional<data::Scan> read_kind(Kind<data::Scan>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto scanned = ok_or_none(f->u64("scanned"));
  auto detections = ok_or_none(f->u64("detections"));
  if (!scanned || !detections) return std::nullopt;
  return data::Scan{*scanned, *detections};
}

std::optional<QuarantineData> read_kind(Kind<QuarantineData>, const Json& v) {
  auto l = list_of<respond::Entry>(v, respond::entry_from_value, nullptr);
  if (!l) return std::nullopt;
  return QuarantineData{std::move(*l)};
}

std::optional<data::Cis> read_kind(Kind<data::Cis>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto passing = ok_or_none(f->u64("passing"));
  auto total = ok_or_none(f->u64("total"));
  if (!passing || !total) return std::nullopt;
  return data::Cis{*passing, *total};
}

std::optional<inventory::AiInventory> read_kind(Kind<inventory::AiInventory>, const Json& v) {
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  // Objects go through this call as well as arrays, unlike in `list_of`, where objects skip it.
  auto obj = ok_or_none(util::positional_to_object(v, inventory::ai_inventory_keys()));
  if (!obj) return std::nullopt;
  return ok_or_none(inventory::ai_inventory_from_value(*obj));
}

std::optional<SoftwareData> read_kind(Kind<SoftwareData>, const Json& v) {
  auto l = list_of<inventory::SoftwareItem>(v, inventory::software_item_from_value, &inventory::software_item_keys());
  if (!l) return std::nullopt;
  return SoftwareData{std::move(*l)};
}

std::optional<VulnerabilitiesData> read_kind(Kind<VulnerabilitiesData>, const Json& v) {
  auto l = list_of<inventory::VulnFinding>(v, inventory::vuln_finding_from_value, &inventory::vuln_finding_keys());
  if (!l) return std::nullopt;
  return VulnerabilitiesData{std::move(*l)};
}

std::optional<ExtensionsData> read_kind(Kind<ExtensionsData>, const Json& v) {
  auto l = list_of<inventory::BrowserExtension>(v, inventory::browser_extension_from_value,
                                                &inventory::browser_extension_keys());
  if (!l) return std::nullopt;
  return ExtensionsData{std::move(*l)};
}

std::optional<StartupData> read_kind(Kind<StartupData>, const Json& v) {
  auto l = list_of<inventory::StartupItem>(v, inventory::startup_item_from_value, &inventory::startup_item_keys());
  if (!l) return std::nullopt;
  return StartupData{std::move(*l)};
}

std::optional<AiActivityData> read_kind(Kind<AiActivityData>, const Json& v) {
  // The same function reads the record of an "agent_action" request, so a change to it affects
  // both directions of the socket.
  auto l = list_of<state::AiAction>(v, state::ai_action_from_value, &state::ai_action_keys());
  if (!l) return std::nullopt;
  return AiActivityData{std::move(*l)};
}

std::optional<data::Done> read_kind(Kind<data::Done>, const Json& v) {
  auto f = object_fields(v);
  if (!f) return std::nullopt;
  auto b = ok_or_none(f->boolean("done"));
  if (!b) return std::nullopt;
  return data::Done{*b};
}

// The kind at index `I` of the variant, into `out`, when `v` has its shape.
template <size_t I>
bool try_kind(const Json& v, std::optional<ResponseData>& out) {
  auto d = read_kind(Kind<std::variant_alternative_t<I, ResponseData>>{}, v);
  if (!d) return false;
  // Built by index, so the alternative stored is the very one whose reader accepted the value.
  out.emplace(std::in_place_index<I>, std::move(*d));
  return true;
}

// The first kind, in declaration order, that `v` fits.
template <size_t... I>
std::optional<ResponseData> first_kind(const Json& v, std::index_sequence<I...>) {
  // The fold over `||` stops at the first success, so a later kind cannot overwrite an earlier
  // one: of kinds 3 and 5 that both fit, 3 is kept. It stays empty when none fits.
  std::optional<ResponseData> out;
  (void)(try_kind<I>(v, out) || ...);
  return out;
}

}  // namespace

Result<std::string> write_data(const ResponseData& d) {
  util::JsonWriter w;
  VELKO_TRY(write_payload(w, d));
  return std::move(w).text();
}

Result<std::string> write_data_pretty(const ResponseData& d) {
  VELKO_ASSIGN_OR_RETURN(std::string compact, write_data(d));
  // The compact text is parsed again and laid out anew, so both forms come from the same writers
  // and cannot drift apart.
  VELKO_ASSIGN_OR_RETURN(Json v, util::parse_keeping_repeats(compact));
  return util::to_json_pretty(v);
}

std::string write_response(const Response& r) {
  util::JsonWriter w;
  w.begin_object().key("ok").boolean(r.ok);
  if (r.data) {
    // The payload is rendered on its own first, so a failure leaves nothing half-written in the
    // reply.
    auto d = write_data(*r.data);
    // Fixed text, sent whatever `r.ok` and `r.error` hold, so the other side still gets a
    // well-formed line.
    if (!d.ok()) return R"({"ok":false})";
    w.key("data").raw(*d);
  }
  // Data and error are independent: a reply holding both carries both, and an absent one has no
  // key at all.
  if (r.error) w.key("error").str(*r.error);
  w.end_object();
  return std::move(w).text();
}

Result<ResponseData> deserialize_data(const Json& v) {
  // The sequence runs over the variant's full size, so a new kind joins the trial without a change
  // here.
  if (auto d = first_kind(v, std::make_index_sequence<std::variant_size_v<ResponseData>>{})) return std::move(*d);
  return Error::json(std::string(kNoVariantError));
}

namespace {

// These four are the whitespace JSON allows; `isspace` would also accept vertical tab and form
// feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// May return the size of `t`, so the bound has to be tested before the index is used.
size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && is_json_space(t[i])) ++i;
  return i;
}

// The offset just past the value that starts at `pos` of the valid JSON
// text `t`.
size_t value_end(std::string_view t, size_t pos) {
  // Counts the brackets opened since `pos`. For {"a":[1]} from 0 the depth goes 1, 2, 1, 0, and
  // the result is 9. The text is known to be valid, so the kinds of brackets need not be matched.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is the value itself; deeper down it is a key or a member, and the
        // walk goes on.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;        // a scalar ends at its container's close
      if (--depth == 0) return i + 1;  // the value's own close
    } else if (depth == 0 && (c == ',' || is_json_space(c))) {
      // Ends a number or a word such as true at the byte after it: for "12," from 0 the result is
      // 2.
      return i;
    }
  }
  // A scalar may run to the very end of the text with nothing after it.
  return t.size();
}

// The offset just past the value of the top-level member "data" of the
// valid JSON text `t`, when it is an object that has one.
std::optional<size_t> data_value_end(std::string_view t) {
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  while (true) {
    i = skip_space(t, i);
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const size_t key_end = value_end(t, i);
    // The slice includes the quotes and is parsed as a JSON string, so a key written with escapes
    // still compares equal to "data".
    auto key = util::parse_strict(t.substr(i, key_end - i));
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    // Needed for any key: it is either the answer or the place from which to step to the next
    // member.
    const size_t end = value_end(t, i);
    if (key.ok() && key->is_string() && key->get_ref<const std::string&>() == "data") return end;
    i = skip_space(t, end);
    // Without a comma the object is over, and no member was "data".
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

// A payload that fits no kind is reported, as the JSON reader reports its
// errors, with the line and column (in bytes) at which the payload ended.
Error no_variant_error(std::string_view line) {
  std::string text(kNoVariantError);
  // When no offset is found, the text goes out without a position.
  if (auto end = data_value_end(line)) {
    const std::string_view before = line.substr(0, *end);
    const size_t last_newline = before.rfind('\n');
    const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const size_t line_number = 1 + size_t(std::count(before.begin(), before.end(), '\n'));
    text += " at line " + std::to_string(line_number) + " column " + std::to_string(*end - line_start);
  }
  return Error::json(std::move(text));
}

// The reply's numbers as the tool reads them: a number with a sign is a
// signed integer only when it is negative, so "-0" is a float (refused
// where an integer is wanted, as other non-decimal forms are). The JSON
// reader keeps every number written with a sign as a signed integer; a zero
// among them can only have been "-0".
void negative_zero_as_float(Json& root) {
  // An explicit stack instead of recursion, so deep nesting does not use up the call stack. The
  // pointers stay valid because values are replaced in place and no container grows or shrinks.
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    // `is_number_integer` is true for unsigned numbers too, so the second test is what leaves a
    // plain 0 alone.
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() == 0) {
      *v = Json(-0.0);
    } else if (v->is_structured()) {
      for (Json& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

Result<Response> parse_response_line(std::string_view line) {
  VELKO_ASSIGN_OR_RETURN(Json v, util::parse_keeping_repeats(line));
  // Has to come before any field is read, so that the payload readers already meet "-0" as a
  // float.
  negative_zero_as_float(v);
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Response"));
  Response r;
  VELKO_ASSIGN_OR_RETURN(r.ok, f.boolean("ok"));
  VELKO_ASSIGN_OR_RETURN(const Json* d, f.lookup("data"));
  // A null payload counts as none and is not tried against the kinds.
  if (d && !d->is_null()) {
    auto data = deserialize_data(*d);
    // The trial knows only the parsed value, so its error is replaced by one that takes the
    // position from the raw line.
    if (!data.ok()) return no_variant_error(line);
    r.data = std::move(*data);
  }
  // Read after the payload, so a payload that fits no kind fails the reply even when an error text
  // is present.
  VELKO_ASSIGN_OR_RETURN(r.error, f.opt_str("error"));
  return r;
}

}  // namespace velko::core::ipc
