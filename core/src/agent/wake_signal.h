// A wake-up signal between two tasks: one side raises it, the other takes it
// (clearing it) or asks to be called once when it is raised. Raising an
// already raised signal changes nothing, so many raises before a take wake
// the taker once.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velko::core::agent {

class WakeSignal {
 public:
  void raise() {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(mu_);
      raised_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w.cb();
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
  // `owner` is whoever waits: a request whose owner has gone is dropped when
  // the next one is made, so waiters that come and go without being woken
  // (one per backend session) leave nothing behind.
  void notify_when_raised(std::weak_ptr<const void> owner, std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (!raised_) {
        std::erase_if(waiters_, [](const Waiter& w) { return w.owner.expired(); });
        waiters_.push_back(Waiter{std::move(owner), std::move(cb)});
        return;
      }
    }
    cb();
  }

 private:
  struct Waiter {
    std::weak_ptr<const void> owner;
    std::function<void()> cb;
  };

  mutable std::mutex mu_;
  bool raised_ = false;          // guarded by mu_
  std::vector<Waiter> waiters_;  // guarded by mu_
};

}  // namespace velko::core::agent
