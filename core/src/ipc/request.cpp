/*
 * Turns a request line into a typed `Request` and back. Reading parses the JSON, finds "cmd" in
 * the name table, builds the alternative at that index and lets the `read_kind` overload for its
 * type fill the fields; writing takes the name by the variant's index and calls the matching
 * `write_kind`. The order of the table and the order of the variant are therefore one contract.
 * The first error ends the reading and becomes the result.
 */
#include "ipc/request.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "util/json.h"

namespace velko::core::ipc {

namespace {

using util::Json;

// Position carries the meaning: entry i names alternative i of `Request`, for reading and writing
// alike. "scan_start" is entry 4 and `req::ScanStart` is alternative 4.
constexpr std::array<std::string_view, 25> kNames = {
    "ping",          "status",    "alerts",          "scan",         "scan_start",
    "scan_progress", "first_look", "quarantine_list", "quarantine_restore", "quarantine_delete",
    "update",        "unenroll",  "unisolate",       "cis_status",   "cis_audit",
    "cis_apply",     "ai_inventory", "software",     "vulnerabilities", "extensions",
    "startup",       "agent_action", "ai_activity",  "enroll",       "app_event"};
// Compares the counts only; that the names stand in the variant's order has to be kept by hand.
static_assert(kNames.size() == std::variant_size_v<Request>);

// Builds the alternative with index I, default-constructed.
template <size_t I = 0>
Request make_index(size_t i) {
  // A run-time index cannot be a template argument, so the recursion tries I = 0, 1, 2 and so on
  // until one equals `i`. For i = 2 the third step builds `req::Alerts`.
  if constexpr (I < std::variant_size_v<Request>) {
    if (i == I) return Request(std::in_place_index<I>);
    return make_index<I + 1>(i);
  } else {
    // Ends the recursion for an index past the last alternative; `parse_request` turns unknown
    // names away before calling.
    return Request(req::Ping{});
  }
}

// A defaulted key: absent → default; present → must have the type.
Result<bool> defaulted_bool(const util::Fields& f, std::string_view key, bool dflt) {
  // An absent key comes back as a null pointer, whereas a JSON null is a value and goes on to the
  // conversion, which is how the two are told apart.
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  if (!v) return dflt;
  return util::as_bool(*v);
}
Result<std::string> defaulted_str(const util::Fields& f, std::string_view key) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  if (!v) return std::string();
  return util::as_str(*v);
}
Result<int64_t> defaulted_i64(const util::Fields& f, std::string_view key) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  if (!v) return int64_t(0);
  return util::as_i64(*v);
}

// Each kind's fields, read and written by one overload per shape of kind.
// A kind without fields needs none; a kind with fields does not compile
// until its fields are stated here.
template <typename T, typename... K>
concept OneOf = (std::is_same_v<T, K> || ...);
template <typename T>
concept NoFields = std::is_empty_v<T>;
// Unlike the emptiness test above, this concept and the next three list their kinds by name, so
// having a `limit` field is not enough to join. A kind must stand in one list only, or the
// overloads below become ambiguous.
template <typename T>
concept WithLimit = OneOf<T, req::Alerts, req::AiActivity>;
template <typename T>
concept WithProfile = OneOf<T, req::Scan, req::ScanStart, req::CisApply>;
template <typename T>
concept WithId = OneOf<T, req::QuarantineRestore, req::QuarantineDelete>;
template <typename T>
concept WithRefresh = OneOf<T, req::Software, req::Extensions, req::Startup>;

Status read_kind(const util::Fields&, NoFields auto&) { return {}; }
Status read_kind(const util::Fields& f, WithLimit auto& x) {
  // A missing limit stays empty here, so the code that answers can tell it from a number and
  // choose its own default.
  VELKO_ASSIGN_OR_RETURN(x.limit, f.opt_u32("limit"));
  return {};
}
Status read_kind(const util::Fields& f, WithProfile auto& x) {
  // Takes the text as given; whether it names a known profile is not checked at this stage.
  VELKO_ASSIGN_OR_RETURN(x.profile, f.str("profile"));
  return {};
}
Status read_kind(const util::Fields& f, WithId auto& x) {
  VELKO_ASSIGN_OR_RETURN(x.id, f.str("id"));
  return {};
}
Status read_kind(const util::Fields& f, WithRefresh auto& x) {
  VELKO_ASSIGN_OR_RETURN(x.refresh, defaulted_bool(f, "refresh", false));
  return {};
}
Status read_kind(const util::Fields& f, req::AgentAction& x) {
  // The nested record goes whole to its own reader, whose error becomes this request's error.
  VELKO_ASSIGN_OR_RETURN(const Json* a, f.require("action"));
  VELKO_ASSIGN_OR_RETURN(x.action, state::ai_action_from_value(*a));
  return {};
}
Status read_kind(const util::Fields& f, req::Enroll& x) {
  VELKO_ASSIGN_OR_RETURN(x.token, f.str("token"));
  VELKO_ASSIGN_OR_RETURN(x.owner, f.opt_str("owner"));
  return {};
}
Status read_kind(const util::Fields& f, req::AppEvent& x) {
  // Only `name` is required. The other four may be left out and then read as empty text or 0. The
  // first failing key in this order supplies the error.
  VELKO_ASSIGN_OR_RETURN(x.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(x.item, defaulted_str(f, "item"));
  VELKO_ASSIGN_OR_RETURN(x.outcome, defaulted_str(f, "outcome"));
  VELKO_ASSIGN_OR_RETURN(x.reason, defaulted_str(f, "reason"));
  VELKO_ASSIGN_OR_RETURN(x.value, defaulted_i64(f, "value"));
  return {};
}

void write_kind(util::JsonWriter&, const NoFields auto&) {}
void write_kind(util::JsonWriter& w, const WithLimit auto& x) {
  w.key("limit");
  if (x.limit) w.u64(*x.limit);
  else w.null();
}
void write_kind(util::JsonWriter& w, const WithProfile auto& x) { w.key("profile").str(x.profile); }
void write_kind(util::JsonWriter& w, const WithId auto& x) { w.key("id").str(x.id); }
void write_kind(util::JsonWriter& w, const WithRefresh auto& x) { w.key("refresh").boolean(x.refresh); }
void write_kind(util::JsonWriter& w, const req::AgentAction& x) {
  w.key("action");
  state::write_record(w, x.action);
}
void write_kind(util::JsonWriter& w, const req::Enroll& x) { w.key("token").str(x.token).key("owner").opt_str(x.owner); }
void write_kind(util::JsonWriter& w, const req::AppEvent& x) {
  w.key("name").str(x.name).key("item").str(x.item).key("outcome").str(x.outcome);
  w.key("reason").str(x.reason).key("value").i64(x.value);
}

// Reads the fields of the command into `r` (which holds the named variant).
Status read_fields(Request& r, const util::Fields& f) {
  // The visit is by reference, so the overload fills the alternative already held and the kind
  // stays as it was.
  return std::visit([&](auto& x) { return read_kind(f, x); }, r);
}

}  // namespace

// The view points into the static table and stays valid after the request is gone.
std::string_view command_name(const Request& r) { return kNames[r.index()]; }

std::string serialize(const Request& r) {
  util::JsonWriter w;
  // The tag shares one object with the fields, so no field of a kind may be called "cmd".
  w.begin_object().key("cmd").str(command_name(r));
  std::visit([&w](const auto& x) { write_kind(w, x); }, r);
  w.end_object();
  return std::move(w).text();
}

Result<Request> parse_request(std::string_view line) {
  // Repeated keys have to survive the parse for a key given twice to be refused later; a parse
  // that merged them would hide the second.
  VELKO_ASSIGN_OR_RETURN(Json v, util::parse_keeping_repeats(line));
  if (!v.is_object()) return util::invalid_type(v, "internally tagged enum Request");
  // The object test above has to stay ahead of this, since the result is taken without a check.
  util::Fields f = util::Fields::of(v).value();
  VELKO_ASSIGN_OR_RETURN(const Json* cmd, f.lookup("cmd"));
  if (!cmd) return util::missing_field("cmd");
  if (!cmd->is_string()) return util::invalid_type(*cmd, "variant identifier");
  const auto& name = cmd->get_ref<const std::string&>();
  // One past the last entry stands for "not found".
  size_t index = kNames.size();
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) index = i;
  if (index == kNames.size())
    return util::unknown_variant(name, std::vector<std::string_view>(kNames.begin(), kNames.end()));
  Request r = make_index(index);
  // The alternative must be in place first, because its type selects the reader.
  VELKO_TRY(read_fields(r, f));
  return r;
}

// Equality is that of the written text, so it covers the kind and its fields. A request read
// without "refresh" equals one with false, while a missing limit differs from a limit of 50 (null
// against 50).
bool operator==(const Request& a, const Request& b) { return serialize(a) == serialize(b); }

}  // namespace velko::core::ipc
