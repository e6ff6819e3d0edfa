// A bounded multi-producer, multi-consumer broadcast channel.
//
// Every receiver sees each value published after it was created, in order.
// The channel keeps at most `capacity` values; a receiver that falls further
// behind is told how many it missed (`Lagged`) and continues from the oldest
// value still kept. A kept value is released when a later publish takes its
// slot, or when the last receiver goes; so memory stays bounded by capacity
// times value size, and values are freed on the publishing thread rather than
// bounced between threads on every read. The channel closes when its sender
// side closes it; receivers then drain what is left and get `Closed`.
//
// Publishing never blocks on a receiver and never fails. Publishers take the
// tail lock (`mu_`) only to claim a position and store the value in its slot;
// receivers never take it on the read path: they learn how far values have
// been published from a position on a line of its own, look at it only when
// they have read everything they knew of, and copy a value under its slot's
// own tiny lock; each slot carries the position of the value it keeps, which
// tells a receiver that fell behind that it was overtaken. A receiver that
// has caught up polls the position at intervals for a while, then sleeps on
// a condition variable that publishers signal only when someone sleeps.
//
// Published values are immutable and shared read-only between receivers,
// which is the same as each holding its own copy but costs no copy.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace velko::core {

struct Lagged {
  uint64_t missed;
};
struct Closed {};

template <typename T>
using Shared = std::shared_ptr<const T>;

// A short busy-wait step: the CPU's spin-wait hint where there is one.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// A lock for critical sections of a few instructions: spinning beats a
// futex sleep there, and a holder preempted mid-section costs a yield.
class SpinLock {
 public:
  void lock() {
    for (int i = 0; flag_.test_and_set(std::memory_order_acquire); ++i) {
      while (flag_.test(std::memory_order_relaxed)) {
        if (++i < 1024) cpu_relax();
        else std::this_thread::yield();
      }
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

template <typename T>
using RecvResult = std::variant<Shared<T>, Lagged, Closed>;

// How far one receiver is behind its channel, readable from any thread while
// the receiver is used by its own: the values published and not yet taken.
// The receiver updates it after each receive; it reads 0 once the receiver
// is gone. Made by `Receiver::gauge`; it keeps the channel's position
// readable for as long as it lives.
class ReadGauge {
 public:
  // Values published that the receiver has not taken yet (at most a little
  // above the channel's capacity: a receiver that fell further behind has
  // lost the rest); 0 once the receiver is gone.
  uint64_t unread() const {
    if (gone_.load(std::memory_order_acquire)) return 0;
    const uint64_t published = published_->load(std::memory_order_acquire);
    const uint64_t taken = taken_.load(std::memory_order_acquire);
    return published > taken ? published - taken : 0;
  }
  size_t capacity() const { return capacity_; }

  // Receiver side.
  ReadGauge(std::shared_ptr<const void> channel, const std::atomic<uint64_t>* published, size_t capacity,
            uint64_t taken)
      : channel_(std::move(channel)), published_(published), capacity_(capacity), taken_(taken) {}
  void taken(uint64_t next) { taken_.store(next, std::memory_order_release); }
  void gone() { gone_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<const void> channel_;  // keeps `published_` alive
  const std::atomic<uint64_t>* published_;
  const size_t capacity_;
  std::atomic<uint64_t> taken_;
  std::atomic<bool> gone_{false};
};

// Where one receiver stands: the position of its next value, and the newest
// published position it has seen (values before it need no look at the
// publishers' side).
struct ReadPosition {
  uint64_t next = 0;
  uint64_t seen = 0;
};

template <typename T>
class BroadcastChannel {
 public:
  // `capacity` must be a power of two greater than zero.
  explicit BroadcastChannel(size_t capacity) : slots_(capacity), mask_(capacity - 1) {}

  // Returns the number of receivers that will see the value. The value is
  // moved (or copied) once, into the shared copy the receivers read.
  template <typename U = T>
  size_t publish(U&& value) {
    // A value nobody listens to is dropped without being moved; a receiver
    // created concurrently counts as created after the publish.
    if (receiver_hint_.load(std::memory_order_relaxed) == 0) return 0;
    auto box = std::make_shared<const Box>(std::forward<U>(value));
    Shared<T> shared(box, &box->value);
    Shared<T> replaced;  // released after the locks are
    Wakeups wake;
    size_t receivers;
    bool waking = false;
    {
      std::lock_guard<SpinLock> lock(mu_);
      receivers = receivers_;
      if (receivers == 0 || closed_.load(std::memory_order_relaxed)) return 0;
      const uint64_t pos = published_.load(std::memory_order_relaxed);
      Slot& s = slots_[pos & mask_];
      {
        SlotLock sl(s);
        replaced = std::move(s.value);
        s.value = std::move(shared);
        s.hint.store(s.value.get(), std::memory_order_relaxed);
        // Receivers learn of the value from this store alone.
        s.seq.store(pos + 1, std::memory_order_release);
      }
      published_.store(pos + 1, std::memory_order_release);
      // Later publishes write the slots ahead and release what those keep,
      // lines a receiver last wrote: ask for them early, in two steps (the
      // slot far ahead; then, once its line is here, the kept value of a
      // nearer one), so that taking them from another core's cache overlaps
      // with this work instead of stalling a publish.
      __builtin_prefetch(&slots_[(pos + 2 * kAhead) & mask_], 1);
      if (const T* v = slots_[(pos + kAhead) & mask_].hint.load(std::memory_order_relaxed)) {
        __builtin_prefetch(reinterpret_cast<const char*>(v) - sizeof(long), 1);
      }
      if (!callbacks_.empty()) wake.swap(callbacks_);
      waking = sleepers_ > 0;
    }
    if (waking) wake_sleepers();
    for (auto& w : wake) w.call();
    return receivers;
  }

  void close() {
    Wakeups wake;
    {
      std::lock_guard<SpinLock> lock(mu_);
      closed_.store(true, std::memory_order_release);
      wake.swap(callbacks_);
    }
    wake_sleepers();
    for (auto& w : wake) w.call();
  }

  size_t receiver_count() const {
    std::lock_guard<SpinLock> lock(mu_);
    return receivers_;
  }
  size_t capacity() const { return slots_.size(); }
  // The position of the next value to be published.
  const std::atomic<uint64_t>& published_position() const { return published_; }

  // Receiver bookkeeping, used by Receiver: the position of the next value
  // and the number that names the receiver's wake-up requests.
  struct Attached {
    uint64_t next;
    uint64_t id;
  };
  Attached attach() {
    std::lock_guard<SpinLock> lock(mu_);
    ++receivers_;
    receiver_hint_.store(receivers_, std::memory_order_relaxed);
    return {published_.load(std::memory_order_relaxed), ++last_receiver_id_};
  }
  // A receiver that goes also takes back the wake-up it asked for and was not
  // yet given, so that receivers made and dropped in turn (one per backend
  // session) leave nothing behind.
  void detach(uint64_t id) {
    std::vector<Shared<T>> released;
    Wakeups dropped;  // destroyed after the lock is released
    std::lock_guard<SpinLock> lock(mu_);
    --receivers_;
    receiver_hint_.store(receivers_, std::memory_order_relaxed);
    if (!callbacks_.empty()) {
      auto gone = std::stable_partition(callbacks_.begin(), callbacks_.end(),
                                        [id](const Wakeup& w) { return w.receiver != id; });
      dropped.assign(std::make_move_iterator(gone), std::make_move_iterator(callbacks_.end()));
      callbacks_.erase(gone, callbacks_.end());
    }
    if (receivers_ > 0) return;
    // Nobody can read the kept values any more; a later receiver starts at
    // the tail and never looks at them.
    released.reserve(slots_.size());
    for (auto& s : slots_) {
      SlotLock sl(s);
      if (s.value) released.push_back(std::move(s.value));
    }
  }

  // Non-blocking: a value, Lagged, Closed, or nothing when none is ready.
  std::optional<RecvResult<T>> try_recv(ReadPosition& next) { return take(next); }

  RecvResult<T> recv(ReadPosition& next) {
    for (;;) {
      if (auto r = spin_take(next, nullptr)) return std::move(*r);
      sleep_until_ready(next.next, nullptr);
    }
  }

  std::optional<RecvResult<T>> recv_for(ReadPosition& next, std::chrono::nanoseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      if (auto r = spin_take(next, &deadline)) return r;
      if (!sleep_until_ready(next.next, &deadline)) return take(next);
    }
  }

  // Calls `cb` once, from a publishing or closing thread (or at once from
  // this one), as soon as a receive at `next` would not wait; `receiver`
  // names the asker (Attached::id), whose detach takes the request back.
  void notify_when_ready(uint64_t next, uint64_t receiver, std::function<void()> cb) {
    {
      std::lock_guard<SpinLock> lock(mu_);
      if (next >= published_.load(std::memory_order_relaxed) && !closed_.load(std::memory_order_relaxed)) {
        callbacks_.push_back(Wakeup{receiver, std::move(cb)});
        return;
      }
    }
    cb();
  }

 private:
  // A wake-up request and the receiver that made it.
  struct Wakeup {
    uint64_t receiver;
    std::function<void()> cb;
    void call() { cb(); }
  };
  using Wakeups = std::vector<Wakeup>;

  // A published value followed by a line's worth of unused bytes. Values
  // are allocated one after another, so without the gap the end of one
  // (which receivers read on another core) would share a cache line with
  // the allocator's header and the reference count of the next, which the
  // publisher writes while building it: every publish would wait for that
  // line to come back.
  struct Box {
    template <typename U>
    explicit Box(U&& v) : value(std::forward<U>(v)) {}
    T value;
    char gap[64];
  };

  // One cache line each, so that a publisher filling one slot does not
  // disturb a receiver reading its neighbour. `seq` is the position of the
  // kept value plus one (0: never written); it only grows, and it is stored
  // after the value and before the published position.
  struct alignas(64) Slot {
    std::atomic<uint64_t> seq{0};
    std::atomic_flag busy = ATOMIC_FLAG_INIT;  // guards `value`
    Shared<T> value;
    // The address of `value`'s object, readable without the lock; only ever
    // used as a prefetch address, which may be stale.
    std::atomic<const T*> hint{nullptr};
  };
  // Slot locks are held for a few instructions (a pointer copy), so spinning
  // beats sleeping.
  struct SlotLock {
    explicit SlotLock(Slot& s) : s_(s) {
      for (int i = 0; s_.busy.test_and_set(std::memory_order_acquire); ++i) {
        while (s_.busy.test(std::memory_order_relaxed)) {
          if (++i < 1024) cpu_relax();
          else std::this_thread::yield();
        }
      }
    }
    ~SlotLock() { s_.busy.clear(std::memory_order_release); }
    Slot& s_;
  };

  // A receiver that has caught up polls for a few tens of microseconds
  // before it sleeps, so a busy channel costs publishers no wake-ups. It
  // polls at intervals, not back to back: each look at the publishers'
  // position while a publisher is writing it makes that publish wait for
  // the line to come back (several hundred nanoseconds between distant
  // cores), and values that arrive meanwhile are then read in one run.
  static constexpr std::chrono::microseconds kPollGap{16};
  static constexpr std::chrono::microseconds kSpinTime{128};
  static constexpr int kYields = 64;
  // How many slots ahead publishers and receivers fetch lines: enough for
  // a transfer between distant cores (several hundred nanoseconds) to be
  // under way while the slots before are handled.
  static constexpr uint64_t kAhead = 4;

  // True when a receive at `next` would not wait: the value is there (or was
  // and has been replaced), or the channel is closed.
  bool ready(uint64_t next) const {
    return published_.load(std::memory_order_acquire) > next || closed_.load(std::memory_order_acquire);
  }

  std::optional<RecvResult<T>> take(ReadPosition& pos) {
    uint64_t& next = pos.next;
    if (next >= pos.seen) {
      // Caught up with what this receiver knew of: look at the publishers'
      // position, not at the slot a publisher may be filling.
      pos.seen = published_.load(std::memory_order_acquire);
      if (next >= pos.seen) {
        // Every publish happens before the close (both under the tail
        // lock), so once the close is visible so is the last value.
        if (!closed_.load(std::memory_order_acquire)) return std::nullopt;
        pos.seen = published_.load(std::memory_order_acquire);
        if (next >= pos.seen) return RecvResult<T>(Closed{});
      }
    }
    // The value at `next` has been published: the slot holds it, or a later
    // one when this receiver fell more than the capacity behind.
    Slot& s = slots_[next & mask_];
    uint64_t seq = s.seq.load(std::memory_order_acquire);
    if (seq == next + 1) {
      Shared<T> value;
      {
        SlotLock sl(s);
        if (s.seq.load(std::memory_order_relaxed) == next + 1) value = s.value;
      }
      if (value) {
        ++next;
        // A receiver that is behind reads the following slots next: fetch
        // them ahead in the same two steps (the slot, then the value it
        // keeps, whose count this receiver writes), touching published slots
        // only: reading a slot that a publisher is about to fill would take
        // its line from under it.
        if (next + 2 * kAhead < pos.seen) __builtin_prefetch(&slots_[(next + 2 * kAhead) & mask_], 1);
        if (next + kAhead < pos.seen) {
          if (const T* v = slots_[(next + kAhead) & mask_].hint.load(std::memory_order_relaxed)) {
            __builtin_prefetch(reinterpret_cast<const char*>(v) - sizeof(long), 1);
            __builtin_prefetch(v);
          }
        }
        return RecvResult<T>(std::move(value));
      }
      seq = s.seq.load(std::memory_order_acquire);  // replaced meanwhile
    }
    // The slot has been reused: this receiver fell more than the capacity
    // behind. Continue from the oldest value still kept.
    const uint64_t now = std::max(published_.load(std::memory_order_acquire), seq);
    const uint64_t oldest = now > slots_.size() ? now - slots_.size() : 0;
    const uint64_t missed = oldest > next ? oldest - next : 1;
    next = std::max(oldest, next + 1);
    return RecvResult<T>(Lagged{missed});
  }

  // Polls, then yields, until a receive at `next` would not wait or the
  // polling time (or `deadline`, when given) is over.
  std::optional<RecvResult<T>> spin_take(ReadPosition& next, const std::chrono::steady_clock::time_point* deadline) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = deadline ? std::min(start + kSpinTime, *deadline) : start + kSpinTime;
    for (auto poll = start;;) {
      if (ready(next.next)) {
        if (auto r = take(next)) return r;
      }
      if (poll >= end) break;
      poll = std::min(poll + kPollGap, end);
      while (Clock::now() < poll) cpu_relax();
    }
    for (int i = 0; i < kYields && !(deadline && Clock::now() >= *deadline); ++i) {
      if (ready(next.next)) {
        if (auto r = take(next)) return r;
      }
      std::this_thread::yield();
    }
    return take(next);
  }

  // Sleeps until a value at `next` or the close is visible; false on time-out.
  // The sleeper count lives under the tail lock, so a publish either sees
  // this sleeper (and wakes it) or happened before the check under that lock.
  bool sleep_until_ready(uint64_t next, const std::chrono::steady_clock::time_point* deadline) {
    {
      std::lock_guard<SpinLock> lock(mu_);
      if (next < published_.load(std::memory_order_relaxed) || closed_.load(std::memory_order_relaxed)) return true;
      ++sleepers_;
    }
    bool ready_now = true;
    {
      std::unique_lock l(wait_mu_);
      while (!ready(next)) {
        if (!deadline) {
          wait_cv_.wait(l);
        } else if (wait_cv_.wait_until(l, *deadline) == std::cv_status::timeout) {
          ready_now = false;
          break;
        }
      }
    }
    std::lock_guard<SpinLock> lock(mu_);
    --sleepers_;
    return ready_now;
  }

  void wake_sleepers() {
    { std::lock_guard l(wait_mu_); }
    wait_cv_.notify_all();
  }

  // Read by everyone, written rarely: kept off the publishers' line.
  std::vector<Slot> slots_;
  const uint64_t mask_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> receiver_hint_{0};  // receivers_ as seen without the lock

  // The publishers' line.
  alignas(64) mutable SpinLock mu_;  // guards receivers_, callbacks_, sleepers_; orders publishes
  size_t receivers_ = 0;
  size_t sleepers_ = 0;  // receivers asleep in wait_cv_
  Wakeups callbacks_;
  uint64_t last_receiver_id_ = 0;

  // The position of the next value (the tail), written under mu_ once per
  // publish and polled by receivers: a line of its own, so that a receiver
  // waiting for the next value does not pull the slot line the publisher is
  // filling, nor the publishers' lock.
  alignas(64) std::atomic<uint64_t> published_{0};

  alignas(64) std::mutex wait_mu_;  // pairs with wait_cv_ for sleeping receivers
  std::condition_variable wait_cv_;
};

// One reader of a broadcast channel, with its own position. Movable, not
// copyable; dropping it releases its claim on unread values.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<BroadcastChannel<T>> ch) : ch_(std::move(ch)) {
    const auto attached = ch_->attach();
    next_.next = next_.seen = attached.next;
    id_ = attached.id;
  }
  Receiver(Receiver&& o) noexcept
      : ch_(std::move(o.ch_)), next_(o.next_), id_(o.id_), gauge_(std::move(o.gauge_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
      next_ = o.next_;
      id_ = o.id_;
      gauge_ = std::move(o.gauge_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits for the next value, a lag report or the close.
  RecvResult<T> recv() { return noted(ch_->recv(next_)); }
  std::optional<RecvResult<T>> try_recv() { return noted(ch_->try_recv(next_)); }
  std::optional<RecvResult<T>> recv_for(std::chrono::nanoseconds timeout) {
    return noted(ch_->recv_for(next_, timeout));
  }
  // This receiver's gauge (made on the first call; the same one after).
  // Called by the receiver's own thread, or before the receiver is handed
  // to it.
  std::shared_ptr<const ReadGauge> gauge() {
    if (!gauge_ && ch_) {
      gauge_ = std::make_shared<ReadGauge>(ch_, &ch_->published_position(), ch_->capacity(), next_.next);
    }
    return gauge_;
  }
  // Calls `cb` once as soon as a receive would not wait (see
  // BroadcastChannel::notify_when_ready). A receiver is used by one thread.
  void notify_when_ready(std::function<void()> cb) { ch_->notify_when_ready(next_.next, id_, std::move(cb)); }

 private:
  template <typename R>
  R noted(R r) {
    if (gauge_) gauge_->taken(next_.next);
    return r;
  }
  void reset() {
    if (gauge_) gauge_->gone();
    gauge_.reset();
    if (ch_) ch_->detach(id_);
    ch_.reset();
  }
  std::shared_ptr<BroadcastChannel<T>> ch_;
  ReadPosition next_;
  uint64_t id_ = 0;
  std::shared_ptr<ReadGauge> gauge_;  // null until asked for
};

}  // namespace velko::core
