// Control-socket replies: the envelope {ok, data, error} and its untagged
// payload `ResponseData`.
//
// Writing (daemon): compact JSON, keys in declaration order; "data" only
// with a payload, "error" only with a text; `{"ok":false}` when the payload
// cannot be written. Reading (clients): the payload's kind is told by its
// shape, trying the eighteen kinds in declaration order and keeping the
// first that fits; an empty array is always `Alerts`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "events/verdict.h"
#include "inventory/ai_records.h"
#include "inventory/records.h"
#include "respond/entry.h"
#include "state/ai_action.h"
#include "status_records.h"

namespace velko::core::ipc {

namespace data {
struct Pong { bool pong = true; };
struct Unisolate { bool isolated = false; };
struct Unenroll { bool notified = false; };
struct Update {
  bool installed = false;
  std::string version;
};
struct ScanProgress {
  bool running = false;
  std::optional<std::string> profile;
  uint64_t scanned = 0;
  uint64_t detections = 0;
  uint64_t unreadable = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
};
struct Scan {
  uint64_t scanned = 0;
  uint64_t detections = 0;
};
struct Cis {
  uint64_t passing = 0;
  uint64_t total = 0;
};
struct Done { bool done = true; };

using Alerts = std::vector<events::Alert>;
using Quarantine = std::vector<respond::Entry>;
using Software = std::vector<inventory::SoftwareItem>;
using Vulnerabilities = std::vector<inventory::VulnFinding>;
using Extensions = std::vector<inventory::BrowserExtension>;
using Startup = std::vector<inventory::StartupItem>;
using AiActivity = std::vector<state::AiAction>;
}  // namespace data

// The list payloads are wrapped so that each kind is its own type.
template <typename T, int Tag>
struct ListOf {
  T items;
};

using ResponseData =
    std::variant<data::Pong, AgentStatus, FirstLook, data::Unisolate, data::Unenroll, data::Update,
                 ListOf<data::Alerts, 6>, data::ScanProgress, data::Scan, ListOf<data::Quarantine, 9>, data::Cis,
                 inventory::AiInventory, ListOf<data::Software, 12>, ListOf<data::Vulnerabilities, 13>,
                 ListOf<data::Extensions, 14>, ListOf<data::Startup, 15>, ListOf<data::AiActivity, 16>, data::Done>;

using AlertsData = ListOf<data::Alerts, 6>;
using QuarantineData = ListOf<data::Quarantine, 9>;
using SoftwareData = ListOf<data::Software, 12>;
using VulnerabilitiesData = ListOf<data::Vulnerabilities, 13>;
using ExtensionsData = ListOf<data::Extensions, 14>;
using StartupData = ListOf<data::Startup, 15>;
using AiActivityData = ListOf<data::AiActivity, 16>;

struct Response {
  bool ok = false;
  std::optional<ResponseData> data;
  std::optional<std::string> error;

  static Response success(ResponseData d) { return Response{true, std::move(d), std::nullopt}; }
  static Response failure(std::string error) { return Response{false, std::nullopt, std::move(error)}; }
  static Response err(std::string error) { return failure(std::move(error)); }
};

inline constexpr std::string_view kNoVariantError = "data did not match any variant of untagged enum ResponseData";

// The payload's compact JSON; fails only for an alert time that RFC 3339
// cannot hold.
Result<std::string> write_data(const ResponseData& d);
// The same keys, indented by two spaces.
Result<std::string> write_data_pretty(const ResponseData& d);
// The reply line's JSON without the line feed; `{"ok":false}` when the
// payload cannot be written.
std::string write_response(const Response& r);

// Tells the kind of a payload value (not null) by its shape.
Result<ResponseData> deserialize_data(const util::Json& v);
// One reply line (trailing whitespace allowed).
Result<Response> parse_response_line(std::string_view line);

}  // namespace velko::core::ipc
