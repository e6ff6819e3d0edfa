// The automatic response: the step between a verdict and a stored alert.
// For one verdict it decides whether to kill the offending process or
// quarantine the offending file under the policy's thresholds, tries that
// action, records the alert (alerts and outbox rows), caps the outbox, logs
// the alert and notifies the user of high and critical alerts.
//
// A responder keeps no state between calls and is cheap to build; it borrows
// the policy, the platform and the state store, which must outlive it.
// Several responders may run at once on different threads, and one value may
// be used by several threads at once (its quarantine store allows that too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "events/verdict.h"
#include "platform.h"
#include "policy.h"
#include "respond/quarantine.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::respond {

// Undelivered outbox rows kept after each alert.
inline constexpr uint32_t kOutboxCap = 10000;
// A kill the responder refused is recorded as action none, with this key of
// the verdict's details naming why.
inline constexpr std::string_view kResponseNoteKey = "response";
inline constexpr std::string_view kKillRefusedNoStart = "kill refused: start time of the process unknown";

class Responder {
 public:
  // Builds the quarantine store on `quarantine_root` with the same platform
  // and state store.
  Responder(const Policy& policy, Platform& platform, state::State& state,
            std::string quarantine_root = std::string(paths::kQuarantineDir))
      : quarantine_(platform, state, std::move(quarantine_root)), policy_(policy), platform_(platform), state_(state) {}

  // The action the policy calls for, without trying it: killed, quarantined
  // or none. `handle` may still record none when the action fails.
  events::Action planned_action(const events::Verdict& v) const;

  // Decides and tries the action (a failed action is recorded as none, not
  // an error; a kill without the process's expected start time is not tried
  // at all, but logged and noted in the details as kKillRefusedNoStart), records the alert and caps the outbox; returns the recorded
  // alert, or the state store's error when the alert cannot be written
  // (then nothing is announced). A failed cap is logged and the alert still
  // announced and returned. `now` files a quarantined item.
  Result<events::Alert> handle(events::Verdict verdict, const util::DateTime& now);

  // `handle` in its three steps, for a caller that stores several alerts in
  // one transaction (`State::insert_alerts`) between the first and the
  // last: `act` decides and tries the action and makes the alert (nothing is
  // stored); once the alert is stored, `recorded` caps the outbox (a
  // failure is logged) and `announce` logs the alert and notifies the user.
  // An alert that could not be stored is never announced.
  events::Alert act(events::Verdict verdict, const util::DateTime& now);
  void recorded();
  void announce(const events::Alert& alert);

  Quarantine& quarantine() { return quarantine_; }

 private:
  Quarantine quarantine_;
  const Policy& policy_;
  Platform& platform_;
  state::State& state_;
};

// The expected start of the acting process: details -> "actor" ->
// "start_unix" when it is a JSON integer from 1 to 253402300799; nothing
// otherwise.
std::optional<util::DateTime> expected_start(const util::Json& details);

}  // namespace velko::core::respond
