/*
 * Sends single messages over the session's frame sink, with a deadline, and builds the three
 * inventory messages. The list senders copy the agent's records into wire form and pass the
 * message to send_json, whose status they return. With an empty list they send nothing and return
 * nullopt, the same value as for a send without error.
 */
#include "transport/send.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/datetime.h"

namespace velko::core::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<SendStatus> send_json(FrameSink& sink, const ClientMsg& msg, Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::string text = write_client_msg(msg);
  // A deadline past the clock's range is no deadline.
  const Clock::time_point now = Clock::now();
  // Compares against the room left on the clock, because now + timeout could overflow for a huge
  // timeout.
  if (timeout > Clock::time_point::max() - now) co_return co_await sink.send_text(std::move(text));
  asio::steady_timer timer(co_await asio::this_coro::executor, now + timeout);
  boost::system::error_code ec;
  // Whichever finishes first cancels the other. The timer's error goes into ec, so that its
  // cancellation after a finished send does not throw. Index 1 means the timer won.
  auto raced = co_await (sink.send_text(std::move(text)) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() == 1) co_return SessionError{"send timeout"};
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<SendStatus> send_software(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  SoftwareMsg msg;
  for (const auto& s : agent->software()) msg.items.push_back(software_wire(s));
  if (msg.items.empty()) co_return std::nullopt;
  // The newest stored scan time; the current time when the store has none.
  auto summary = agent->state()->software_summary();
  // A failed summary query is treated like a missing scan time and does not stop the send.
  msg.scanned_at = summary.ok() && summary->scanned_at ? *summary->scanned_at : util::DateTime::now_utc().unix_seconds();
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> send_extensions(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  ExtensionsMsg msg;
  for (const auto& e : agent->extensions()) msg.items.push_back(extension_wire(e));
  if (msg.items.empty()) co_return std::nullopt;
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> send_startup(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  StartupMsg msg;
  for (const auto& s : agent->startup_items()) msg.items.push_back(startup_wire(s));
  if (msg.items.empty()) co_return std::nullopt;
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

}  // namespace velko::core::transport
