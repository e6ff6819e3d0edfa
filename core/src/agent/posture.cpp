// The CIS posture engine through the agent, and the organisation-defined
// values. An engine is built per operation, so a changed manifest or scripts
// folder takes effect with the next one; the operations that change the
// machine (apply, repair) are serialised by `cis_lock_`.
#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "agent/odv.h"
#include "posture/cis_engine.h"
#include "posture/script_runner.h"

namespace velko::core::agent {

namespace {

// The two rules that show the login-window banner, applied again when its
// text changes.
const std::vector<std::string>& banner_rules() {
  static const std::vector<std::string> kRules = {"os_policy_banner_loginwindow_enforce",
                                                  "system_settings_loginwindow_loginwindowtext_enable"};
  return kRules;
}

// An absent profile compares unequal to both values and so counts as not hardening. A true result
// therefore also means the optional holds a value, which the callers rely on when they dereference
// it.
bool hardening(std::optional<SecurityProfile> p) {
  return p == SecurityProfile::Balanced || p == SecurityProfile::Fortress;
}

}  // namespace

// Script runner from the options wins; without one, a subprocess runner is built over
// `options_.runner`. Every caller gets a fresh engine and passes on the content error when no CIS
// paths are configured.
Result<posture::CisEngine> Agent::cis_engine() {
  if (!cis_paths_) return Error::content("CIS content not configured");
  std::shared_ptr<posture::ScriptRunner> scripts = options_.scripts;
  if (!scripts) scripts = std::make_shared<posture::SubprocessRunner>(options_.runner);
  return posture::CisEngine::open(cis_paths_->manifest, cis_paths_->scripts, state_, std::move(scripts),
                                  posture::kScriptTimeLimit);
}

// Derived from the stored controls on each call, not from a member. A failed read gives the same
// empty result as a profile that was never recorded, so callers then treat the machine as not
// hardened.
std::optional<SecurityProfile> Agent::cis_profile() {
  auto controls = state_->controls();
  if (!controls.ok()) return std::nullopt;
  for (const auto& c : controls.value()) {
    if (c.control != posture::kProfileControl) continue;
    if (c.value == "essential") return SecurityProfile::Essential;
    if (c.value == "balanced") return SecurityProfile::Balanced;
    if (c.value == "fortress") return SecurityProfile::Fortress;
    // The first profile row decides: an unrecognised text ends the search.
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::pair<uint64_t, uint64_t>> Agent::cis_summary() {
  VELKO_ASSIGN_OR_RETURN(auto controls, state_->controls());
  uint64_t passing = 0;
  uint64_t total = 0;
  for (const auto& c : controls) {
    // The profile row names the chosen profile and is no rule result, so it is left out of both
    // counts. With two compliant rule rows, one failing and the profile row, the result is (2, 3).
    if (!c.control.starts_with(posture::kControlPrefix) || c.control == posture::kProfileControl) continue;
    ++total;
    if (c.compliant) ++passing;
  }
  return std::make_pair(passing, total);
}

Result<posture::AuditReport> Agent::cis_audit() {
  VELKO_ASSIGN_OR_RETURN(auto engine, cis_engine());
  return engine.audit(util::DateTime::now_utc());
}

Result<posture::AuditReport> Agent::cis_apply(SecurityProfile profile) {
  // Taken before the engine is opened, so a caller that had to wait reads the manifest and scripts
  // as they are once the other operation has finished.
  std::lock_guard lock(cis_lock_);
  VELKO_ASSIGN_OR_RETURN(auto engine, cis_engine());
  return engine.apply_profile(profile, util::DateTime::now_utc());
}

Result<std::vector<std::string>> Agent::cis_repair(SecurityProfile profile) {
  std::lock_guard lock(cis_lock_);
  VELKO_ASSIGN_OR_RETURN(auto engine, cis_engine());
  return engine.repair_drift(profile, util::DateTime::now_utc());
}

// Without a hardening profile the pass only audits, and the report is dropped. With one,
// `cis_repair` takes `cis_lock_` itself, so the lock is not taken here.
Status Agent::cis_scheduled_pass() {
  const auto profile = cis_profile();
  if (!hardening(profile)) {
    VELKO_ASSIGN_OR_RETURN(auto engine, cis_engine());
    VELKO_ASSIGN_OR_RETURN(auto report, engine.audit(util::DateTime::now_utc()));
    (void)report;
    return {};
  }
  VELKO_ASSIGN_OR_RETURN(auto repaired, cis_repair(*profile));
  if (!repaired.empty()) spdlog::info("CIS drift repaired rules={}", repaired.size());
  return {};
}

// The value is stored first: an error from the later engine steps is returned although the new
// value is already in place.
Status Agent::set_odv(const std::string& key, const std::string& value) {
  VELKO_ASSIGN_OR_RETURN(bool cleared, store_odv(key, value, options_.state_dir + "/odv"));
  spdlog::info("org-defined value updated key={} cleared={}", key, cleared);
  // Clearing the banner text passes this test too, so the rules also run again after a removal.
  if (key != kBannerTextKey) return {};
  const auto profile = cis_profile();
  if (!hardening(profile)) return {};
  VELKO_ASSIGN_OR_RETURN(auto engine, cis_engine());
  VELKO_ASSIGN_OR_RETURN(auto ran, engine.apply_rules(*profile, banner_rules(), util::DateTime::now_utc()));
  spdlog::info("banner rules re-applied for new text rules={}", ran.size());
  return {};
}

}  // namespace velko::core::agent
