// A bounded multi-producer, multi-consumer broadcast channel.
//
// Every receiver sees each value published after it was created, in order.
// The channel keeps at most `capacity` values; a receiver that falls further
// behind is told how many it missed (`Lagged`) and continues from the oldest
// value still kept. Publishing never blocks on a receiver and never fails: it
// holds the channel lock only to store the value and collect the waiters to
// wake. A value is released once every receiver that existed at its publish
// has read it or gone. The channel closes when its sender side is closed;
// receivers then drain what is left and get `Closed`.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velko::core {

struct Lagged {
  uint64_t missed;
};
struct Closed {};

template <typename T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <typename T>
class BroadcastChannel : public std::enable_shared_from_this<BroadcastChannel<T>> {
 public:
  // `capacity` must be a power of two greater than zero.
  explicit BroadcastChannel(size_t capacity) : slots_(capacity), mask_(capacity - 1) {}

  // Returns the number of receivers that will see the value.
  size_t publish(T value) {
    std::vector<std::function<void()>> wake;
    size_t receivers;
    {
      std::lock_guard lock(mu_);
      receivers = receivers_;
      if (receivers == 0 || closed_) return 0;
      Slot& s = slots_[tail_ & mask_];
      s.value = std::move(value);
      s.pos = tail_;
      s.remaining = receivers;
      ++tail_;
      wake.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& f : wake) f();
    return receivers;
  }

  void close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& f : wake) f();
  }

  size_t receiver_count() const {
    std::lock_guard lock(mu_);
    return receivers_;
  }
  size_t capacity() const { return slots_.size(); }

  // Receiver bookkeeping, used by Receiver.
  uint64_t attach() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return tail_;
  }
  void detach(uint64_t next) {
    std::lock_guard lock(mu_);
    --receivers_;
    // Release this receiver's claim on every value it had not read.
    uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
    for (uint64_t p = std::max(next, oldest); p < tail_; ++p) release(slots_[p & mask_], p);
  }

  // Non-blocking: a value, Lagged, Closed, or nothing when none is ready.
  std::optional<RecvResult<T>> try_recv(uint64_t& next) {
    std::lock_guard lock(mu_);
    return take(next);
  }

  RecvResult<T> recv(uint64_t& next) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto r = take(next)) return std::move(*r);
      cv_.wait(lock);
    }
  }

  std::optional<RecvResult<T>> recv_for(uint64_t& next, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto r = take(next)) return r;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return take(next);
    }
  }

  // Calls `cb` once, from the publishing or closing thread (or at once from
  // this one), as soon as a receive at `next` would not wait.
  void notify_when_ready(uint64_t next, std::function<void()> cb) {
    {
      std::lock_guard lock(mu_);
      if (!(next >= tail_ && !closed_)) {
        // ready now; call outside the lock
      } else {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  struct Slot {
    std::optional<T> value;
    uint64_t pos = 0;
    size_t remaining = 0;
  };

  void release(Slot& s, uint64_t p) {
    if (s.pos == p && s.value && s.remaining > 0 && --s.remaining == 0) s.value.reset();
  }

  // Caller holds mu_.
  std::optional<RecvResult<T>> take(uint64_t& next) {
    uint64_t oldest = tail_ > slots_.size() ? tail_ - slots_.size() : 0;
    if (next < oldest) {
      uint64_t missed = oldest - next;
      next = oldest;
      return RecvResult<T>(Lagged{missed});
    }
    if (next >= tail_) {
      if (closed_) return RecvResult<T>(Closed{});
      return std::nullopt;
    }
    Slot& s = slots_[next & mask_];
    RecvResult<T> out(*s.value);
    release(s, next);
    ++next;
    return out;
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  const uint64_t mask_;
  uint64_t tail_ = 0;  // position of the next value to be published
  size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// One reader of a broadcast channel, with its own position. Movable, not
// copyable; dropping it releases its claim on unread values.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<BroadcastChannel<T>> ch) : ch_(std::move(ch)), next_(ch_->attach()) {}
  Receiver(Receiver&& o) noexcept : ch_(std::move(o.ch_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
      next_ = o.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits for the next value.
  RecvResult<T> recv() { return ch_->recv(next_); }
  std::optional<RecvResult<T>> try_recv() { return ch_->try_recv(next_); }
  std::optional<RecvResult<T>> recv_for(std::chrono::nanoseconds timeout) { return ch_->recv_for(next_, timeout); }
  // See BroadcastChannel::notify_when_ready. The receiver must outlive the
  // moment `cb` runs only if `cb` uses it.
  void notify_when_ready(std::function<void()> cb) { ch_->notify_when_ready(next_, std::move(cb)); }

 private:
  void reset() {
    if (ch_) ch_->detach(next_);
    ch_.reset();
  }
  std::shared_ptr<BroadcastChannel<T>> ch_;
  uint64_t next_ = 0;
};

}  // namespace velko::core
