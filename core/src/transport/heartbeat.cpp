// The heartbeat: the session's sign of life and its report of control states.
#include "transport/send.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <spdlog/spdlog.h>

#include "ipc/blocking.h"

namespace velko::core::transport {

namespace asio = boost::asio;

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

}  // namespace velko::core::transport
