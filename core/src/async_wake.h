// Waiting on an Asio executor for a wake-up callback from any thread.
//
// `arm` is handed a callback that may be called once from any thread (or at
// once, from within `arm`); the coroutine resumes on its own executor when it
// is called. The pending wait lives inside an Asio channel, so an io_context
// that is destroyed while the wait is pending releases it; a callback that
// comes after the waiting coroutine is gone does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velko::core {

using WakeArm = std::function<void(std::function<void()>)>;

// Resumes once the armed callback has been called.
boost::asio::awaitable<void> wait_for_wake(WakeArm arm);
// The same, bounded: false when `limit` passed first.
boost::asio::awaitable<bool> wait_for_wake_for(WakeArm arm, std::chrono::nanoseconds limit);

}  // namespace velko::core
