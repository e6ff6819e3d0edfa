// Moving blocking work off the async workers.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velko::core::ipc {

// A blocking task that ended without a value: its description.
struct TaskFailure {
  std::string what;
};

template <typename T>
using Joined = std::variant<T, TaskFailure>;

// Runs `f` (returning a value, not void) as one task on the blocking pool
// `pool` and resumes the caller on its own executor with the value, or with
// the description of the exception that ended it. The task finishes even if
// the awaiting connection has gone away.
//
// `f` is taken by reference and must outlive the await: callers keep it in
// a named local. g++ 12 may destroy a temporary with a destructor that is
// part of a co_await expression twice, so none is made there.
template <typename F>
boost::asio::awaitable<Joined<std::invoke_result_t<F&>>> run_blocking(const boost::asio::any_io_executor& pool, F& f) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "return a value from blocking work");
  F* fp = &f;
  try {
    // Wrapped so that a result without a default value can travel back.
    std::optional<T> value = co_await boost::asio::co_spawn(
        pool, [fp]() -> boost::asio::awaitable<std::optional<T>> { co_return (*fp)(); }, boost::asio::use_awaitable);
    co_return Joined<T>(std::in_place_index<0>, std::move(*value));
  } catch (const std::exception& e) {
    co_return Joined<T>(std::in_place_index<1>, TaskFailure{e.what()});
  } catch (...) {
    co_return Joined<T>(std::in_place_index<1>, TaskFailure{"task ended by an unknown exception"});
  }
}

// Blocking tasks the control socket runs at once. The daemon's blocking pool
// (8 threads) also handles every event and the backend's work; commands that
// any local program may send (a first look, an audit, an inventory refresh)
// must not be able to take all of its threads. A task waits here, without
// holding a thread, until one of the slots is free. Thread-safe.
inline constexpr size_t kMaxBlockingCommands = 4;

class BlockingSlots {
 public:
  explicit BlockingSlots(size_t slots) : capacity_(slots > 0 ? slots : 1) {}
  // Completes once a slot is taken, looking again every few milliseconds
  // while all are taken; every taken slot is given back once.
  boost::asio::awaitable<void> acquire() {
    if (try_acquire()) co_return;
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    while (!try_acquire()) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  void release() { taken_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  bool try_acquire() {
    size_t n = taken_.load(std::memory_order_acquire);
    do {
      if (n >= capacity_) return false;
    } while (!taken_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
  }
  size_t capacity_;
  std::atomic<size_t> taken_{0};
};

}  // namespace velko::core::ipc
