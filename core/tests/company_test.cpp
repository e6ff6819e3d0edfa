/*
 * Tests the gate between a party waiting for a company token and the enroll call that supplies
 * one. wait() returns a receiver; enroll() puts a request with the token and owner into it and
 * suspends until the request's reply is sent, the request is dropped, or the reply wait runs out.
 * An empty Outcome means success, otherwise it holds a Failure. The coroutines run on an
 * io_context that the tests drive by hand, so each step can be checked before the next one is
 * allowed to happen.
 */
#include "company.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "detect/detect_test_util.h"

namespace velko::core::company {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fixed time returned by the gate's clock in the marker test, so that file ages are exact and need
// no sleeping.
constexpr int64_t kNow = 1'767'000'000;
const std::string kToken = std::string(kJoinTokenPrefix) + std::string(52, 'a');

// Runs `io` in short bounded slices until `done` holds (at most a second).
template <typename Pred>
bool run_until(asio::io_context& io, Pred done) {
  // The limit turns an answer that never comes into a failed check instead of a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once;
    // restart lets the next slice run handlers queued since.
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

// Runs one enroll to its end on `io` and returns its outcome.
struct EnrollRun {
  std::optional<Outcome> outcome;
  // The completion handler stores through this, so the object must stay in place until the enroll
  // has ended. Until then outcome is empty, which is how the tests tell a suspended call from a
  // finished one.
  void start(asio::io_context& io, CompanyGate& gate, std::string token = kToken) {
    asio::co_spawn(io, gate.enroll(std::move(token), std::string("ann")), [this](std::exception_ptr, Outcome o) {
      outcome = o;
    });
  }
};

TEST(CompanyGate, TokenForm) {
  struct Row {
    const char* name;
    std::string token;
    bool ok;
  };
  // A valid token has 56 bytes, 52 of them after the prefix; the 55 and 57 byte rows check both
  // sides. The digit rows do the same for the alphabet: 2 to 7 pass, 1 and 8 fail.
  const std::string body(52, 'b');
  const Row rows[] = {
      {"join token", std::string(kJoinTokenPrefix) + body, true},
      {"admin key", std::string(kAdminKeyPrefix) + "234567" + std::string(46, 'z'), true},
      {"other prefix", "xyz_" + body, false},
      {"digit 1", std::string(kJoinTokenPrefix) + "1" + body.substr(1), false},
      {"digit 8", std::string(kJoinTokenPrefix) + "8" + body.substr(1), false},
      {"upper case", std::string(kJoinTokenPrefix) + "B" + body.substr(1), false},
      {"55 bytes", std::string(kJoinTokenPrefix) + body.substr(1), false},
      {"57 bytes", std::string(kJoinTokenPrefix) + body + "b", false},
      {"empty", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(token_ok(r.token), r.ok);
  }
}

TEST(CompanyGate, EnrollErrorTexts) {
  EXPECT_EQ(failure_from_enroll_error("enroll rejected: HTTP 429 Too Many Requests"), Failure::Limit);
  EXPECT_EQ(failure_from_enroll_error("enroll rejected: HTTP 403 Forbidden"), Failure::Rejected);
  // Without an HTTP status in the text the failure counts as offline, and so does a reply that
  // arrived but could not be parsed, as in the next case.
  EXPECT_EQ(failure_from_enroll_error("enroll request failed: timed out"), Failure::Offline);
  EXPECT_EQ(failure_from_enroll_error("bad enroll response: eof"), Failure::Offline);
  EXPECT_EQ(failure_text(Failure::NotWaiting), "not_waiting");
}

TEST(CompanyGate, NeedsCompanyByWaiterAndMarkerAge) {
  detect::testing::TempDir dir;
  const std::string marker = dir.write("company_pending", "");
  // Sets access and modification time relative to kNow, so a negative age puts the file in the
  // future.
  auto set_age = [&](int64_t age) {
    struct timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
  };
  CompanyGate gate(kReplyWait, [] { return kNow; });
  EXPECT_FALSE(gate.needs_company());
  // Without a marker file the need shows as soon as somebody waits.
  auto rx = gate.wait(std::nullopt);
  EXPECT_TRUE(gate.needs_company());
  auto rx2 = gate.wait(marker);
  // With a marker the need is held back while the file is young: 600 seconds is still too early
  // and 900 is enough. A time in the future or a missing file does not hold it back, so a wrong
  // clock or a lost marker cannot hide the need.
  set_age(600);
  EXPECT_FALSE(gate.needs_company());
  set_age(900);
  EXPECT_TRUE(gate.needs_company());
  set_age(-60);  // modified in the future
  EXPECT_TRUE(gate.needs_company());
  auto rx3 = gate.wait(dir.file("missing"));
  EXPECT_TRUE(gate.needs_company());
  // Ends the need although the receivers are still alive.
  gate.done();
  EXPECT_FALSE(gate.needs_company());
}

TEST(CompanyGate, EnrollHandsTheTokenOverAndReturnsTheAnswer) {
  asio::io_context io;
  CompanyGate gate;
  auto rx = gate.wait(std::nullopt);
  EnrollRun first;
  first.start(io, gate);
  // Runs only what is ready: the request gets queued and the enroll suspends, waiting for its
  // reply.
  io.poll();
  EXPECT_FALSE(first.outcome.has_value());

  // A second request while the first is queued is refused at once.
  EnrollRun second;
  second.start(io, gate);
  io.poll();
  ASSERT_TRUE(second.outcome.has_value());
  EXPECT_EQ(*second.outcome, Outcome(Failure::NotWaiting));

  // Takes the request out of the queue; the first enroll stays suspended until the reply is sent
  // through this object.
  auto req = rx.try_recv();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->token, kToken);
  EXPECT_EQ(req->owner, std::optional<std::string>("ann"));
  req->reply.send(Failure::Limit);
  run_until(io, [&] { return first.outcome.has_value(); });
  ASSERT_TRUE(first.outcome.has_value());
  EXPECT_EQ(*first.outcome, Outcome(Failure::Limit));

  // Success, received through the awaitable side.
  EnrollRun third;
  // The outer optional tells whether the receive has completed, the inner one whether it brought a
  // request or, after done(), the close.
  std::optional<std::optional<Request>> got;
  // Started before the enroll, so this covers a receiver that is already waiting when the request
  // arrives, unlike the try_recv above.
  asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, std::optional<Request> r) { got = std::move(r); });
  third.start(io, gate);
  run_until(io, [&] { return got.has_value(); });
  ASSERT_TRUE(got.has_value() && got->has_value());
  (*got)->reply.send(std::nullopt);
  run_until(io, [&] { return third.outcome.has_value(); });
  ASSERT_TRUE(third.outcome.has_value());
  EXPECT_EQ(*third.outcome, Outcome());

  // After done: nobody waits, and the receiver sees the close.
  gate.done();
  std::optional<std::optional<Request>> after;
  asio::co_spawn(io, rx.recv(), [&](std::exception_ptr, std::optional<Request> r) { after = std::move(r); });
  EnrollRun fourth;
  fourth.start(io, gate);
  run_until(io, [&] { return after.has_value() && fourth.outcome.has_value(); });
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(*fourth.outcome, Outcome(Failure::NotWaiting));
}

TEST(CompanyGate, NoAnswerIsOffline) {
  asio::io_context io;
  {
    // The waiter drops the request unanswered.
    CompanyGate gate;
    auto rx = gate.wait(std::nullopt);
    EnrollRun run;
    run.start(io, gate);
    // The request has to be in the queue before the next line takes it out and destroys it with
    // its reply unsent.
    io.poll();
    { auto dropped = rx.try_recv(); }
    run_until(io, [&] { return run.outcome.has_value(); });
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(*run.outcome, Outcome(Failure::Offline));
  }
  {
    // The answer never comes within the reply wait.
    CompanyGate gate(1ns, {});
    auto rx = gate.wait(std::nullopt);
    EnrollRun run;
    run.start(io, gate);
    run_until(io, [&] { return run.outcome.has_value(); });
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(*run.outcome, Outcome(Failure::Offline));
  }
}

}  // namespace
}  // namespace velko::core::company
