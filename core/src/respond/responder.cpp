/*
 * Turns a verdict into a stored and announced alert, in an order that matters. `handle` runs
 * `act`, which picks an action from the policy and tries it, then the insert, then `recorded` and
 * `announce`. The alert carries the action that took effect, so a kill or quarantine that fails
 * becomes None before the alert is made. Because the attempt comes before the insert, a process
 * may already be killed or a file moved when `handle` returns the store's error; nothing here
 * undoes that.
 */
#include "respond/responder.h"

#include <spdlog/spdlog.h>

namespace velko::core::respond {
namespace {

using events::Action;
using events::Detector;
using events::Severity;

// An unset threshold gives false for every severity, which switches the action off. The comparison
// relies on the numeric order of the Severity enumerators.
bool at_least(Severity s, const std::optional<Severity>& threshold) {
  return threshold.has_value() && static_cast<int>(s) >= static_cast<int>(*threshold);
}

// "auto_kill" counts only as the JSON literal true.
bool auto_kill(const util::Json& details) {
  if (!details.is_object()) return false;
  auto it = details.find("auto_kill");
  return it != details.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<util::DateTime> expected_start(const util::Json& details) {
  if (!details.is_object()) return std::nullopt;
  auto actor = details.find("actor");
  if (actor == details.end() || !actor->is_object()) return std::nullopt;
  auto start = actor->find("start_unix");
  if (start == actor->end()) return std::nullopt;
  int64_t secs = 0;
  if (start->is_number_unsigned()) {
    uint64_t u = start->get<uint64_t>();
    // Compared while still unsigned, so a value of 2^63 or more is refused before the cast could
    // turn it negative.
    if (u > static_cast<uint64_t>(util::DateTime::kMaxUnix)) return std::nullopt;
    secs = static_cast<int64_t>(u);
  } else if (start->is_number_integer()) {
    secs = start->get<int64_t>();
  } else {
    return std::nullopt;
  }
  // Zero and negative starts count as unknown, so `act` refuses the kill for them.
  if (secs < 1 || secs > util::DateTime::kMaxUnix) return std::nullopt;
  return util::DateTime::from_unix(secs);
}

Action Responder::planned_action(const events::Verdict& v) const {
  // Verdicts of these two detectors are only reported, whatever their severity or subject.
  if (v.detector == Detector::Persistence || v.detector == Detector::Credential) return Action::None;
  const auto& response = policy_.response;
  if (std::holds_alternative<events::ProcessSubject>(v.subject)) {
    if (at_least(v.severity, response.kill_min_severity)) return Action::Killed;
    // A second way to a kill, independent of the threshold: with kill_min_severity unset, a
    // Critical correlator verdict with auto_kill true still gives Killed, while the same verdict
    // at High gives None.
    if (v.detector == Detector::Correlator && v.severity == Severity::Critical && auto_kill(v.details))
      return Action::Killed;
    return Action::None;
  }
  if (std::holds_alternative<events::FileSubject>(v.subject)) {
    if ((v.detector == Detector::Signature || v.detector == Detector::Yara) &&
        at_least(v.severity, response.quarantine_min_severity))
      return Action::Quarantined;
    return Action::None;
  }
  return Action::None;  // control and AI-assistant subjects
}

events::Alert Responder::act(events::Verdict verdict, const util::DateTime& now) {
  Action action = planned_action(verdict);
  if (action == Action::Killed) {
    // Cannot throw: `planned_action` returns Killed only for a ProcessSubject, and Quarantined
    // only for a FileSubject.
    const auto& p = std::get<events::ProcessSubject>(verdict.subject);
    if (auto start = expected_start(verdict.details)) {
      if (!platform_.kill_process(p.pid, start).ok()) action = Action::None;
    } else {
      // Without the start time nothing tells the process from a later one
      // that got the same pid: a kill by pid alone could end anybody's.
      spdlog::warn("kill refused: no start time for pid {} rule={}", p.pid, verdict.rule_id);
      // The note needs an object to hold its key, so details of another JSON type are replaced and
      // their old value is dropped.
      if (!verdict.details.is_object()) verdict.details = util::Json::object();
      verdict.details[std::string(kResponseNoteKey)] = std::string(kKillRefusedNoStart);
      action = Action::None;
    }
  } else if (action == Action::Quarantined) {
    const auto& f = std::get<events::FileSubject>(verdict.subject);
    // The rule id is passed as the reason, which the store keeps in the entry and uses as the
    // value of its marker attribute.
    if (!quarantine_.quarantine(f.path, f.sha256, verdict.rule_id, now).ok()) action = Action::None;
  }
  return events::Alert::make(std::move(verdict), action);
}

void Responder::recorded() {
  if (auto capped = state_.outbox_cap(kOutboxCap); !capped.ok())
    spdlog::warn("outbox cap failed: error={}", capped.error().text());
}

void Responder::announce(const events::Alert& alert) {
  const auto& v = alert.verdict;
  spdlog::info("alert id={} severity={} rule={} action={} subject={}", alert.id.to_string(),
               events::severity_name(v.severity), v.rule_id, events::action_name(alert.action),
               events::subject_log_text(v.subject));

  // Severities other than these two reach the log only.
  if (v.severity == Severity::High) {
    platform_.notify_user("Threat detected", v.title);
  } else if (v.severity == Severity::Critical) {
    platform_.notify_user("Critical threat blocked", v.title);
  }
}

Result<events::Alert> Responder::handle(events::Verdict verdict, const util::DateTime& now) {
  events::Alert alert = act(std::move(verdict), now);
  VELKO_TRY(state_.insert_alert(alert));
  // The alert is stored at this point: a failed cap is logged, and the
  // alert is still announced and returned.
  recorded();
  announce(alert);
  return alert;
}

}  // namespace velko::core::respond
