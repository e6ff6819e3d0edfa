// Control-socket requests: one JSON object per line, tagged by "cmd".
//
// Written form (clients): compact, "cmd" first, then every field of the
// command in declaration order, an absent optional as null, defaulted fields
// always written. Read form (daemon): keys in any order, unknown keys
// skipped, a key given twice refused, optional keys absent or null read as
// none, defaulted keys absent read as their default but null refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "state/ai_action.h"

namespace velko::core::ipc {

namespace req {
struct Ping {};
struct Status {};
struct Alerts { std::optional<uint32_t> limit; };
struct Scan { std::string profile; };
struct ScanStart { std::string profile; };
struct ScanProgress {};
struct FirstLook {};
struct QuarantineList {};
struct QuarantineRestore { std::string id; };
struct QuarantineDelete { std::string id; };
struct Update {};
struct Unenroll {};
struct Unisolate {};
struct CisStatus {};
struct CisAudit {};
struct CisApply { std::string profile; };
struct AiInventory {};
struct Software { bool refresh = false; };
struct Vulnerabilities {};
struct Extensions { bool refresh = false; };
struct Startup { bool refresh = false; };
struct AgentAction { state::AiAction action; };
struct AiActivity { std::optional<uint32_t> limit; };
struct Enroll {
  std::string token;
  std::optional<std::string> owner;
};
struct AppEvent {
  std::string name;
  std::string item;
  std::string outcome;
  std::string reason;
  int64_t value = 0;
};
}  // namespace req

// The 25 commands, in declaration order.
using Request = std::variant<req::Ping, req::Status, req::Alerts, req::Scan, req::ScanStart, req::ScanProgress,
                             req::FirstLook, req::QuarantineList, req::QuarantineRestore, req::QuarantineDelete,
                             req::Update, req::Unenroll, req::Unisolate, req::CisStatus, req::CisAudit,
                             req::CisApply, req::AiInventory, req::Software, req::Vulnerabilities, req::Extensions,
                             req::Startup, req::AgentAction, req::AiActivity, req::Enroll, req::AppEvent>;

// The "cmd" name of a request ("quarantine_list").
std::string_view command_name(const Request& r);

// Compact JSON text without the line feed.
std::string serialize(const Request& r);
// One request line (trailing whitespace allowed). The error's text is what
// follows "bad request: " in the reply.
Result<Request> parse_request(std::string_view line);

bool operator==(const Request& a, const Request& b);

}  // namespace velko::core::ipc
