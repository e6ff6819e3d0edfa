// What the control socket asks of the agent, as one narrow interface.
//
// Dispatch talks to the agent only through this, so that it can be tested
// against a fake. `AgentAdapter` (agent_adapter.h) implements it over the
// core's `agent::Agent`.
//
// Thread-safety: every operation may be called from any thread at once.
// Operations marked blocking are called on the blocking pool only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "company.h"
#include "error.h"
#include "events/verdict.h"
#include "inventory/ai_records.h"
#include "inventory/records.h"
#include "ipc/response.h"
#include "policy.h"
#include "respond/entry.h"
#include "state/ai_action.h"
#include "status_records.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::ipc {

class AgentApi {
 public:
  virtual ~AgentApi() = default;

  virtual AgentStatus status() = 0;
  virtual Result<std::vector<events::Alert>> recent_alerts(uint32_t limit) = 0;

  // The current or last background scan; all zero and absent before any.
  virtual data::ScanProgress scan_progress() = 0;
  // Blocking: one on-demand scan of the profile's folders under `home`.
  virtual Result<data::Scan> scan_profile(const std::string& profile, const std::string& home) = 0;
  // Starts a background scan; false while one runs.
  virtual bool scan_start(const std::string& profile, const std::string& home) = 0;
  // Blocking.
  virtual FirstLook first_look() = 0;

  virtual Result<std::vector<respond::Entry>> quarantine_list(uint32_t limit) = 0;
  virtual Status quarantine_restore(const util::Uuid& id) = 0;
  virtual Status quarantine_delete(const util::Uuid& id) = 0;

  // Blocking: one self-update check; the installed version, or nothing when
  // there was nothing to install or another self-update runs.
  virtual Result<std::optional<std::string>> self_update() = 0;
  // Unenrolment with the backend: false when no credentials were stored.
  virtual boost::asio::awaitable<Result<bool>> unenroll() = 0;

  // Blocking: `lift` true lifts the host isolation.
  virtual Status set_isolation(bool lift) = 0;
  virtual bool is_isolated() = 0;

  virtual Result<data::Cis> cis_summary() = 0;
  // Blocking.
  virtual Result<data::Cis> cis_audit() = 0;
  // Blocking.
  virtual Result<data::Cis> cis_apply(SecurityProfile profile) = 0;

  // Blocking: the AI assistants and MCP servers of every home.
  virtual inventory::AiInventory ai_inventory() = 0;

  // Stored lists; an unreadable store gives an empty list.
  virtual std::vector<inventory::SoftwareItem> software() = 0;
  virtual std::vector<inventory::BrowserExtension> extensions() = 0;
  virtual std::vector<inventory::StartupItem> startup_items() = 0;
  virtual std::vector<inventory::VulnFinding> vulnerabilities() = 0;
  // Blocking: rescans and stores the list.
  virtual Status refresh_software() = 0;
  virtual void refresh_extensions() = 0;
  virtual void refresh_startup() = 0;
  // Wakes the backend session to send the software list.
  virtual void request_software_report() = 0;

  virtual Result<std::vector<events::Alert>> ingest_ai_action(const state::AiAction& action,
                                                             const util::DateTime& now) = 0;
  // A verdict with its keyword ("shell", "secret") for an attempted action
  // that deserves a second look.
  virtual std::optional<std::pair<events::Verdict, std::string>> deferred_ai_verdict(
      const state::AiAction& action, const util::DateTime& now) = 0;
  virtual bool ai_action_completed(const std::string& tool, const std::string& summary,
                                   const std::optional<std::string>& session) = 0;
  virtual bool sigma_covered(const std::string& keyword) = 0;
  virtual Result<events::Alert> emit_ai_alert(events::Verdict verdict) = 0;
  virtual Result<std::vector<state::AiAction>> recent_ai_actions(uint32_t limit) = 0;

  // Hands the token to the waiting backend task through the company gate.
  virtual boost::asio::awaitable<company::Outcome> enroll(std::string token, std::optional<std::string> owner) = 0;
  virtual bool record_usage(const std::string& name, const std::string& item, const std::string& outcome,
                            const std::string& reason, int64_t value, int64_t now) = 0;
};

}  // namespace velko::core::ipc
