/*
 * Turns a callback-style wake-up into something a coroutine can await, with or without a time
 * limit. Each wait arms its own one-slot channel and suspends until the callback sends into it.
 */
#include "async_wake.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velko::core {

namespace {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::shared_ptr<WakeChannel> arm_channel(const asio::any_io_executor& ex, const WakeArm& arm) {
  // The slot keeps a wake that comes while `arm` is still running, before anyone receives.
  auto ch = std::make_shared<WakeChannel>(ex, 1);
  // The callback holds the channel weakly, so one called after the wait has ended finds nothing
  // and does nothing.
  std::weak_ptr<WakeChannel> weak = ch;
  arm([weak] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{});
  });
  return ch;
}

}  // namespace

asio::awaitable<void> wait_for_wake(WakeArm arm) {
  auto ex = co_await asio::this_coro::executor;
  auto ch = arm_channel(ex, arm);
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> wait_for_wake_for(WakeArm arm, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto ch = arm_channel(ex, arm);
  asio::steady_timer timer(ex, std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  boost::system::error_code rec;
  boost::system::error_code tec;
  // The first to finish cancels the other; index 0 is the wake, 1 the timer.
  auto r = co_await (ch->async_receive(asio::redirect_error(asio::use_awaitable, rec)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
  co_return r.index() == 0;
}

}  // namespace velko::core
