// Isolation kept in force across restarts and failures, the quarantine store
// and the inventories, reached through the agent.
#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "agent/internal.h"
#include "inventory/extensions.h"
#include "inventory/software.h"
#include "inventory/startup.h"
#include "respond/quarantine.h"

namespace velko::core::agent {

namespace {

namespace iso = respond::isolation;

constexpr std::string_view kIsolationKey = "isolation";
constexpr std::string_view kIsolated = "isolated";
constexpr std::string_view kNormal = "normal";
constexpr std::string_view kIsolatedControl = "host.isolated";
// The value of the isolation control while the stored state says isolated
// but the packet filter could not be configured.
constexpr std::string_view kIsolationFailed = "failed";

// Only the exact stored text "isolated" counts. An absent key, a failed read or other text gives
// false, so the callers then treat the host as not isolated.
bool stored_isolated(state::State& state) {
  auto v = state.config_get(kIsolationKey);
  return v.ok() && v.value() && *v.value() == kIsolated;
}

// Maps the agent's options onto those of the isolation calls. The runner is passed as a raw
// pointer that the agent's options still own, so the result must not outlive them.
iso::Options isolation_options(const AgentOptions& o) {
  iso::Options opts;
  opts.state_dir = o.state_dir;
  opts.pfctl_path = o.pfctl;
  opts.system_rules = o.system_rules;
  opts.runner = o.runner.get();
  opts.resolver = o.resolver;
  return opts;
}

}  // namespace

bool Agent::is_isolated() { return stored_isolated(*state_); }

// Lifts isolation when `lift` is true, otherwise puts it in force. The lock is held from the
// filter change to the control record, so that reapply_isolation cannot act on a half-made change.
Status Agent::set_isolation(bool lift) {
  const iso::Options opts = isolation_options(options_);
  auto hold = isolation_lock_.hold();
  // The filter goes first: when it fails the method returns here, and the stored state, the retry
  // flag and the control keep their earlier values.
  VELKO_TRY(lift ? iso::unisolate(opts) : iso::isolate(opts));
  VELKO_TRY(state_->config_set(kIsolationKey, lift ? kNormal : kIsolated));
  // The packet filter now matches the stored state, so nothing is left to retry.
  isolation_retry_.store(false);
  (void)state_->observe_control(kIsolatedControl, lift ? "off" : "on", true, util::DateTime::now_utc());
  return {};
}

// Puts the filter back in line with a stored "isolated". It does nothing when the stored state
// says otherwise, and a failure reaches the caller only through the log, the retry flag and the
// control.
void Agent::reapply_isolation() {
  const iso::Options opts = isolation_options(options_);
  auto hold = isolation_lock_.hold();
  // Read under the lock: set_isolation writes this key under the same lock, so a lift cannot slip
  // in between this check and the isolate call and then be undone by it.
  if (!stored_isolated(*state_)) return;
  const Status applied = iso::isolate(opts);
  if (applied.ok()) {
    isolation_retry_.store(false);
    (void)state_->observe_control(kIsolatedControl, "on", true, util::DateTime::now_utc());
    return;
  }
  spdlog::error("failed to re-apply host isolation — will retry error={}", applied.error().text());
  // The stored state stays "isolated", so the next refresh_isolation sees both it and this flag
  // and comes back here.
  isolation_retry_.store(true);
  // Not reported as in force: the backend sees the failure until a retry works.
  (void)state_->observe_control(kIsolatedControl, kIsolationFailed, false, util::DateTime::now_utc());
}

// Upkeep for an isolated host, in one of two forms: a full re-apply after an earlier failure,
// otherwise only a refresh of the allow-list.
void Agent::refresh_isolation() {
  if (!stored_isolated(*state_)) return;
  if (isolation_retry_.load()) {
    // Called before this method takes the isolation lock, because reapply_isolation takes it
    // itself.
    reapply_isolation();
    return;
  }
  const iso::Options opts = isolation_options(options_);
  auto hold = isolation_lock_.hold();
  // A failed refresh is only logged. It neither sets the retry flag nor changes the control, so
  // the next call tries the allow-list again rather than the whole isolation.
  if (auto r = iso::refresh_allowed(opts); !r.ok()) {
    spdlog::warn("isolation allow-list refresh failed error={}", r.error().text());
  }
}

Result<std::vector<respond::Entry>> Agent::quarantine_list(uint32_t limit) {
  respond::Quarantine q(*platform_, *state_, options_.quarantine_dir);
  return q.list(limit);
}

Status Agent::quarantine_delete(const util::Uuid& id) {
  respond::Quarantine q(*platform_, *state_, options_.quarantine_dir);
  return q.delete_entry(id);
}

Status Agent::quarantine_restore(const util::Uuid& id) {
  respond::Quarantine q(*platform_, *state_, options_.quarantine_dir);
  return q.restore(id, util::DateTime::now_utc());
}

// Scans `dirs` and hands the result to the store as the new software list. The count is returned
// only once the store has accepted it; a store error is returned instead.
Result<uint64_t> Agent::refresh_software(const std::vector<std::string>& dirs, const util::DateTime& now) {
  const auto items = inventory::software::scan_dirs(dirs);
  VELKO_TRY(state_->replace_software(items, now));
  return static_cast<uint64_t>(items.size());
}

// Nothing means that the store refused the list, which differs from a count of 0 for a scan that
// found no software.
std::optional<uint64_t> Agent::refresh_software_default() {
  auto r = refresh_software(inventory::software::default_app_dirs(), util::DateTime::now_utc());
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::vector<std::string> Agent::inventory_homes() const { return internal::inventory_homes(options_); }

// Returns 0 both when no extension was found and when the result could not be stored, so 0 alone
// does not show that the store was updated.
uint64_t Agent::refresh_extensions_default() {
  const auto items = inventory::extensions::scan_homes(internal::inventory_homes(options_));
  if (!state_->replace_extensions(items, util::DateTime::now_utc()).ok()) return 0;
  return items.size();
}

uint64_t Agent::refresh_startup_default() {
  const auto items = inventory::startup::scan(inventory::startup::system_dirs(), internal::inventory_homes(options_));
  if (!state_->replace_startup_items(items, util::DateTime::now_utc()).ok()) return 0;
  return items.size();
}

// A failed read gives an empty list, which the caller cannot tell from an empty inventory. The
// three readers below follow the same rule.
std::vector<inventory::SoftwareItem> Agent::software() {
  auto r = state_->software();
  return r.ok() ? std::move(r).value() : std::vector<inventory::SoftwareItem>{};
}

std::vector<inventory::BrowserExtension> Agent::extensions() {
  auto r = state_->extensions();
  return r.ok() ? std::move(r).value() : std::vector<inventory::BrowserExtension>{};
}

std::vector<inventory::StartupItem> Agent::startup_items() {
  auto r = state_->startup_items();
  return r.ok() ? std::move(r).value() : std::vector<inventory::StartupItem>{};
}

std::vector<inventory::VulnFinding> Agent::vulnerabilities() {
  auto r = state_->vulnerabilities();
  return r.ok() ? std::move(r).value() : std::vector<inventory::VulnFinding>{};
}

// The receipt time is written only after the findings were stored. first_look takes the presence
// of that key as proof that a check was done, also when the findings were an empty list.
Status Agent::store_vulnerabilities(const std::vector<inventory::VulnFinding>& items) {
  VELKO_TRY(state_->replace_vulnerabilities(items));
  return state_->config_set("vulns_received_at", std::to_string(util::DateTime::now_utc().unix_seconds()));
}

void Agent::request_software_report() { software_report_->raise(); }

}  // namespace velko::core::agent
