// Test access to a running handle: its blocking pool, agent and bus. Not
// part of the C interface; only tests include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "handle.h"

namespace velko::ffi::testing {

// Runs `job` on the handle's blocking pool, as the core's own jobs run.
inline void post_blocking(velko_agent_handle* handle, std::function<void()> job) {
  boost::asio::post(handle->runtime->blocking(), std::move(job));
}

// Becomes ready once the handle's runtime, and with it whatever its queues
// held, is gone (possibly well after `velko_agent_shutdown` returned).
inline std::shared_future<void> runtime_gone(velko_agent_handle* handle) {
  auto gone = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = gone->get_future().share();
  handle->runtime->on_destroyed([gone] { gone->set_value(); });
  return f;
}

// Waits, at most `limit`, until every async worker of the handle has taken
// a job posted now. The workers take jobs in the order they were queued, so
// whatever this thread queued before (the start's tasks) has then had its
// turn. False when the wait ran out.
inline bool async_queue_passed(velko_agent_handle* handle, std::chrono::milliseconds limit) {
  struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    size_t arrived = 0;  // guarded by mu
  };
  auto b = std::make_shared<Barrier>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto all_arrived = [b] { return b->arrived >= kAsyncWorkers; };
  for (size_t i = 0; i < kAsyncWorkers; ++i) {
    boost::asio::post(handle->runtime->executor(), [b, deadline, all_arrived] {
      std::unique_lock lock(b->mu);
      ++b->arrived;
      b->cv.notify_all();
      // Holds this worker until the others have arrived too.
      b->cv.wait_until(lock, deadline, all_arrived);
    });
  }
  std::unique_lock lock(b->mu);
  return b->cv.wait_until(lock, deadline, all_arrived);
}

inline const std::shared_ptr<core::agent::Agent>& agent_of(velko_agent_handle* handle) { return handle->agent; }

inline const core::Bus& bus_of(velko_agent_handle* handle) { return *handle->bus; }

}  // namespace velko::ffi::testing
