// A wake-up signal between two tasks: one side raises it, the other takes it
// (clearing it) or asks to be called once when it is raised. Raising an
// already raised signal changes nothing, so many raises before a take wake
// the taker once.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace velko::core::agent {

class WakeSignal {
 public:
  void raise() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      raised_ = true;
      wake.swap(waiters_);
    }
    for (auto& f : wake) f();
  }
  // True (and cleared) when it was raised.
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(raised_, false);
  }
  bool is_raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Calls `cb` once: at once when raised, else from the next `raise`.
  void notify_when_raised(std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (!raised_) {
        waiters_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  mutable std::mutex mu_;
  bool raised_ = false;                          // guarded by mu_
  std::vector<std::function<void()>> waiters_;  // guarded by mu_
};

}  // namespace velko::core::agent
