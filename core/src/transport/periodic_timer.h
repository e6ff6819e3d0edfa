// A periodic timer that the session loop reads rather than waits on: due at
// its first instant, then every period. A tick taken late (more than a few
// milliseconds after it was due) fires once, and the next is due one full
// period after that moment; missed ticks are neither made up nor counted.
// Not thread-safe: one owner.
#pragma once

#include <chrono>

namespace velko::core::transport {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // A tick taken within this of its due time keeps the timer on schedule.
  static constexpr auto kLateTick = std::chrono::milliseconds(5);

  PeriodicTimer(Clock::time_point first, Clock::duration period) : due_(first), period_(period) {}
  bool ready(Clock::time_point now) const { return now >= due_; }
  Clock::time_point due() const { return due_; }
  // Takes the tick that is ready at `now`.
  void fire(Clock::time_point now) { due_ = (now > due_ + kLateTick ? now : due_) + period_; }

 private:
  Clock::time_point due_;
  Clock::duration period_;
};

}  // namespace velko::core::transport
