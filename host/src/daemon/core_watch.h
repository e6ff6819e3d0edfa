// What the host does about a core that falls behind or cannot store: the
// intake gate the event sources ask before each message, and the report of
// alerts the core could not store.
//
// Intake gate: asks the core to wait, at most kIntakeWaitLimit, until its
// event road can take more (`CoreBoundary::wait_for_intake`). A wait that
// ends in a refusal is counted; the first refusal after the core last had
// room writes "[velko] error: event intake refused ..." on the host's
// lines, and the next message taken writes how many were refused in
// between. A long wait that still ended in room is written as a warning at
// most every kIntakeReportInterval.
//
// Alert writes: every kAlertFailureCheck on the main queue, the core's count
// of failed alert writes is read; growth is written at error level with the
// new and the total count.
//
// Thread rules: the gate may be called from every delivery thread at once
// (one lock guards its counts; the wait itself is outside it). The watcher
// runs on the main queue only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "daemon/host_log.h"
#include "daemon/main_queue.h"
#include "es/event_source.h"

namespace velko::host::daemon {

class CoreBoundary;

// How long an intake thread waits for the core before it refuses a message:
// far above the time the core needs to work off its whole event channel,
// even on a slow, loaded machine.
inline constexpr std::chrono::milliseconds kIntakeWaitLimit{10'000};
// A wait this long is reported (at most every kIntakeReportInterval).
inline constexpr std::chrono::milliseconds kIntakeSlowWait{1'000};
inline constexpr std::chrono::milliseconds kIntakeReportInterval{10'000};
inline constexpr std::chrono::milliseconds kAlertFailureCheck{1'000};

// The shared state of one gate (the function handed to the source holds it).
class IntakeGateState {
 public:
  IntakeGateState(CoreBoundary& core, HostLog& log, std::chrono::milliseconds limit)
      : core_(core), log_(log), limit_(limit) {}
  // True: the message may be delivered; false: it is refused.
  bool admit();
  uint64_t refused() const;

 private:
  CoreBoundary& core_;
  HostLog& log_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;  // guards the members below
  uint64_t refused_ = 0;
  uint64_t refused_in_episode_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_slow_report_;
};

// The gate for the event source over `core` and `log` (both outlive it).
es::IntakeGate make_intake_gate(CoreBoundary& core, HostLog& log,
                                std::chrono::milliseconds limit = kIntakeWaitLimit);

// Reads the core's failed-alert count now and every kAlertFailureCheck on
// `queue`, and reports its growth on `log`. `core`, `queue` and `log`
// outlive the queue's run.
void watch_alert_writes(CoreBoundary& core, MainQueue& queue, HostLog& log);

}  // namespace velko::host::daemon
