// One event's road: real-time switch, execution-argument cache, self
// identity, detectors in their fixed order, code-signing assessment, repeat
// gate, publication, response and recording.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <variant>

#include "agent/agent.h"
#include "detect/control.h"
#include "detect/credential.h"
#include "detect/persistence.h"
#include "detect/pipeline.h"
#include "detect/repeat_gate.h"
#include "respond/responder.h"
#include "util/text.h"

namespace velko::core::agent {

namespace {

using events::Detector;
using events::Severity;

// "rejected:revoked" and what may follow it.
constexpr std::string_view kRevokedPrefix = "rejected:revoked";

// Code-signing flags: bit 0 valid, bit 1 ad hoc.
constexpr uint32_t kCsValid = events::kCsValid;
constexpr uint32_t kCsAdhoc = events::kCsAdhoc;

const events::ProcessInfo* process_of(const events::Event& e) {
  if (const auto* x = std::get_if<events::ProcessExec>(&e)) return &x->target;
  if (const auto* f = std::get_if<events::FileEvent>(&e)) return &f->actor;
  return nullptr;
}

// A process worth a code assessment: not a platform binary, signed validly
// (or flags unknown) and not ad hoc, with a team identifier.
bool assessable(const events::ProcessInfo& p) {
  if (p.platform_binary || !p.team_id) return false;
  return p.cs_flags == 0 || ((p.cs_flags & kCsValid) != 0 && (p.cs_flags & kCsAdhoc) == 0);
}

Severity raised(Severity s) {
  switch (s) {
    case Severity::Info:
      return Severity::Low;
    case Severity::Low:
      return Severity::Medium;
    case Severity::Medium:
      return Severity::High;
    case Severity::High:
    case Severity::Critical:
      return Severity::Critical;
  }
  return Severity::Critical;
}

// The path a file event's content scan looks at, if any.
std::optional<std::string> scan_path_of(const events::FileEvent& f) {
  switch (f.kind) {
    case events::EventKind::FileCreate:
    case events::EventKind::FileWrite:
      return f.path;
    case events::EventKind::FileRename:
      return f.dest_path ? *f.dest_path : f.path;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool AlertGroup::holds_key(const std::string& key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.repeat_key == key; });
}

Result<std::vector<events::Alert>> Agent::handle_event(const events::Event& event, const util::DateTime& now) {
  AlertGroup group;
  group.collect = true;
  handle_event_into(event, now, group);
  commit_alerts(group);
  if (group.stored.empty() && !group.errors.empty()) return group.errors.front();
  return std::move(group.stored);
}

void Agent::handle_event_into(const events::Event& original, const util::DateTime& now, AlertGroup& group) {
  // 1. Real-time switch (the policy only; the host's flag is not consulted).
  if (!policy_->realtime_protection) return;

  // 2. Execution-argument cache.
  std::optional<events::Event> borrowed;
  if (const auto* exec = std::get_if<events::ProcessExec>(&original)) {
    const auto& t = exec->target;
    const size_t n = std::min(t.args.size(), kExecCacheMaxArgs);
    ExecEntry entry{t.start_time, std::vector<std::string>(t.args.begin(), t.args.begin() + n)};
    std::lock_guard lock(exec_mu_);
    if (exec_cache_.size() >= kExecCacheCapacity) exec_cache_.clear();
    exec_cache_.insert_or_assign(t.pid, std::move(entry));
  } else if (const auto* file = std::get_if<events::FileEvent>(&original)) {
    if (file->kind == events::EventKind::FileOpen && file->actor.args.empty()) {
      std::optional<std::vector<std::string>> args;
      {
        std::lock_guard lock(exec_mu_);
        auto it = exec_cache_.find(file->actor.pid);
        if (it != exec_cache_.end()) {
          const auto& cached = it->second.start_time;
          const auto& actual = file->actor.start_time;
          if (!actual || (cached && *cached == *actual)) args = it->second.args;
        }
      }
      if (args) {
        events::FileEvent copy = *file;
        copy.actor.args = std::move(*args);
        borrowed.emplace(std::move(copy));
      }
    }
  }
  const events::Event& event = borrowed ? *borrowed : original;

  // 3. Self identity.
  if (self_identity_.observe_event(event, now)) return;

  // 4. Content snapshot: this event keeps this bundle whatever a reload does.
  const std::shared_ptr<const content::Bundle> bundle = content();

  // 5. Detectors, in their fixed order. A file event whose actor could not
  // be described gets the content scan only: the Sigma rules, the
  // persistence, credential and ransomware detectors judge the actor, and an
  // empty one would read as a process of no path.
  const auto* file_event = std::get_if<events::FileEvent>(&event);
  const bool judge_actor = file_event == nullptr || file_event->actor_known();
  std::vector<events::Verdict> verdicts;
  if (judge_actor) {
    if (bundle->rules) verdicts = bundle->rules->evaluate(event, now);
    if (auto v = detect::persistence::evaluate(event, now)) verdicts.push_back(std::move(*v));
    if (auto v = detect::credential::evaluate(event, now)) verdicts.push_back(std::move(*v));
  }
  if (const auto* control = std::get_if<events::ControlChanged>(&event)) {
    std::optional<bool> was_compliant;
    {
      std::lock_guard lock(control_mu_);
      ProtectionState next{control->name, control->value, control->enabled, control->ts.unix_seconds()};
      auto it = control_map_.find(control->name);
      if (it != control_map_.end()) {
        was_compliant = it->second.compliant;
        it->second = std::move(next);
      } else {
        control_map_.emplace(control->name, std::move(next));
      }
    }
    // Only a turn from on to off is a regression.
    if (was_compliant.value_or(false) && !control->enabled) {
      if (auto v = detect::control::evaluate(*control, now)) verdicts.push_back(std::move(*v));
    }
  }
  if (const auto* file = std::get_if<events::FileEvent>(&event)) {
    if (judge_actor) {
      if (auto v = ransomware_.observe(*file, now)) verdicts.push_back(std::move(*v));
    }
    if (auto path = scan_path_of(*file)) {
      detect::Pipeline pipeline(*policy_, bundle->sigs.get(), bundle->yara.get(), *state_);
      pipeline.skip_own(&own_files_);
      auto outcome = pipeline.scan(*path, now);
      if (!outcome.ok()) {
        spdlog::debug("content scan skipped error={} path={}", outcome.error().text(), util::utf8_lossy(*path));
      } else if (auto* d = std::get_if<detect::ScanOutcome::Detected>(&outcome.value().value)) {
        verdicts.push_back(std::move(d->verdict));
      }
    }
  }

  if (verdicts.empty()) return;

  // 6. Code-signing assessment of the acting executable.
  const events::ProcessInfo* process = process_of(event);
  if (process && assessable(*process)) {
    std::optional<std::string> assessment;
    if (auto cached = signing_cache_.get(process->path)) {
      const int64_t age = now.unix_seconds() - cached->stored_at.unix_seconds();
      if (age < kSigningCacheMaxAgeSeconds) assessment = std::move(cached->assessment);
    }
    if (!assessment) {
      assessment = platform_->assess_signature(process->path);
      if (assessment) signing_cache_.put(process->path, SigningEntry{*assessment, now});
    }
    if (assessment) {
      const bool revoked = assessment->size() >= kRevokedPrefix.size() && assessment->starts_with(kRevokedPrefix);
      for (auto& v : verdicts) {
        if (v.details.is_object()) v.details["signing_assessment"] = *assessment;
        if (revoked) {
          if (v.detector == Detector::Correlator && v.details.is_object()) v.details["auto_kill"] = true;
          v.severity = raised(v.severity);
          v.confidence = events::confidence_for(v.severity);
        }
      }
    }
  }

  // 7. Per verdict: repeat gate, publication, response; recording in
  // commit_alerts.
  respond::Responder responder(*policy_, *platform_, *state_, options_.quarantine_dir);
  const bool is_control = std::holds_alternative<events::ControlChanged>(event);
  const uint64_t event_no = group.next_event();
  for (auto& verdict : verdicts) {
    std::optional<std::string> key;
    // Verdicts the responder will act on are never held back, and control
    // regressions always get through.
    const bool acts = responder.planned_action(verdict) != events::Action::None;
    if (!is_control && !acts && process) {
      key = detect::repeat::key(verdict.rule_id, *process);
      // An alert under the same key that is not stored yet must be
      // remembered first: it decides whether this one is a repeat.
      if (group.holds_key(*key)) commit_alerts(group);
      if (repeat_gate_.is_repeat(*key, now)) continue;
    }
    bus_.publish_verdict(verdict);
    AlertGroup::Item item{responder.act(std::move(verdict), now), now, event_no, std::move(key), {}, nullptr};
    // A Sigma verdict took its rule's cooldown when it matched; an alert that
    // is not stored gives it back, so the same detection raises again.
    if (item.alert.verdict.detector == Detector::Sigma && bundle->rules) {
      item.cooldown_key = bundle->rules->cooldown_key(item.alert.verdict.rule_id, event);
      item.bundle = bundle;
    }
    group.items_.push_back(std::move(item));
    if (group.size() >= kMaxAlertGroup) commit_alerts(group);
  }
}

void Agent::commit_alerts(AlertGroup& group) {
  if (group.empty()) return;
  std::vector<AlertGroup::Item> items = std::move(group.items_);
  group.items_.clear();

  std::vector<const events::Alert*> all;
  all.reserve(items.size());
  for (const auto& i : items) all.push_back(&i.alert);
  std::vector<std::optional<Error>> failed(items.size());
  if (!state_->insert_alerts(all).ok()) {
    // One row may sink the group (a repeated id): each alert on its own.
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto st = state_->insert_alert(items[i].alert); !st.ok()) failed[i] = st.error();
    }
  }

  respond::Responder responder(*policy_, *platform_, *state_, options_.quarantine_dir);
  bool any_stored = false;
  for (const auto& f : failed) any_stored = any_stored || !f;
  if (any_stored) responder.recorded();
  // Per event of the group, in order: whether one of its alerts was stored,
  // and its first error.
  struct EventOutcome {
    uint64_t event;
    bool stored = false;
    std::optional<Error> first_error;
  };
  std::vector<EventOutcome> outcomes;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (outcomes.empty() || outcomes.back().event != item.event) {
      outcomes.push_back(EventOutcome{item.event, false, std::nullopt});
    }
    EventOutcome& outcome = outcomes.back();
    if (failed[i]) {
      spdlog::warn("alert not recorded error={}", failed[i]->text());
      note_alert_write_failure(*failed[i]);
      if (item.bundle && item.bundle->rules && !item.cooldown_key.empty()) {
        item.bundle->rules->release(item.cooldown_key, item.alert.verdict.ts);
      }
      if (!outcome.first_error) outcome.first_error = *failed[i];
      continue;
    }
    outcome.stored = true;
    responder.announce(item.alert);
    if (item.repeat_key) {
      if (auto summary = repeat_gate_.remember(*item.repeat_key, item.alert, item.now)) {
        if (auto st = state_->enqueue_alert(*summary); !st.ok()) {
          spdlog::warn("repeat count not queued error={}", st.error().text());
        }
      }
    }
    bus_.publish_alert(item.alert);
    if (group.collect) group.stored.push_back(std::move(item.alert));
  }
  for (auto& o : outcomes) {
    if (!o.stored && o.first_error) group.errors.push_back(std::move(*o.first_error));
  }
}

uint64_t Agent::note_alert_write_failure(const Error& error) {
  const uint64_t failed = alert_write_failures_.fetch_add(1, std::memory_order_relaxed) + 1;
  spdlog::error("alert write failed error={} failed_writes={}", error.text(), failed);
  return failed;
}

void Agent::flush_repeats(const util::DateTime& now) {
  for (const auto& summary : repeat_gate_.due(now)) {
    if (auto st = state_->enqueue_alert(summary); !st.ok()) {
      spdlog::warn("repeat count not queued error={}", st.error().text());
    }
  }
}

}  // namespace velko::core::agent
