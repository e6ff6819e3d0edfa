// The backend task: the one long-lived task of the backend channel.
//
// `run` obtains the device's credentials once (stored ones; else an
// enrolment with the join token, retried with a delay doubling from 30
// seconds to at most 10 minutes, ended for good by a refusal; else the
// requests a local client hands over through the company-enrolment gate)
// and then keeps one session at a time for the rest of the process's life,
// reconnecting after each end with a jittered doubling delay, and backing
// off for an hour when the backend refuses the device. Its failures never
// leave it: they become log records and delays. It returns only when
// enrolment was refused or the gate closed; otherwise it ends when its
// runtime is shut down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "state/state.h"
#include "transport/backend_context.h"
#include "transport/enroll.h"
#include "transport/sink.h"

namespace velko::core::transport {

// The task's start values.
struct TaskStart {
  std::string backend_url;
  std::optional<std::string> join_token;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  // The owner sent with an enrolment (a gate request may name its own).
  std::optional<std::string> owner;
  // Handed to the company-enrolment gate.
  std::optional<std::string> company_marker;
};

// What the task calls out to; production defaults below, tests put fakes.
struct TaskDeps {
  std::function<Result<std::optional<enroll::Credentials>>(state::State&)> load;
  std::function<boost::asio::awaitable<Result<enroll::Credentials>>(
      std::shared_ptr<state::State>, std::string, std::string, enroll::EnrollRequest, enroll::HttpContext)>
      ensure_enrolled;
  std::function<boost::asio::awaitable<SendStatus>(const enroll::Credentials&, std::shared_ptr<agent::Agent>,
                                                   const BackendContext&)>
      session;
  // The task's sleeps (a test may record them instead of waiting).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // The jittered delay of a backoff value (`fastrand_ms`).
  std::function<uint64_t(uint64_t)> jitter;
};

// `enroll::load`, `enroll::ensure_enrolled`, `connect_and_serve`, a steady
// timer on the caller's executor and `fastrand_ms`.
TaskDeps default_task_deps();

boost::asio::awaitable<void> run(TaskStart start, std::shared_ptr<state::State> state,
                                 std::shared_ptr<agent::Agent> agent, const BackendContext& ctx,
                                 TaskDeps deps = default_task_deps());

// 1000 plus the sub-second nanoseconds of `now` since the Unix epoch (0
// before the epoch) modulo max(n, 1): from 1000 to 1000 + n - 1.
uint64_t fastrand_ms_at(uint64_t n, std::chrono::system_clock::time_point now);
// The same at the wall clock's current time.
uint64_t fastrand_ms(uint64_t n);

// True for a session error that means the backend refused the device: its
// text holds "401" or "4001".
bool is_refusal(std::string_view error_text);

// The session loop's backoff between sessions.
class Backoff {
 public:
  explicit Backoff(uint64_t start_ms = 1'000, uint64_t max_ms = 30'000)
      : start_(start_ms), max_(max_ms), ms_(start_ms) {}
  uint64_t ms() const { return ms_; }
  uint32_t attempts() const { return attempts_; }
  void reset() {
    ms_ = start_;
    attempts_ = 0;
  }
  // Counts a session that ended in an error (saturating); true when this
  // one is logged as a warning: the first since the reset and every 20th.
  bool count_error() {
    if (attempts_ != UINT32_MAX) ++attempts_;
    return attempts_ == 1 || attempts_ % 20 == 0;
  }
  // Doubles the delay, up to the cap.
  void grow() { ms_ = ms_ > max_ / 2 ? max_ : ms_ * 2; }

 private:
  uint64_t start_;
  uint64_t max_;
  uint64_t ms_;
  uint32_t attempts_ = 0;
};

}  // namespace velko::core::transport
