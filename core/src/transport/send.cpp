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
#include <spdlog/spdlog.h>

#include "ipc/blocking.h"
#include "util/datetime.h"

namespace velko::core::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<SendStatus> send_json(FrameSink& sink, const ClientMsg& msg, Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::string text = write_client_msg(msg);
  // A deadline past the clock's range is no deadline.
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) co_return co_await sink.send_text(std::move(text));
  asio::steady_timer timer(co_await asio::this_coro::executor, now + timeout);
  boost::system::error_code ec;
  auto raced = co_await (sink.send_text(std::move(text)) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() == 1) co_return SessionError{"send timeout"};
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<SendStatus> send_software(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  std::vector<inventory::SoftwareItem> stored = agent->software();
  if (stored.empty()) co_return std::nullopt;
  SoftwareMsg msg;
  msg.items.reserve(stored.size());
  for (const auto& s : stored) msg.items.push_back(software_wire(s));
  auto summary = agent->state()->software_summary();
  if (summary.ok() && summary->scanned_at) {
    msg.scanned_at = *summary->scanned_at;
  } else {
    msg.scanned_at = util::DateTime::now_utc().unix_seconds();
  }
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> send_extensions(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  std::vector<inventory::BrowserExtension> stored = agent->extensions();
  if (stored.empty()) co_return std::nullopt;
  ExtensionsMsg msg;
  msg.items.reserve(stored.size());
  for (const auto& e : stored) msg.items.push_back(extension_wire(e));
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> send_startup(std::shared_ptr<agent::Agent> agent, FrameSink& sink) {
  std::vector<inventory::StartupItem> stored = agent->startup_items();
  if (stored.empty()) co_return std::nullopt;
  StartupMsg msg;
  msg.items.reserve(stored.size());
  for (const auto& s : stored) msg.items.push_back(startup_wire(s));
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> send_heartbeat(std::shared_ptr<agent::Agent> agent, FrameSink& sink, SentMap& sent,
                                           uint32_t& counter, asio::any_io_executor blocking) {
  // The refresh holds its own reference: it finishes even if the session
  // goes away meanwhile. Its failure leaves the store as it was.
  auto refresh = [a = agent]() {
    a->record_protection_controls();
    a->record_ai_inventory();
    return true;
  };
  auto refreshed = co_await ipc::run_blocking(blocking, refresh);
  if (refreshed.index() == 1) {
    spdlog::debug("control refresh failed error={}", std::get<1>(refreshed).what);
  }

  const bool full = sent.empty() || counter >= kFullListAfter;
  auto controls = agent->state()->controls();
  if (!controls.ok()) co_return SessionError{controls.error().text()};
  HeartbeatMsg msg;
  for (const auto& c : *controls) {
    if (!full) {
      auto it = sent.find(c.control);
      if (it != sent.end() && it->second.first == c.value && it->second.second == c.compliant) continue;
    }
    sent[c.control] = {c.value, c.compliant};
    msg.controls.push_back(control_wire(c));
  }
  counter = full ? 0 : counter + 1;
  msg.content_version = agent->content()->version;
  const ClientMsg out(std::move(msg));
  co_return co_await send_json(sink, out);
}

asio::awaitable<SendStatus> drain_outbox(std::shared_ptr<agent::Agent> agent, FrameSink& sink, InFlight& in_flight,
                                         Clock::time_point start) {
  agent->flush_repeats(util::DateTime::now_utc());
  std::erase_if(in_flight, [start](const auto& entry) {
    const Clock::duration age = start > entry.second ? start - entry.second : Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(age) >= kInFlightExpiry;
  });
  state::State& store = *agent->state();
  auto rows = store.outbox_pending(kDrainRows);
  if (!rows.ok()) co_return SessionError{rows.error().text()};
  for (const auto& row : *rows) {
    if (row.kind != "alert") continue;
    if (in_flight.contains(row.seq)) continue;
    auto alert = row.unreadable ? Result<events::Alert>(Error::db(*row.unreadable)) : events::alert_from_json(row.body);
    if (!alert.ok()) {
      // The reader's own text, without the core error's kind prefix.
      spdlog::warn("retiring unparseable outbox row seq={} error={}", row.seq, alert.error().message());
      (void)store.outbox_ack_seq(row.seq);
      continue;
    }
    const ClientMsg msg(AlertMsg{alert_wire(*alert)});
    auto sent = co_await send_json(sink, msg);
    if (sent) co_return sent;
    in_flight[row.seq] = start;
  }
  co_return std::nullopt;
}

}  // namespace velko::core::transport
