// The messages of the backend WebSocket session, both directions.
//
// Agent to backend (`ClientMsg`): one compact JSON object per text frame,
// "type" first, then the variant's fields in their fixed order. Records
// inside leave out an optional text that is absent (never written as null);
// usage events leave out their empty texts. Every time is an integer of Unix
// seconds. The agent never reads these messages back.
//
// Backend to agent (`ServerMsg`): one JSON value per frame, read strictly
// (exactly one value, no repeated known key, every known field typed) but
// tolerant of keys it does not know, so the backend may add fields. The same
// data is also accepted as an array: the type name, then the fields in
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "events/verdict.h"
#include "inventory/records.h"
#include "state/state.h"
#include "usage.h"
#include "util/json.h"
#include "velko/version.h"

namespace velko::core::transport {

// The agent's version text and build number, as the hello reports them.
inline constexpr std::string_view kAgentVersion = velko::kVersion;
inline constexpr uint64_t kAgentBuild = velko::kBuild;

// ---- Agent to backend ----

// An alert as the backend receives it: no detector, no confidence, the time
// in Unix seconds.
struct AlertWire {
  std::string id;  // canonical UUID text
  int64_t ts = 0;
  std::string severity;  // "info" .. "critical"
  std::string rule_id;
  std::string title;
  std::string action;  // "none" .. "repaired"
  events::Subject subject;
  util::Json details;  // null: left out
  std::vector<std::string> mitre;  // empty: left out

  bool operator==(const AlertWire&) const = default;
};

// One control state as the heartbeat reports it.
struct ControlWire {
  std::string control;
  std::string value;
  bool compliant = false;
  int64_t since = 0;  // Unix seconds

  bool operator==(const ControlWire&) const = default;
};

struct SoftwareWire {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::optional<std::string> min_os;
  std::string path;

  bool operator==(const SoftwareWire&) const = default;
};

struct ExtensionWire {
  std::string browser;
  std::string ext_id;
  std::string name;
  std::optional<std::string> version;
  bool reads_all_sites = false;
  uint64_t permission_count = 0;  // of the permissions list only

  bool operator==(const ExtensionWire&) const = default;
};

struct StartupWire {
  std::string kind;
  std::string scope;
  std::optional<std::string> label;
  std::optional<std::string> program;
  std::string path;
  bool run_at_load = false;
  bool unusual_location = false;

  bool operator==(const StartupWire&) const = default;
};

// The variants of `ClientMsg`, in declaration order, with their "type".
struct HelloMsg {  // "hello"
  std::string device_id;
  std::string version{kAgentVersion};
  uint64_t build = kAgentBuild;
  uint64_t content_version = 0;
  bool operator==(const HelloMsg&) const = default;
};
struct HeartbeatMsg {  // "heartbeat"
  std::vector<ControlWire> controls;
  uint64_t content_version = 0;
  bool operator==(const HeartbeatMsg&) const = default;
};
struct AlertMsg {  // "alert"
  AlertWire alert;
  bool operator==(const AlertMsg&) const = default;
};
struct SoftwareMsg {  // "software"
  int64_t scanned_at = 0;  // Unix seconds
  std::vector<SoftwareWire> items;
  bool operator==(const SoftwareMsg&) const = default;
};
struct ExtensionsMsg {  // "extensions"
  std::vector<ExtensionWire> items;
  bool operator==(const ExtensionsMsg&) const = default;
};
struct StartupMsg {  // "startup"
  std::vector<StartupWire> items;
  bool operator==(const StartupMsg&) const = default;
};
struct AckMsg {  // "ack"
  std::string cmd_id;
  bool operator==(const AckMsg&) const = default;
};
struct UsageMsg {  // "usage"
  std::vector<UsageWire> items;
  bool operator==(const UsageMsg&) const = default;
};

using ClientMsg =
    std::variant<HelloMsg, HeartbeatMsg, AlertMsg, SoftwareMsg, ExtensionsMsg, StartupMsg, AckMsg, UsageMsg>;

// The wire name of a message ("hello", "heartbeat", ...).
std::string_view client_msg_type(const ClientMsg& msg);
// The compact JSON text of a message. Cannot fail: every field has a JSON
// form (texts with invalid UTF-8 get U+FFFD, non-finite numbers in details
// are null).
std::string write_client_msg(const ClientMsg& msg);

// Conversions from the agent's own records.
AlertWire alert_wire(const events::Alert& alert);
ControlWire control_wire(const state::ControlState& control);
SoftwareWire software_wire(const inventory::SoftwareItem& item);
ExtensionWire extension_wire(const inventory::BrowserExtension& ext);
StartupWire startup_wire(const inventory::StartupItem& item);

// ---- Backend to agent ----

// One vulnerability finding for one installed application.
struct VulnWire {
  std::string bundle_id;
  std::string cve_id;
  std::optional<std::string> severity;
  bool kev = false;
  std::optional<std::string> fixed_in;

  bool operator==(const VulnWire&) const = default;
};

inventory::VulnFinding vuln_finding(const VulnWire& v);

// The variants of `ServerMsg`, in declaration order, with their "type".
struct HeartbeatAck {  // "heartbeat_ack"
  int64_t ts = 0;
  bool operator==(const HeartbeatAck&) const = default;
};
struct AlertAck {  // "alert_ack"
  std::string id;  // as sent; the session checks that it is a UUID
  bool operator==(const AlertAck&) const = default;
};
struct Command {  // "command"
  std::string cmd_id;
  std::string command;
  util::Json args;  // whatever the backend sent; null when missing
  bool operator==(const Command&) const = default;
};
struct Vulnerabilities {  // "vulnerabilities"
  std::vector<VulnWire> items;
  bool operator==(const Vulnerabilities&) const = default;
};

using ServerMsg = std::variant<HeartbeatAck, AlertAck, Command, Vulnerabilities>;

// Longest frame text the reader takes; longer frames are refused unread.
// Room for a vulnerability list of tens of thousands of findings, the
// largest message the backend sends, while one frame stays a bounded cost.
inline constexpr size_t kMaxServerFrame = 16 * 1024 * 1024;

// Reads the text of one frame. Errors are Json errors naming the shape that
// was expected; nothing is partially read.
Result<ServerMsg> read_server_msg(std::string_view text);

}  // namespace velko::core::transport
