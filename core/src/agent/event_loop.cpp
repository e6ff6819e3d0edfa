// The agent's event loop: the single task that takes the bus's events in
// arrival order and handles them on the blocking pool, one at a time.
//
// The loop waits (without holding a worker) until an event is ready, then
// starts one job on the blocking pool and waits for it. The job handles that
// event and then every further event that is already waiting, up to
// kMaxEventsPerJob, before it hands control back: under load this saves two
// thread hand-offs per event, while events are still handled strictly one at
// a time and in channel order, and never on the async workers.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "agent/agent.h"
#include "async_wake.h"

namespace velko::core::agent {

namespace asio = boost::asio;

namespace {

// Events one job handles before the loop takes over again, so that a steady
// stream still passes through the loop now and then.
constexpr size_t kMaxEventsPerJob = 256;

void log_lag(Agent& agent, const Lagged& lag) {
  agent.note_lag(lag.missed);
  spdlog::warn("event bus lagged; some events skipped dropped={}", lag.missed);
}

// Handles one event into `group`; an unexpected failure (exception) is
// logged as a panic and the next event goes on.
void handle_one(Agent& agent, const events::Event& event, AlertGroup& group) {
  try {
    agent.handle_event_into(event, util::DateTime::now_utc(), group);
  } catch (const std::exception& e) {
    spdlog::error("PANIC in agent error={}", e.what());
  } catch (...) {
    spdlog::error("PANIC in agent");
  }
}

// Stores the group's alerts; an event none of whose alerts could be stored
// is logged as failed.
void commit(Agent& agent, AlertGroup& group) {
  try {
    agent.commit_alerts(group);
  } catch (const std::exception& e) {
    spdlog::error("PANIC in agent error={}", e.what());
  } catch (...) {
    spdlog::error("PANIC in agent");
  }
  for (const auto& e : group.errors) spdlog::warn("event handling failed error={}", e.text());
  group.errors.clear();
}

// The job on the blocking pool. `events` belongs to the waiting loop, which
// does not touch it until the job has ended. True when the channel closed.
// Arguments are taken by value so that they live in the coroutine frame.
// The alerts of the events the job handles are stored together when it
// ends (or when the group is full), and only then published.
asio::awaitable<bool> handle_job(std::shared_ptr<Agent> agent, Receiver<events::Event>* events,
                                 Shared<events::Event> first) {
  AlertGroup group;
  handle_one(*agent, *first, group);
  first.reset();
  bool closed = false;
  for (size_t handled = 1; handled < kMaxEventsPerJob;) {
    auto next = events->try_recv();
    if (!next) break;
    if (const auto* lag = std::get_if<Lagged>(&*next)) {
      log_lag(*agent, *lag);
      continue;
    }
    if (std::holds_alternative<Closed>(*next)) {
      closed = true;
      break;
    }
    handle_one(*agent, *std::get<Shared<events::Event>>(*next), group);
    ++handled;
  }
  commit(*agent, group);
  co_return closed;
}

}  // namespace

asio::awaitable<void> Agent::run_from(std::shared_ptr<Agent> agent, Receiver<events::Event> events,
                                      asio::any_io_executor blocking) {
  for (;;) {
    std::optional<RecvResult<events::Event>> next = events.try_recv();
    if (!next) {
      // Nothing ready: wait without holding a worker thread.
      // Named, not a temporary of the co_await expression: g++ 12 may
      // destroy such temporaries twice.
      WakeArm arm = [&events](std::function<void()> cb) { events.notify_when_ready(std::move(cb)); };
      co_await wait_for_wake(std::move(arm));
      continue;
    }
    if (const auto* lag = std::get_if<Lagged>(&*next)) {
      log_lag(*agent, *lag);
      continue;
    }
    if (std::holds_alternative<Closed>(*next)) break;
    Shared<events::Event> event = std::get<Shared<events::Event>>(std::move(*next));

    bool closed = false;
    try {
      auto job = asio::co_spawn(blocking, handle_job(agent, &events, std::move(event)), asio::use_awaitable);
      closed = co_await std::move(job);
    } catch (const std::exception& e) {
      // The pool could not run the job (it was stopped): end as on close.
      spdlog::warn("event loop stopped error={}", e.what());
      break;
    }
    if (closed) break;
  }
  co_return;
}

}  // namespace velko::core::agent
