// One event's road, in its stages; `handle_event_into` is their composition
// and each stage takes values (and the collaborators it uses, by name) and
// gives values:
//   1. gate     the real-time switch (the policy only; the host's flag is
//               not consulted)
//   2. lend     the execution-argument cache: an execution leaves its
//               arguments, an opening by the same process reported without
//               arguments borrows them
//   3. self     the daemon's own processes are not judged (self identity)
//   4. detect   the detectors in their fixed order, over the content the
//               event started with
//   5. assess   the code-signing assessment of the acting executable
//   6. respond  per verdict: the repeat gate, the publication of the verdict
//               and the response; the alert joins the group
//   7. commit   the group's alerts stored together, then capped, announced,
//               remembered and published (`commit_alerts`)
#include <spdlog/spdlog.h>

#include <algorithm>
#include <variant>

#include "agent/agent.h"
#include "agent/road_content.h"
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

// Stage 2: the event to judge, when it differs from `event`: an opening
// with the arguments its process was executed with. An execution is
// remembered.
std::optional<events::Event> with_exec_args(const events::Event& event, ExecArgsCache& cache) {
  if (const auto* exec = std::get_if<events::ProcessExec>(&event)) {
    cache.remember(exec->target);
    return std::nullopt;
  }
  const auto* file = std::get_if<events::FileEvent>(&event);
  if (file == nullptr || file->kind != events::EventKind::FileOpen || !file->actor.args.empty()) return std::nullopt;
  auto args = cache.args_of(file->actor);
  if (!args) return std::nullopt;
  events::FileEvent copy = *file;
  copy.actor.args = std::move(*args);
  return events::Event(std::move(copy));
}

// Stage 4: every verdict of the detectors, in their fixed order. A file
// event whose actor could not be described gets the content scan only: the
// Sigma rules, the persistence, credential and ransomware detectors judge
// the actor, and an empty one would read as a process of no path.
std::vector<events::Verdict> detect_verdicts(const events::Event& event, const util::DateTime& now,
                                             const RoadContent& content, ControlTracker& controls,
                                             detect::ransomware::RansomTracker& ransomware) {
  const auto* file_event = std::get_if<events::FileEvent>(&event);
  const bool judge_actor = file_event == nullptr || file_event->actor_known();
  const content::Bundle& bundle = *content.bundle;
  std::vector<events::Verdict> verdicts;
  if (judge_actor) {
    if (bundle.rules) verdicts = bundle.rules->evaluate(event, now);
    if (auto v = detect::persistence::evaluate(event, now)) verdicts.push_back(std::move(*v));
    if (auto v = detect::credential::evaluate(event, now)) verdicts.push_back(std::move(*v));
  }
  if (const auto* control = std::get_if<events::ControlChanged>(&event)) {
    if (controls.regressed(*control)) {
      if (auto v = detect::control::evaluate(*control, now)) verdicts.push_back(std::move(*v));
    }
  }
  if (file_event != nullptr) {
    if (judge_actor) {
      if (auto v = ransomware.observe(*file_event, now)) verdicts.push_back(std::move(*v));
    }
    if (auto path = scan_path_of(*file_event)) {
      detect::ScanBuffers buffers;
      auto outcome = content.scan.scan(*path, now, buffers);
      if (!outcome.ok()) {
        spdlog::debug("content scan skipped error={} path={}", outcome.error().text(), util::utf8_lossy(*path));
      } else if (auto* d = std::get_if<detect::ScanOutcome::Detected>(&outcome.value().value)) {
        verdicts.push_back(std::move(d->verdict));
      }
    }
  }
  return verdicts;
}

// Stage 5: the verdicts with the assessment of the acting executable, when
// it is worth one: noted in each verdict's details, and, when it is revoked,
// every severity raised (a correlator verdict then asks for the kill).
std::vector<events::Verdict> assessed(std::vector<events::Verdict> verdicts, const events::ProcessInfo* process,
                                      const util::DateTime& now, SigningCache& cache, Platform& platform) {
  if (!process || !assessable(*process)) return verdicts;
  std::optional<std::string> assessment;
  if (auto cached = cache.get(process->path)) {
    const int64_t age = now.unix_seconds() - cached->stored_at.unix_seconds();
    if (age < kSigningCacheMaxAgeSeconds) assessment = std::move(cached->assessment);
  }
  if (!assessment) {
    assessment = platform.assess_signature(process->path);
    if (assessment) cache.put(process->path, SigningEntry{*assessment, now});
  }
  if (!assessment) return verdicts;
  const bool revoked = assessment->size() >= kRevokedPrefix.size() && assessment->starts_with(kRevokedPrefix);
  for (auto& v : verdicts) {
    if (v.details.is_object()) v.details["signing_assessment"] = *assessment;
    if (revoked) {
      if (v.detector == Detector::Correlator && v.details.is_object()) v.details["auto_kill"] = true;
      v.severity = raised(v.severity);
      v.confidence = events::confidence_for(v.severity);
    }
  }
  return verdicts;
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
  // 1. gate
  if (!policy_->realtime_protection) return;
  // 2. lend
  const std::optional<events::Event> lent = with_exec_args(original, exec_args_);
  const events::Event& event = lent ? *lent : original;
  // 3. self
  if (self_identity_.observe_event(event, now)) return;
  // 4. detect, over a content snapshot: this event keeps this content
  // whatever a reload does.
  const std::shared_ptr<const RoadContent> content = road_content();
  std::vector<events::Verdict> verdicts = detect_verdicts(event, now, *content, controls_, ransomware_);
  if (verdicts.empty()) return;
  // 5. assess
  const events::ProcessInfo* process = process_of(event);
  verdicts = assessed(std::move(verdicts), process, now, signing_cache_, *platform_);
  // 6. respond; 7. commit follows in commit_alerts.
  respond_into(std::move(verdicts), event, process, content->bundle, now, group);
}

void Agent::respond_into(std::vector<events::Verdict> verdicts, const events::Event& event,
                         const events::ProcessInfo* process, const std::shared_ptr<const content::Bundle>& bundle,
                         const util::DateTime& now, AlertGroup& group) {
  const bool is_control = std::holds_alternative<events::ControlChanged>(event);
  const uint64_t event_no = group.next_event();
  for (auto& verdict : verdicts) {
    std::optional<std::string> key;
    // Verdicts the responder will act on are never held back, and control
    // regressions always get through.
    const bool acts = responder_.planned_action(verdict) != events::Action::None;
    if (!is_control && !acts && process) {
      key = detect::repeat::key(verdict.rule_id, *process);
      // An alert under the same key that is not stored yet must be
      // remembered first: it decides whether this one is a repeat.
      if (group.holds_key(*key)) commit_alerts(group);
      if (repeat_gate_.is_repeat(*key, now)) continue;
    }
    bus_.publish_verdict(verdict);
    AlertGroup::Item item{responder_.act(std::move(verdict), now), now, event_no, std::move(key), {}, nullptr};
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

  bool any_stored = false;
  for (const auto& f : failed) any_stored = any_stored || !f;
  if (any_stored) responder_.recorded();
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
    responder_.announce(item.alert);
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
