// The company-enrolment gate: how a join token that a person enters in a
// local client reaches the backend task that waits for one, and how the
// outcome of the enrolment gets back.
//
// The backend task calls `wait` and receives requests from the returned
// receiver one at a time; the control socket's "enroll" calls `enroll`, which
// puts one request into the waiter's one-place channel and waits (without
// blocking a thread) for the reply, at most the reply wait. `done` empties
// the gate after a successful enrolment.
//
// Thread-safety: the gate's mutex guards only its waiter slot (and is held in
// `needs_company` while the marker's metadata is read); every operation may
// be called from any thread. `enroll` runs on an Asio executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "product_keys.h"

namespace velko::core::company {

// How long an "enroll" request waits for the backend task's answer.
inline constexpr std::chrono::seconds kReplyWait{60};
// A marker file younger than this says an enrolment is already under way.
inline constexpr int64_t kMarkerAgeSeconds = 900;
// Device join tokens and administrator keys begin with the product's
// prefixes.
using core::kAdminKeyPrefix;
using core::kJoinTokenPrefix;
// Prefix plus 52 base-32 characters.
inline constexpr size_t kTokenBytes = 56;

enum class Failure { Rejected, Limit, Offline, NotWaiting };

// "rejected", "limit", "offline", "not_waiting".
std::string_view failure_text(Failure f);
// "HTTP 429" → Limit; else "enroll rejected" → Rejected; else Offline.
Failure failure_from_enroll_error(std::string_view error_text);

// Empty: enrolled.
using Outcome = std::optional<Failure>;

// True for a token of the accepted form (see kTokenBytes and the prefixes).
bool token_ok(std::string_view token);

// The one-shot answer channel of one request.
class ReplySender {
 public:
  struct Shared;
  explicit ReplySender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  // Dropping an unanswered sender answers nothing: the asker then gets
  // Offline at once.
  ~ReplySender();
  // Answers once; later calls do nothing.
  void send(Outcome outcome);

 private:
  std::shared_ptr<Shared> s_;
};

struct Request {
  std::string token;
  std::optional<std::string> owner;
  ReplySender reply;
};

// The receiving side of the waiter's channel. The channel holds at most one
// request; it is closed when the gate lets go of its sending side (`done`,
// or a newer `wait`).
class RequestReceiver {
 public:
  struct Channel;
  explicit RequestReceiver(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
  ~RequestReceiver();

  // The waiting request, if any, without waiting.
  std::optional<Request> try_recv();
  // Waits for the next request; nothing once the channel is closed and
  // empty.
  boost::asio::awaitable<std::optional<Request>> recv();

 private:
  std::shared_ptr<Channel> c_;
};

class CompanyGate {
 public:
  // Unix seconds of the wall clock.
  using Clock = std::function<int64_t()>;

  CompanyGate();
  // `reply_wait` bounds `enroll`; `clock` is the wall clock compared with
  // the marker's modification time.
  CompanyGate(std::chrono::nanoseconds reply_wait, Clock clock);
  ~CompanyGate();
  CompanyGate(const CompanyGate&) = delete;
  CompanyGate& operator=(const CompanyGate&) = delete;

  // Opens the slot with a new one-place channel and returns its receiving
  // side; an earlier waiter's channel is closed.
  RequestReceiver wait(std::optional<std::string> marker);
  // Empties the slot; further requests are answered NotWaiting.
  void done();
  // True when a waiter exists and no fresh marker file (younger than
  // kMarkerAgeSeconds) says an enrolment is under way.
  bool needs_company() const;
  // Hands the token to the waiter and waits for its answer: NotWaiting
  // without a waiter or with a request already queued; Offline when no
  // answer comes within the reply wait or the waiter dropped the request.
  boost::asio::awaitable<Outcome> enroll(std::string token, std::optional<std::string> owner);

 private:
  struct Slot;
  std::chrono::nanoseconds reply_wait_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unique_ptr<Slot> slot_;  // guarded by mu_; null: nobody waits
};

}  // namespace velko::core::company
