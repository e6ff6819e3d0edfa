/*
 * Runs the manifest's rule scripts to measure and change the machine's settings, and keeps the
 * outcome in the store. Scans run on several threads, but their results are written to the store
 * by the calling thread once they have all finished. Changing operations end with an audit when
 * they ran a script, or always in the case of a profile change, so the stored controls follow the
 * machine. The stored profile name links the operations: it decides whether baselines may still be
 * captured and which rules a return to Essential reverts.
 */
#include "posture/cis_engine.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "posture/cis_log.h"
#include "posture/state_cis_store.h"
#include "util/text.h"

namespace velko::core::posture {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A baseline of nothing but white space counts as missing, so it is captured again and is not used
// for a revert.
bool present(const std::optional<std::string>& baseline) {
  return baseline && !util::trim_white_space(*baseline).empty();
}

std::string control_name(std::string_view rule_id) {
  std::string name(kControlPrefix);
  name += rule_id;
  return name;
}

// Tells a script which profile it runs for, for example VELKO_PROFILE=fortress.
EnvPairs profile_env(SecurityProfile profile) {
  return {{"VELKO_PROFILE", std::string(profile_lower_name(profile))}};
}

}  // namespace

// These texts are stored as control values by audit(), so changing one makes existing controls
// look changed.
std::string_view compliance_text(Compliance c) {
  switch (c) {
    case Compliance::Pass: return "pass";
    case Compliance::Fail: return "fail";
    case Compliance::Unknown: return "unknown";
  }
  return "unknown";
}

CisEngine::CisEngine(Manifest manifest, std::string scripts_dir, std::shared_ptr<CisStore> store,
                     std::shared_ptr<ScriptRunner> runner, std::chrono::nanoseconds time_limit)
    : manifest_(std::move(manifest)),
      scripts_dir_(std::move(scripts_dir)),
      store_(std::move(store)),
      runner_(std::move(runner)),
      time_limit_(time_limit) {}

Result<CisEngine> CisEngine::open(const std::string& manifest_path, std::string scripts_dir,
                                  std::shared_ptr<CisStore> store, std::shared_ptr<ScriptRunner> runner,
                                  std::chrono::nanoseconds time_limit) {
  VELKO_ASSIGN_OR_RETURN(auto manifest, Manifest::load(manifest_path));
  return CisEngine(std::move(manifest), std::move(scripts_dir), std::move(store), std::move(runner), time_limit);
}

// Wraps the state in a StateCisStore; the type of that pointer then selects the CisStore overload,
// which loads the manifest.
Result<CisEngine> CisEngine::open(const std::string& manifest_path, std::string scripts_dir,
                                  std::shared_ptr<state::State> state, std::shared_ptr<ScriptRunner> runner,
                                  std::chrono::nanoseconds time_limit) {
  return open(manifest_path, std::move(scripts_dir), std::make_shared<StateCisStore>(std::move(state)),
              std::move(runner), time_limit);
}

Result<std::string> CisEngine::script_path(const Rule& rule) const {
  const std::string& name = rule.script;
  // A name must stay a file of the scripts directory; a NUL byte would make
  // the program see a different (shorter) name than the one checked here.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Error::content("unsafe script name: " + name);
  std::string path = scripts_dir_;
  // "/x" and "/x/" both give "/x/name".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

const Rule* CisEngine::find_rule(std::string_view id) const {
  for (const auto& r : manifest_.rules)
    if (r.id == id) return &r;
  return nullptr;
}

// Unknown covers a refused script name and any exit code other than the two known ones, so a
// script that could not judge is not taken for a failing rule.
Compliance CisEngine::scan(const Rule& rule) {
  auto path = script_path(rule);
  if (!path.ok()) return Compliance::Unknown;
  ScriptOutcome out = runner_->run(*path, "scan", std::nullopt, time_limit_);
  if (out.code == kCompliant) return Compliance::Pass;
  if (out.code == kNotCompliant) return Compliance::Fail;
  return Compliance::Unknown;
}

Result<AuditReport> CisEngine::audit(const util::DateTime& now) {
  const size_t n = manifest_.rules.size();
  // Each slot is written by exactly one worker and read after every worker
  // has been joined.
  std::vector<Compliance> slots(n, Compliance::Unknown);
  // The shared counter hands out each index once, so a worker with quick scans takes more rules
  // and a slow script holds up only its own worker.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      slots[i] = scan(manifest_.rules[i]);
    }
  };
  // With 3 rules 3 workers start, with 100 rules 8. With none, one starts and finds nothing to do.
  const size_t wanted = std::min(std::max<size_t>(n, 1), kMaxAuditWorkers);
  std::vector<std::thread> workers;
  workers.reserve(wanted);
  for (size_t w = 0; w < wanted; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      detail::log_event(spdlog::level::warn, "cis audit worker not started", {{"error", e.what()}});
      // Workers already running take over the remaining rules, so a failed start costs speed, not
      // results. Letting the exception out would destroy joinable threads, which ends the process.
      break;
    }
  }
  // Without any worker the calling thread scans alone; otherwise this only
  // finds the counter exhausted.
  if (workers.empty()) work();
  for (auto& t : workers) t.join();

  AuditReport report;
  report.total = n;
  std::vector<std::string> keep;
  keep.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const Rule& rule = manifest_.rules[i];
    const Compliance c = slots[i];
    std::string name = control_name(rule.id);
    // Unknown is recorded as not compliant. A store error returns here, with the controls of
    // earlier rules already recorded and nothing pruned.
    VELKO_TRY(store_->observe_control(name, compliance_text(c), c == Compliance::Pass, now));
    if (c == Compliance::Pass) ++report.passing;
    report.results.push_back(RuleResult{rule.id, rule.title, c});
    keep.push_back(std::move(name));
  }
  // The profile control shares the "cis." prefix, so without this entry pruning would delete it
  // and the active profile would be forgotten.
  keep.emplace_back(kProfileControl);
  auto pruned = store_->prune_controls(kControlPrefix, keep);
  // Leftover controls do not make the fresh results wrong, so the report is still returned.
  if (!pruned.ok())
    detail::log_event(spdlog::level::warn, "cis controls not pruned", {{"error", pruned.error().text()}});
  return report;
}

std::optional<SecurityProfile> CisEngine::current_profile() {
  auto value = store_->control_value(kProfileControl);
  if (!value.ok() || !*value) return std::nullopt;
  return parse_profile(**value);
}

Result<std::optional<std::string>> CisEngine::get_baseline(std::string_view rule_id) {
  return store_->cis_baseline(rule_id);
}

// False means there was nothing to store and the caller can go on to the next rule; an error means
// the store itself failed.
Result<bool> CisEngine::capture_one(const Rule& rule, const util::DateTime& now) {
  auto path = script_path(rule);
  if (!path.ok()) return false;
  ScriptOutcome out = runner_->run(*path, "baseline", std::nullopt, time_limit_);
  auto value = baseline_value(out.output);
  if (!value) {
    std::string cut = truncate(out.output);
    detail::log_event(spdlog::level::debug, "no baseline captured", {{"rule", rule.id}, {"out", cut}});
    return false;
  }
  VELKO_TRY(store_->put_cis_baseline(rule.id, *value, now));
  return true;
}

Result<size_t> CisEngine::capture_baseline(const util::DateTime& now) {
  size_t stored = 0;
  for (const auto& rule : manifest_.rules) {
    VELKO_ASSIGN_OR_RETURN(bool ok, capture_one(rule, now));
    if (ok) ++stored;
  }
  return stored;
}

Result<size_t> CisEngine::capture_missing_baselines(const util::DateTime& now) {
  auto active = current_profile();
  // Under a hardening profile a script would report the hardened setting, and a later revert would
  // restore that instead of the original. With no readable profile, neither comparison holds and
  // capturing goes on.
  if (active == SecurityProfile::Balanced || active == SecurityProfile::Fortress) return size_t{0};
  size_t stored = 0;
  for (const auto& rule : manifest_.rules) {
    VELKO_ASSIGN_OR_RETURN(auto existing, get_baseline(rule.id));
    if (present(existing)) continue;
    VELKO_ASSIGN_OR_RETURN(bool ok, capture_one(rule, now));
    if (ok) ++stored;
  }
  return stored;
}

Result<AuditReport> CisEngine::apply_profile(SecurityProfile profile, const util::DateTime& now) {
  // Baselines first: nothing on the machine changes unless they were taken.
  VELKO_ASSIGN_OR_RETURN(int64_t count, store_->cis_baseline_count());
  if (count == 0) {
    VELKO_TRY(capture_baseline(now));
  } else {
    VELKO_TRY(capture_missing_baselines(now));
  }

  const std::vector<std::string> target = manifest_.profile_apply(profile);
  std::vector<std::string> previous;
  // Must be read before the new name is recorded below, or the rules to revert would be those of
  // the new profile.
  auto active = current_profile();
  if (active == SecurityProfile::Balanced || active == SecurityProfile::Fortress)
    previous = manifest_.profile_apply(*active);
  const EnvPairs env = profile_env(profile);

  for (const auto& rule : manifest_.rules) {
    auto path = script_path(rule);
    if (!path.ok()) continue;
    if (profile == SecurityProfile::Essential) {
      // Rules outside the previous hardening profile are left alone. If none was active, the list
      // is empty and nothing is reverted.
      if (!contains(previous, rule.id)) continue;
      VELKO_ASSIGN_OR_RETURN(auto baseline, get_baseline(rule.id));
      if (!present(baseline)) continue;
      // The script's outcome is only passed to the log, so one failing rule does not stop the
      // rest; the closing audit shows the real state.
      log_action(rule.id, "revert", runner_->run_env(*path, "revert", baseline, time_limit_, env));
    } else {
      if (!contains(target, rule.id)) continue;
      log_action(rule.id, "apply", runner_->run_env(*path, "apply", std::nullopt, time_limit_, env));
    }
  }

  // Recorded before the closing audit, so that a later revert knows what
  // was applied even when the audit fails.
  VELKO_TRY(store_->observe_control(kProfileControl, profile_lower_name(profile), true, now));
  return audit(now);
}

Result<std::vector<std::string>> CisEngine::apply_rules(SecurityProfile profile, const std::vector<std::string>& ids,
                                                        const util::DateTime& now) {
  std::vector<std::string> applied;
  if (profile == SecurityProfile::Essential) return applied;
  const std::vector<std::string> allowed = manifest_.profile_apply(profile);
  const EnvPairs env = profile_env(profile);
  // Walking the manifest instead of `ids` gives manifest order, runs a rule once even if its id is
  // listed twice, and ignores unknown ids.
  for (const auto& rule : manifest_.rules) {
    if (!contains(ids, rule.id) || !contains(allowed, rule.id)) continue;
    auto path = script_path(rule);
    if (!path.ok()) continue;
    log_action(rule.id, "apply", runner_->run_env(*path, "apply", std::nullopt, time_limit_, env));
    // Means the script was run, not that it succeeded.
    applied.push_back(rule.id);
  }
  if (!applied.empty()) VELKO_TRY(audit(now));
  return applied;
}

Result<std::vector<std::string>> CisEngine::repair_drift(SecurityProfile profile, const util::DateTime& now) {
  std::vector<std::string> repaired;
  if (profile == SecurityProfile::Essential) return repaired;
  const std::vector<std::string> allowed = manifest_.profile_apply(profile);
  VELKO_ASSIGN_OR_RETURN(auto report, audit(now));
  if (report.results.empty() || allowed.empty()) return repaired;
  const EnvPairs env = profile_env(profile);
  for (const auto& result : report.results) {
    // Unknown rules are left alone, since only a definite failure counts as drift.
    if (result.compliance != Compliance::Fail || !contains(allowed, result.id)) continue;
    const Rule* rule = find_rule(result.id);
    if (!rule) continue;
    auto path = script_path(*rule);
    if (!path.ok()) continue;
    log_action(rule->id, "repair", runner_->run_env(*path, "apply", std::nullopt, time_limit_, env));
    repaired.push_back(rule->id);
  }
  // The first audit recorded these rules as failing, so a second one is needed to bring their
  // controls up to date.
  if (!repaired.empty()) VELKO_TRY(audit(now));
  return repaired;
}

}  // namespace velko::core::posture
