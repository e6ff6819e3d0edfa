// Outbox delivery: pending alert rows become "alert" messages.
#include "transport/send.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <spdlog/spdlog.h>

#include "util/datetime.h"

namespace velko::core::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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
    // Only the body goes out: a row whose other columns did not read back
    // (its time, say) is sent as long as the body is an alert.
    auto alert = events::alert_from_json(row.body);
    if (!alert.ok()) {
      // A column that did not read back explains more than what was left of
      // it; otherwise the reader's own text, without the kind prefix.
      spdlog::warn("retiring unparseable outbox row seq={} error={}", row.seq,
                   row.unreadable ? *row.unreadable : alert.error().message());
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
