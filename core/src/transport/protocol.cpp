/*
 * Turns the session's messages into JSON text and the backend's frames back into typed values. On
 * the way out, the conversion functions copy the agent's records into wire structs, which travel
 * in a ClientMsg to write_client_msg. On the way in, read_server_msg checks the size, parses,
 * finds the type name and passes the whole frame to read_body, which builds the matching
 * ServerMsg. The first error ends the reading and is returned in place of a message. The name and
 * key tables rely on position, so they must stay in step with the variants and structs in the
 * header.
 */
#include "transport/protocol.h"

#include <fmt/format.h>

#include "inventory/extensions.h"
#include "inventory/startup.h"
#include "util/overloaded.h"

namespace velko::core::transport {

namespace {

using util::Fields;
using util::Json;
using util::JsonWriter;

// An absent value leaves out the key as well; a present but empty text is still written, as "".
void write_opt(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).str(*v);
}

void write_alert(JsonWriter& w, const AlertWire& a) {
  w.begin_object();
  w.key("id").str(a.id);
  w.key("ts").i64(a.ts);
  w.key("severity").str(a.severity);
  w.key("rule_id").str(a.rule_id);
  w.key("title").str(a.title);
  w.key("action").str(a.action);
  w.key("subject");
  events::write_subject(w, a.subject);
  // Only null details are left out: an empty object is not null and is written as {}.
  if (!a.details.is_null()) w.key("details").value(a.details);
  if (!a.mitre.empty()) w.key("mitre").str_array(a.mitre);
  w.end_object();
}

void write_control(JsonWriter& w, const ControlWire& c) {
  w.begin_object();
  w.key("control").str(c.control);
  w.key("value").str(c.value);
  w.key("compliant").boolean(c.compliant);
  w.key("since").i64(c.since);
  w.end_object();
}

void write_software(JsonWriter& w, const SoftwareWire& s) {
  w.begin_object();
  w.key("name").str(s.name);
  write_opt(w, "bundle_id", s.bundle_id);
  write_opt(w, "version", s.version);
  write_opt(w, "build", s.build);
  write_opt(w, "min_os", s.min_os);
  w.key("path").str(s.path);
  w.end_object();
}

void write_extension(JsonWriter& w, const ExtensionWire& e) {
  w.begin_object();
  w.key("browser").str(e.browser);
  w.key("ext_id").str(e.ext_id);
  w.key("name").str(e.name);
  write_opt(w, "version", e.version);
  w.key("reads_all_sites").boolean(e.reads_all_sites);
  w.key("permission_count").u64(e.permission_count);
  w.end_object();
}

void write_startup(JsonWriter& w, const StartupWire& s) {
  w.begin_object();
  w.key("kind").str(s.kind);
  w.key("scope").str(s.scope);
  write_opt(w, "label", s.label);
  write_opt(w, "program", s.program);
  w.key("path").str(s.path);
  w.key("run_at_load").boolean(s.run_at_load);
  w.key("unusual_location").boolean(s.unusual_location);
  w.end_object();
}

// Adds the list to an object the caller has already opened. An empty list is still written, as
// "items":[].
template <typename T, typename F>
void write_items(JsonWriter& w, const std::vector<T>& items, F write_one) {
  w.key("items").begin_array();
  for (const auto& item : items) write_one(w, item);
  w.end_array();
}

// ---- Reading ----

constexpr std::string_view kEnumName = "internally tagged enum ServerMsg";
// A name listed here gets past the check in read_server_msg, so a new one also needs its own
// branch in read_body; without it the frame would be read as vulnerabilities.
const std::vector<std::string_view> kVariants{"heartbeat_ack", "alert_ack", "command", "vulnerabilities"};

// Field keys in declaration order, for the array form.
const std::vector<std::string_view> kHeartbeatAckKeys{"type", "ts"};
const std::vector<std::string_view> kAlertAckKeys{"type", "id"};
const std::vector<std::string_view> kCommandKeys{"type", "cmd_id", "command", "args"};
const std::vector<std::string_view> kVulnerabilitiesKeys{"type", "items"};
// There is no "type" here: a finding is not tagged, so its array form starts directly with
// bundle_id.
const std::vector<std::string_view> kVulnKeys{"bundle_id", "cve_id", "severity", "kev", "fixed_in"};

// A value read with repeated keys kept, made plain again: a later member of
// a repeated key replaces the earlier one, so that later lookups see one
// value per key.
Json plain(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    // Assigning by key lets the last repeat win: {"a":1,"a":2} becomes {"a":2}. The recursion does
    // the same for nested values.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = plain(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(plain(e));
    return out;
  }
  return v;
}

// The object of a record that may also come as an array of its fields.
Result<Json> record_object(const Json& v, const std::vector<std::string_view>& keys, std::string_view expected) {
  if (!v.is_object() && !v.is_array()) return util::invalid_type(v, expected);
  // Only a surplus is refused here: three elements for alert_ack give "invalid length 3, expected
  // struct variant ServerMsg::AlertAck with 2 elements". A shorter array goes on, and the field
  // reads that follow deal with what is missing. Objects are not measured, which leaves room for
  // unknown keys.
  if (v.is_array() && v.size() > keys.size())
    return Error::json(fmt::format("invalid length {}, expected {} with {} elements", v.size(), expected, keys.size()));
  return util::positional_to_object(v, keys);
}

Result<VulnWire> read_vuln(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(Json obj, record_object(v, kVulnKeys, "struct VulnWire"));
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(obj, "struct VulnWire"));
  VulnWire out;
  VELKO_ASSIGN_OR_RETURN(out.bundle_id, f.str("bundle_id"));
  VELKO_ASSIGN_OR_RETURN(out.cve_id, f.str("cve_id"));
  VELKO_ASSIGN_OR_RETURN(out.severity, f.opt_str("severity"));
  // Missing is false; null is a wrong type.
  VELKO_ASSIGN_OR_RETURN(const Json* kev, f.lookup("kev"));
  // A null pointer means that the key is missing, and out.kev keeps its default of false.
  if (kev) {
    VELKO_ASSIGN_OR_RETURN(out.kev, util::as_bool(*kev));
  }
  VELKO_ASSIGN_OR_RETURN(out.fixed_in, f.opt_str("fixed_in"));
  return out;
}

// Expects a type that is one of kVariants. The branches share one pattern: bring the frame into
// object form, wrap it in Fields, then read the fields by name, so the object and array forms need
// no separate code.
Result<ServerMsg> read_body(std::string_view type, const Json& frame) {
  if (type == "heartbeat_ack") {
    VELKO_ASSIGN_OR_RETURN(Json obj, record_object(frame, kHeartbeatAckKeys, "struct variant ServerMsg::HeartbeatAck"));
    VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(obj, "struct variant ServerMsg::HeartbeatAck"));
    HeartbeatAck m;
    VELKO_ASSIGN_OR_RETURN(m.ts, f.i64("ts"));
    return ServerMsg(m);
  }
  if (type == "alert_ack") {
    VELKO_ASSIGN_OR_RETURN(Json obj, record_object(frame, kAlertAckKeys, "struct variant ServerMsg::AlertAck"));
    VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(obj, "struct variant ServerMsg::AlertAck"));
    AlertAck m;
    VELKO_ASSIGN_OR_RETURN(m.id, f.str("id"));
    return ServerMsg(std::move(m));
  }
  if (type == "command") {
    VELKO_ASSIGN_OR_RETURN(Json obj, record_object(frame, kCommandKeys, "struct variant ServerMsg::Command"));
    VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(obj, "struct variant ServerMsg::Command"));
    Command m;
    VELKO_ASSIGN_OR_RETURN(m.cmd_id, f.str("cmd_id"));
    VELKO_ASSIGN_OR_RETURN(m.command, f.str("command"));
    VELKO_ASSIGN_OR_RETURN(const Json* args, f.lookup("args"));
    // The frame was parsed with repeated keys kept, so args is made plain before it leaves this
    // file. A missing args and an explicit null both end up as null.
    m.args = args ? plain(*args) : Json();
    return ServerMsg(std::move(m));
  }
  // Reached by elimination: the caller has already refused unknown names, so what remains is
  // "vulnerabilities".
  VELKO_ASSIGN_OR_RETURN(Json obj, record_object(frame, kVulnerabilitiesKeys, "struct variant ServerMsg::Vulnerabilities"));
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(obj, "struct variant ServerMsg::Vulnerabilities"));
  VELKO_ASSIGN_OR_RETURN(const Json* items, f.require("items"));
  if (!items->is_array()) return util::invalid_type(*items, "a sequence");
  Vulnerabilities m;
  m.items.reserve(items->size());
  for (const auto& e : *items) {
    // One finding that cannot be read fails the whole message; the findings read before it are
    // dropped with it.
    VELKO_ASSIGN_OR_RETURN(VulnWire v, read_vuln(e));
    m.items.push_back(std::move(v));
  }
  return ServerMsg(std::move(m));
}

}  // namespace

// The variant's index picks the name, so this list must follow the order of ClientMsg: AlertMsg is
// alternative 2 and gives "alert". The compiler does not notice two swapped names.
std::string_view client_msg_type(const ClientMsg& msg) {
  static constexpr std::string_view kNames[] = {"hello",      "heartbeat", "alert", "software",
                                                "extensions", "startup",   "ack",   "usage"};
  return kNames[msg.index()];
}

// The visitor adds its fields to the object that already holds "type", which keeps the type first.
// A new ClientMsg alternative does not compile until it has a lambda here, but its name in
// client_msg_type has to be added by hand.
std::string write_client_msg(const ClientMsg& msg) {
  JsonWriter w;
  w.begin_object().key("type").str(client_msg_type(msg));
  std::visit(util::Overloaded{
                 [&](const HelloMsg& m) {
                   w.key("device_id").str(m.device_id);
                   w.key("version").str(m.version);
                   w.key("build").u64(m.build);
                   w.key("content_version").u64(m.content_version);
                 },
                 [&](const HeartbeatMsg& m) {
                   w.key("controls").begin_array();
                   for (const auto& c : m.controls) write_control(w, c);
                   w.end_array();
                   w.key("content_version").u64(m.content_version);
                 },
                 [&](const AlertMsg& m) {
                   w.key("alert");
                   write_alert(w, m.alert);
                 },
                 [&](const SoftwareMsg& m) {
                   w.key("scanned_at").i64(m.scanned_at);
                   write_items(w, m.items, write_software);
                 },
                 [&](const ExtensionsMsg& m) { write_items(w, m.items, write_extension); },
                 [&](const StartupMsg& m) { write_items(w, m.items, write_startup); },
                 [&](const AckMsg& m) { w.key("cmd_id").str(m.cmd_id); },
                 [&](const UsageMsg& m) { write_items(w, m.items, write_usage); },
             },
             msg);
  w.end_object();
  return std::move(w).text();
}

// The action is taken from the alert itself, the other fields apart from the id from its verdict.
// The time is reduced to whole seconds.
AlertWire alert_wire(const events::Alert& alert) {
  const events::Verdict& v = alert.verdict;
  AlertWire out;
  out.id = alert.id.to_string();
  out.ts = v.ts.unix_seconds();
  out.severity = std::string(events::severity_text(v.severity));
  out.rule_id = v.rule_id;
  out.title = v.title;
  out.action = std::string(events::action_text(alert.action));
  out.subject = v.subject;
  out.details = v.details;
  out.mitre = v.mitre;
  return out;
}

ControlWire control_wire(const state::ControlState& c) {
  return ControlWire{c.control, c.value, c.compliant, c.since.unix_seconds()};
}

// The values are matched to the struct by position. Four optional texts stand side by side, so a
// changed field order in SoftwareWire would still compile and send them under the wrong keys.
SoftwareWire software_wire(const inventory::SoftwareItem& s) {
  return SoftwareWire{s.name, s.bundle_id, s.version, s.build, s.min_os, s.path};
}

// Two fields are worked out here and not copied: whether the extension reads all sites, and the
// number of its permissions, whose list itself is not sent.
ExtensionWire extension_wire(const inventory::BrowserExtension& e) {
  return ExtensionWire{e.browser, e.ext_id, e.name, e.version, inventory::extensions::reads_all_sites(e), e.permissions.size()};
}

// The unusual_location flag is computed from the item at conversion time; the other fields are
// copied.
StartupWire startup_wire(const inventory::StartupItem& s) {
  return StartupWire{s.kind, s.scope, s.label, s.program, s.path, s.run_at_load, inventory::startup::unusual_location(s)};
}

inventory::VulnFinding vuln_finding(const VulnWire& v) {
  return inventory::VulnFinding{v.bundle_id, v.cve_id, v.severity, v.kev, v.fixed_in};
}

Result<ServerMsg> read_server_msg(std::string_view text) {
  // The size is checked before parsing, so an oversized frame costs no parse. Exactly 16777216
  // bytes still pass; one more is refused.
  if (text.size() > kMaxServerFrame)
    return Error::json(fmt::format("frame of {} bytes, more than {}", text.size(), kMaxServerFrame));
  // Repeats are kept so that only a repeated known key is refused.
  VELKO_ASSIGN_OR_RETURN(Json frame, util::parse_keeping_repeats(text));
  // Points into frame in both forms and is used after the Fields below is gone, so frame must stay
  // alive and unchanged until read_body returns.
  const Json* type = nullptr;
  if (frame.is_object()) {
    VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(frame, kEnumName));
    VELKO_ASSIGN_OR_RETURN(type, f.require("type"));
  } else if (frame.is_array()) {
    // This has to come before the access to element 0, which an empty array does not have.
    if (frame.empty()) return Error::json(fmt::format("invalid length 0, expected {}", kEnumName));
    type = &frame[0];
  } else {
    return util::invalid_type(frame, kEnumName);
  }
  if (!type->is_string()) return util::invalid_type(*type, "variant identifier");
  const std::string& name = type->get_ref<const std::string&>();
  bool known = false;
  for (auto v : kVariants) known = known || v == name;
  if (!known) return util::unknown_variant(name, kVariants);
  return read_body(name, frame);
}

}  // namespace velko::core::transport
