/*
 * Lets host threads wait by polling the agent's read gauge until enough channel positions are free
 * or the time runs out, and also reports the agent's count of failed alert writes.
 */
#include "road.h"

#include <thread>

#include "handle.h"

namespace velko::ffi {

bool has_room(const core::ReadGauge& gauge) {
  const uint64_t cap = gauge.capacity();
  // Capacity 4096 gives a limit of 3584. At 512 or less the subtraction would reach zero or wrap,
  // so the limit is 1 and only an empty backlog passes.
  const uint64_t limit = cap > kIntakeReserve ? cap - kIntakeReserve : 1;
  return gauge.unread() < limit;
}

bool wait_for_room(const core::ReadGauge& gauge, std::chrono::nanoseconds timeout) {
  if (has_room(gauge)) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return has_room(gauge);
    // Sleeps no longer than the time left.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kIntakePoll, deadline - now));
    if (has_room(gauge)) return true;
  }
}

}  // namespace velko::ffi

extern "C" int velko_intake_wait(velko_agent_handle* handle, int64_t timeout_ms) {
  if (handle == nullptr) return -1;
  if (!handle->road) return 0;
  const auto timeout = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  return velko::ffi::wait_for_room(*handle->road, timeout) ? 0 : 1;
}

extern "C" uint64_t velko_alert_write_failures(velko_agent_handle* handle) {
  if (handle == nullptr || !handle->agent) return 0;
  return handle->agent->alert_write_failures();
}
