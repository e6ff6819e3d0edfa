// The CIS posture engine: audits every manifest rule into a control
// ("cis." + rule id: "pass", "fail" or "unknown"), applies a security profile
// (hardening with the profile's rules, or for "essential" reverting the
// previous profile's rules to their recorded baselines), repairs drift of the
// active profile, and captures each rule's baseline before anything changes.
// The active profile is the control "cis.profile".
//
// An engine is built for one operation and dropped after it, so every
// operation sees the manifest as it is on disk. Operations that change the
// machine must be serialised by the caller; audits may run beside them.
// Every operation that records something takes `now` from the caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "policy.h"
#include "posture/cis_store.h"
#include "posture/manifest.h"
#include "posture/script_runner.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::posture {

enum class Compliance { Pass, Fail, Unknown };

// "pass", "fail", "unknown".
std::string_view compliance_text(Compliance c);

struct RuleResult {
  std::string id;
  std::string title;
  Compliance compliance = Compliance::Unknown;
  bool operator==(const RuleResult&) const = default;
};

struct AuditReport {
  std::vector<RuleResult> results;  // one per manifest rule, manifest order
  size_t passing = 0;
  size_t total = 0;
  bool operator==(const AuditReport&) const = default;
};

inline constexpr std::chrono::seconds kScriptTimeLimit{300};
// Scans of one audit that run at the same time.
inline constexpr size_t kMaxAuditWorkers = 8;
inline constexpr std::string_view kControlPrefix = "cis.";
inline constexpr std::string_view kProfileControl = "cis.profile";

class CisEngine {
 public:
  CisEngine(Manifest manifest, std::string scripts_dir, std::shared_ptr<CisStore> store,
            std::shared_ptr<ScriptRunner> runner, std::chrono::nanoseconds time_limit = kScriptTimeLimit);

  // Loads the manifest (its errors are returned) and builds the engine over
  // the daemon's state store.
  static Result<CisEngine> open(const std::string& manifest_path, std::string scripts_dir,
                                std::shared_ptr<state::State> state, std::shared_ptr<ScriptRunner> runner,
                                std::chrono::nanoseconds time_limit = kScriptTimeLimit);
  // The same over any `CisStore`.
  static Result<CisEngine> open(const std::string& manifest_path, std::string scripts_dir,
                                std::shared_ptr<CisStore> store, std::shared_ptr<ScriptRunner> runner,
                                std::chrono::nanoseconds time_limit = kScriptTimeLimit);

  const Manifest& manifest() const { return manifest_; }

  // The script of a rule inside the scripts directory. Errors: Content
  // "unsafe script name: <name>" for a name with "/", ".." or a NUL byte.
  Result<std::string> script_path(const Rule& rule) const;

  // Scans every rule (at most kMaxAuditWorkers at once), records one control
  // per rule, removes "cis." controls of rules no longer listed (keeping
  // "cis.profile"). Errors: the store's, when recording a control fails.
  Result<AuditReport> audit(const util::DateTime& now);

  // The profile named exactly by the control "cis.profile"; nothing when it
  // is absent, unreadable or names no profile.
  std::optional<SecurityProfile> current_profile();

  // Captures missing baselines, then applies `profile` (Balanced, Fortress:
  // "apply" of its rules; Essential: "revert" of the previous profile's rules
  // that have a baseline), records "cis.profile" and returns a fresh audit.
  // A store error while capturing ends it before any script changes the
  // machine.
  Result<AuditReport> apply_profile(SecurityProfile profile, const util::DateTime& now);
  // Applies the rules of `ids` that `profile` lists (none for Essential);
  // audits when any ran; returns the ids applied.
  Result<std::vector<std::string>> apply_rules(SecurityProfile profile, const std::vector<std::string>& ids,
                                               const util::DateTime& now);
  // Audits, re-applies the failing rules that `profile` lists (none for
  // Essential), audits again when any ran; returns the ids re-applied.
  Result<std::vector<std::string>> repair_drift(SecurityProfile profile, const util::DateTime& now);

  // Runs the rule's "baseline" mode and stores the value it prints; false
  // when the script is refused or prints none.
  Result<bool> capture_one(const Rule& rule, const util::DateTime& now);
  // `capture_one` for every rule; returns how many were stored.
  Result<size_t> capture_baseline(const util::DateTime& now);
  // Captures the rules without a baseline, unless a hardening profile is
  // active; returns how many were stored.
  Result<size_t> capture_missing_baselines(const util::DateTime& now);
  Result<std::optional<std::string>> get_baseline(std::string_view rule_id);

 private:
  Compliance scan(const Rule& rule);
  // The first manifest rule with this id.
  const Rule* find_rule(std::string_view id) const;

  Manifest manifest_;
  std::string scripts_dir_;
  std::shared_ptr<CisStore> store_;
  std::shared_ptr<ScriptRunner> runner_;
  std::chrono::nanoseconds time_limit_;
};

}  // namespace velko::core::posture
