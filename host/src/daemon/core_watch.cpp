/*
 * Holds back event delivery while the core has no room, and reports both refused events and alerts
 * the core failed to store. The gate function calls admit for each event, and its counters turn a
 * run of refusals into one error line and one closing line. The alert watcher reschedules itself
 * on the main queue, handing the last reported total to its next run.
 */
#include "daemon/core_watch.h"

#include <fmt/format.h>

#include <memory>

#include "daemon/daemon_host.h"

namespace velko::host::daemon {

bool IntakeGateState::admit() {
  const auto start = std::chrono::steady_clock::now();
  const bool room = core_.wait_for_intake(limit_);
  const auto waited = std::chrono::steady_clock::now() - start;
  std::optional<std::string> line;
  {
    // The lock is taken only after the wait, so one blocked thread does not hold up the others.
    // The line is built here from consistent counts and written once the lock is released.
    std::lock_guard lock(mu_);
    if (!room) {
      ++refused_;
      // Three refusals in a row write one error line; the next admitted event then reports 3 and
      // resets the count.
      if (refused_in_episode_++ == 0) {
        line = fmt::format(
            "[velko] error: event intake refused an event: the agent's event road stayed full for {} ms "
            "({} refused since start)",
            limit_.count(), refused_);
      }
    } else if (refused_in_episode_ > 0) {
      line = fmt::format("[velko] event intake resumed; {} events were refused while the agent's road was full",
                         refused_in_episode_);
      refused_in_episode_ = 0;
    } else if (waited >= kIntakeSlowWait &&
               (!last_slow_report_ || start - *last_slow_report_ >= kIntakeReportInterval)) {
      last_slow_report_ = start;
      line = fmt::format("[velko] warning: event intake waited {} ms for the agent's event road",
                         std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
  }
  if (line) log_.stderr_line(*line);
  return room;
}

uint64_t IntakeGateState::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

es::IntakeGate make_intake_gate(CoreBoundary& core, HostLog& log, std::chrono::milliseconds limit) {
  // Shared ownership lets copies of the returned function use the same counters.
  auto state = std::make_shared<IntakeGateState>(core, log, limit);
  return [state] { return state->admit(); };
}

namespace {

void check_alert_writes(CoreBoundary& core, MainQueue& queue, HostLog& log, uint64_t reported) {
  const uint64_t failed = core.alert_write_failures();
  // With 5 already reported and a count of 8, the line says 3 new and 8 in total.
  if (failed > reported) {
    log.stderr_line(fmt::format(
        "[velko] error: {} alerts could not be stored in the state database ({} since start); "
        "their detections will be raised again",
        failed - reported, failed));
    reported = failed;
  }
  queue.after(kAlertFailureCheck,
              [&core, &queue, &log, reported] { check_alert_writes(core, queue, log, reported); });
}

}  // namespace

void watch_alert_writes(CoreBoundary& core, MainQueue& queue, HostLog& log) {
  // Starting from 0 means failures that happened before the watch began are reported on the first
  // check.
  check_alert_writes(core, queue, log, 0);
}

}  // namespace velko::host::daemon
