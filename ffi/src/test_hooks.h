// Test access to a running handle: its blocking pool, agent and bus. Not
// part of the C interface; only tests include it.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/post.hpp>

#include "handle.h"

namespace velko::ffi::testing {

// Runs `job` on the handle's blocking pool, as the core's own jobs run.
inline void post_blocking(velko_agent_handle* handle, std::function<void()> job) {
  boost::asio::post(handle->runtime->blocking(), std::move(job));
}

inline const std::shared_ptr<core::agent::Agent>& agent_of(velko_agent_handle* handle) { return handle->agent; }

inline const core::Bus& bus_of(velko_agent_handle* handle) { return *handle->bus; }

}  // namespace velko::ffi::testing
