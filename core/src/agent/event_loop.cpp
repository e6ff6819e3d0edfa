// The agent's event loop: the single task that takes the bus's events in
// arrival order and handles each on the blocking pool, one at a time.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "agent/agent.h"
#include "async_wake.h"

namespace velko::core::agent {

namespace asio = boost::asio;

namespace {

// The outcome of one job on the blocking pool: nothing when it failed
// unexpectedly (an exception), else handle_event's result.
using JobResult = std::optional<Result<std::vector<events::Alert>>>;

}  // namespace

asio::awaitable<void> Agent::run_from(std::shared_ptr<Agent> agent, Receiver<events::Event> events,
                                      asio::any_io_executor blocking) {
  for (;;) {
    std::optional<RecvResult<events::Event>> next = events.try_recv();
    if (!next) {
      // Nothing ready: wait without holding a worker thread.
      co_await wait_for_wake([&events](std::function<void()> cb) { events.notify_when_ready(std::move(cb)); });
      continue;
    }
    if (const auto* lag = std::get_if<Lagged>(&*next)) {
      spdlog::warn("event bus lagged; some events skipped dropped={}", lag->missed);
      continue;
    }
    if (std::holds_alternative<Closed>(*next)) break;
    Shared<events::Event> event = std::get<Shared<events::Event>>(std::move(*next));

    JobResult result;
    try {
      result = co_await asio::co_spawn(
          blocking,
          [agent, event]() -> asio::awaitable<JobResult> {
            try {
              co_return agent->handle_event(*event, util::DateTime::now_utc());
            } catch (const std::exception& e) {
              spdlog::error("PANIC in agent error={}", e.what());
            } catch (...) {
              spdlog::error("PANIC in agent");
            }
            co_return std::nullopt;
          },
          asio::use_awaitable);
    } catch (const std::exception& e) {
      // The pool could not run the job (it was stopped): end as on close.
      spdlog::warn("event loop stopped error={}", e.what());
      break;
    }
    if (result && !result->ok()) spdlog::warn("event handling failed error={}", result->error().text());
  }
  co_return;
}

}  // namespace velko::core::agent
