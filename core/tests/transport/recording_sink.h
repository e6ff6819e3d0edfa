// Test doubles of the backend channel: a write half that records every
// frame (or fails, or never completes), a runner for one awaitable, and
// numbered alerts to deliver.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "events/verdict.h"
#include "transport/sink.h"
#include "util/datetime.h"

namespace velko::core::transport::test {

// Alert `n`: its own rule, file and second.
inline events::Alert make_alert(int n) {
  events::Verdict v;
  v.rule_id = "rule-" + std::to_string(n);
  v.title = "t";
  v.severity = events::Severity::High;
  v.subject = events::FileSubject{"/tmp/f" + std::to_string(n), std::nullopt};
  v.ts = util::DateTime::from_unix(1700000000 + n);
  return events::Alert::make(std::move(v), events::Action::None);
}

class RecordingSink : public FrameSink {
 public:
  boost::asio::awaitable<SendStatus> send_text(std::string text) override {
    if (hang) {
      // Completes only when cancelled.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      abandoned = true;
      co_return SessionError{"abandoned"};
    }
    if (fail_after && frames.size() >= *fail_after) co_return SessionError{"broken pipe"};
    frames.push_back(std::move(text));
    co_return std::nullopt;
  }

  std::vector<std::string> frames;
  // Frames accepted before every further send fails with "broken pipe".
  std::optional<size_t> fail_after;
  bool hang = false;
  bool abandoned = false;
};

// Wrapped so that a result without a default value can travel back.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Runs `aw` on `io` to its end and returns its value.
template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, as_optional(std::move(aw)), boost::asio::use_future);
  io.restart();
  io.run();
  return std::move(*fut.get());
}

}  // namespace velko::core::transport::test
