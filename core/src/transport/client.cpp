/*
 * Settles on one set of credentials, then spends its time on sessions that use them. `run` tries
 * `load` first and falls back to one of two enrolment loops, by join token or through the local
 * gate; both call `ensure_enrolled`. From then on the credentials stay fixed, and how a session
 * ended picks the next wait: the refusal sleep or the jittered backoff. Refusals are recognised by
 * searching error texts, so the wording of those errors is part of the control flow.
 */
#include "transport/client.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "company.h"
#include "transport/session.h"

namespace velko::core::transport {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlatformName = "macos";

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Receives the error of an aborted wait in place of a throw; it is not passed on, so a sleep cut
  // short looks like a full one.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

enroll::EnrollRequest request_for(const TaskStart& start, std::optional<std::string> owner) {
  return enroll::EnrollRequest{start.hostname, std::string(kPlatformName), start.os_version, std::move(owner)};
}

// Enrolment with the join token, retried until it succeeds; nothing when the
// backend refused the token (then nothing is ever retried).
asio::awaitable<std::optional<enroll::Credentials>> enroll_with_token(const TaskStart& start, const std::string& token,
                                                                      const std::shared_ptr<state::State>& state,
                                                                      const BackendContext& ctx, TaskDeps& deps) {
  const enroll::EnrollRequest request = request_for(start, start.owner);
  auto delay = ctx.reconnect.enroll_first_retry;
  for (;;) {
    Result<enroll::Credentials> enrolled =
        co_await deps.ensure_enrolled(state, start.backend_url, token, request, ctx.http());
    if (enrolled.ok()) co_return std::move(enrolled).value();
    const std::string text = enrolled.error().text();
    // `ensure_enrolled` gives this text to an answer outside 2xx. Rewording it there without
    // changing this search would turn a refusal into endless retries.
    if (text.find("enroll rejected") != std::string::npos) {
      spdlog::error("enrollment rejected — not retrying error={}", text);
      co_return std::nullopt;
    }
    spdlog::warn("enrollment failed error={} retry_in_secs={}", text,
                 std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    co_await deps.sleep(delay);
    // The doubling follows the sleep, so the first retry uses the start value. The defaults give
    // 30, 60, 120, 240, 480 and then 600 seconds, as 960 is cut to the cap.
    delay = std::min(delay * 2, ctx.reconnect.enroll_max_retry);
  }
}

// Serves the company-enrolment gate until one request enrols the device;
// nothing when the gate's channel closed first.
asio::awaitable<std::optional<enroll::Credentials>> enroll_through_gate(const TaskStart& start,
                                                                        const std::shared_ptr<state::State>& state,
                                                                        agent::Agent& agent, const BackendContext& ctx,
                                                                        TaskDeps& deps) {
  company::RequestReceiver requests = agent.company().wait(start.company_marker);
  for (;;) {
    std::optional<company::Request> req = co_await requests.recv();
    if (!req) {
      agent.company().done();
      co_return std::nullopt;
    }
    const enroll::EnrollRequest request = request_for(start, req->owner ? req->owner : start.owner);
    Result<enroll::Credentials> enrolled =
        co_await deps.ensure_enrolled(state, start.backend_url, req->token, request, ctx.http());
    if (enrolled.ok()) {
      req->reply.send(company::Outcome());
      agent.company().done();
      co_return std::move(enrolled).value();
    }
    const std::string text = enrolled.error().text();
    spdlog::warn("enrolment from the app failed error={}", text);
    // Unlike the join-token loop, a refusal does not end this one: the requester is told of the
    // failure, and the next request may bring another token.
    req->reply.send(company::failure_from_enroll_error(text));
  }
}

}  // namespace

TaskDeps default_task_deps() {
  TaskDeps d;
  d.load = [](state::State& s) { return enroll::load(s); };
  d.ensure_enrolled = [](std::shared_ptr<state::State> s, std::string url, std::string token, enroll::EnrollRequest req,
                         enroll::HttpContext http) {
    return enroll::ensure_enrolled(std::move(s), std::move(url), std::move(token), std::move(req), std::move(http));
  };
  d.session = [](const enroll::Credentials& c, std::shared_ptr<agent::Agent> a, const BackendContext& ctx) {
    return connect_and_serve(c, std::move(a), ctx);
  };
  d.sleep = timer_sleep;
  d.jitter = [](uint64_t n) { return fastrand_ms(n); };
  return d;
}

// `ctx` is held by reference across every suspension, so its owner must keep it alive until the
// task has ended. The other arguments live in the coroutine's frame.
asio::awaitable<void> run(TaskStart start, std::shared_ptr<state::State> state, std::shared_ptr<agent::Agent> agent,
                          const BackendContext& ctx, TaskDeps deps) {
  std::optional<enroll::Credentials> creds;
  // A failed load counts as not enrolled; enrolment stores afresh.
  if (auto loaded = deps.load(*state); loaded.ok()) creds = std::move(loaded).value();
  if (!creds && start.join_token) {
    creds = co_await enroll_with_token(start, *start.join_token, state, ctx, deps);
    if (!creds) co_return;
  } else if (!creds) {
    creds = co_await enroll_through_gate(start, state, *agent, ctx, deps);
    if (!creds) co_return;
  }

  const auto& rc = ctx.reconnect;
  Backoff backoff(rc.backoff_start_ms, rc.backoff_max_ms);
  for (;;) {
    const auto began = Clock::now();
    SendStatus ended = co_await deps.session(*creds, agent, ctx);
    if (!ended) {
      // A short session that ended normally keeps the current delay, which still grows below, so a
      // backend that closes sessions at once is contacted less and less often.
      if (Clock::now() - began > rc.reset_after) backoff.reset();
    } else if (is_refusal(ended->text)) {
      spdlog::error(
          "backend rejected this device (removed by an admin?) — run `sudo velko uninstall` to remove Velko; "
          "retrying in 1 h");
      // The `continue` skips the jittered wait and `grow()`, so a refusal changes neither the
      // delay nor the attempt count. The same credentials are tried again afterwards.
      co_await deps.sleep(rc.refused_sleep);
      continue;
    } else if (backoff.count_error()) {
      spdlog::warn("transport disconnected error={} attempts={}", ended->text, backoff.attempts());
    } else {
      spdlog::debug("transport disconnected error={}", ended->text);
    }
    // With the default jitter the backoff value is the width of the range, not its floor: 1000
    // gives a wait of 1000 to 1999 ms, the 30000 cap one of 1000 to 30999 ms. Default values run
    // 1000, 2000, 4000, 8000, 16000, 30000.
    co_await deps.sleep(std::chrono::milliseconds(deps.jitter(backoff.ms())));
    backoff.grow();
  }
}

// Spreads out reconnects and is no source of secure randomness. With n = 30000 and 123456789 ns
// into the second, the remainder is 6789 and the result 7789. An n of 0 becomes a modulus of 1,
// which avoids a division by zero and gives 1000.
uint64_t fastrand_ms_at(uint64_t n, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  uint64_t nanos = 0;
  if (since.count() >= 0) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
  }
  return 1'000 + nanos % std::max<uint64_t>(n, 1);
}

uint64_t fastrand_ms(uint64_t n) { return fastrand_ms_at(n, std::chrono::system_clock::now()); }

// Both searches are needed, as "4001" does not contain "401".
bool is_refusal(std::string_view error_text) {
  return error_text.find("401") != std::string_view::npos || error_text.find("4001") != std::string_view::npos;
}

}  // namespace velko::core::transport
