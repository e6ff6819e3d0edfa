// Test access to a running handle: its blocking pool, agent and bus. Not
// part of the C interface; only tests include it.
#pragma once

#include <functional>
#include <future>
#include <memory>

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

inline const std::shared_ptr<core::agent::Agent>& agent_of(velko_agent_handle* handle) { return handle->agent; }

inline const core::Bus& bus_of(velko_agent_handle* handle) { return *handle->bus; }

}  // namespace velko::ffi::testing
