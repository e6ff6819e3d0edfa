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
