// The backend task: credentials, enrolment retries, the gate, and the
// session loop's backoff, refusal sleep and log records. Sessions,
// enrolments and sleeps are fakes that record what the task asked for.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "../agent/agent_fixture.h"
#include "transport/client.h"
#include "transport/periodic_timer.h"

namespace velko::core::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::test::AgentFixture;
using agent::test::LogCapture;
using Ms = std::chrono::milliseconds;

const enroll::Credentials kCreds{"https://backend.test/", "dev-1", "org-1", "tok-1"};
// The join token given at the start and the one passed through the gate are the same, so tests can
// compare what the enrolment fake received with this value.
const std::string kToken = std::string(kJoinTokenPrefix) + std::string(52, 'a');

// Thrown by the fake sleep once the script is used up, to end the task.
struct ScriptDone : std::runtime_error {
  // The enrolment and session fakes throw it as well, when their queue is empty. Being a type of
  // its own, it lets run() tell the end of the script from any other exception.
  ScriptDone() : std::runtime_error("script done") {}
};

// A scripted backend task: what load, enrolment and sessions return, and
// what the task did (enrolment requests, sleeps, session starts).
struct TaskRun {
  // Empty means the task has to enrol first, by join token or through the gate.
  std::optional<enroll::Credentials> stored;
  std::deque<Result<enroll::Credentials>> enrolments;
  std::deque<SendStatus> sessions;
  std::deque<Ms> lengths;  // of the sessions, in order; missing: 0
  // The number of sleeps that return normally. The one after that is still recorded before it
  // throws, so with 4 here a test can find 5 entries in sleeps.
  size_t max_sleeps = 100;

  std::vector<enroll::EnrollRequest> requests;
  std::vector<std::string> tokens;
  std::vector<std::string> events;  // "enroll", "session", "sleep <ms>"
  std::vector<Ms> sleeps;
  // Set however the task ends. stopped_by_script is what separates a task that returned by itself
  // from one the script cut off.
  bool finished = false;
  bool stopped_by_script = false;

  // The fakes hold a pointer to this object, so it must stay in place while the task runs. The
  // coroutine lambdas reach that pointer through their closures, which is why the TaskDeps must
  // also outlive the coroutines started from it.
  TaskDeps deps() {
    TaskDeps d;
    d.load = [this](state::State&) -> Result<std::optional<enroll::Credentials>> { return stored; };
    d.ensure_enrolled = [this](std::shared_ptr<state::State>, std::string, std::string token, enroll::EnrollRequest req,
                               enroll::HttpContext) -> asio::awaitable<Result<enroll::Credentials>> {
      events.push_back("enroll");
      requests.push_back(req);
      tokens.push_back(token);
      // Thrown after the call is recorded, so the attempt that ends the script still appears in
      // events and requests.
      if (enrolments.empty()) throw ScriptDone();
      Result<enroll::Credentials> r = enrolments.front();
      enrolments.pop_front();
      co_return r;
    };
    d.session = [this](const enroll::Credentials&, std::shared_ptr<agent::Agent>,
                       const BackendContext&) -> asio::awaitable<SendStatus> {
      events.push_back("session");
      if (sessions.empty()) throw ScriptDone();
      SendStatus r = sessions.front();
      sessions.pop_front();
      Ms length{0};
      if (!lengths.empty()) {
        length = lengths.front();
        lengths.pop_front();
      }
      // Waits on a real timer, because the rule about long sessions depends on how long a session
      // really took. A length of 0 returns without waiting.
      if (length > Ms(0)) {
        asio::steady_timer t(co_await asio::this_coro::executor, length);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return r;
    };
    // Returns at once, so delays of ten minutes or an hour cost no test time. What the task asked
    // for is kept in sleeps and, in order with the other calls, in events.
    d.sleep = [this](Ms d) -> asio::awaitable<void> {
      events.push_back("sleep " + std::to_string(d.count()));
      sleeps.push_back(d);
      if (sleeps.size() > max_sleeps) throw ScriptDone();
      co_return;
    };
    // The backoff value itself, so that tests can read it from the sleeps.
    d.jitter = [](uint64_t n) { return n; };
    return d;
  }

  // Only starts the task; it proceeds when run_until drives the io_context. The context is passed
  // by reference, so tests keep it alive next to the io_context.
  void run(asio::io_context& io, AgentFixture& f, TaskStart start, const BackendContext& ctx) {
    asio::co_spawn(io, transport::run(std::move(start), f.state, f.agent, ctx, deps()), [this](std::exception_ptr e) {
      finished = true;
      if (e) {
        try {
          // Anything other than ScriptDone leaves this handler and comes out of run_for into the
          // test, so an unexpected exception is not mistaken for a normal end.
          std::rethrow_exception(e);
        } catch (const ScriptDone&) {
          stopped_by_script = true;
        }
      }
    });
  }
};

// Drives the io_context in slices of 5 ms and checks the condition between them, for at most about
// 5 s. The last check is made after the loop, so a condition met in the final slice still counts.
template <typename Pred>
bool run_until(asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // run_for leaves the context stopped when it runs out of work. Without a restart the next
    // slice would return at once and handlers queued since would not run.
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

// Continues one character after each hit, so overlapping matches would count separately.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Without a token and without stored credentials the task waits at the gate. The platform is not
// given here, yet the tests expect "macos" in the request.
TaskStart start_values(std::optional<std::string> token = std::nullopt) {
  TaskStart s;
  s.backend_url = "https://backend.test";
  s.join_token = std::move(token);
  s.hostname = "mac-1";
  s.os_version = "14.5.0";
  s.owner = "owner@start";
  return s;
}

TEST(Fastrand, StaysWithinItsRange) {
  using std::chrono::system_clock;
  const auto at = [](int64_t secs, int64_t nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  struct Row {
    uint64_t n;
    system_clock::time_point now;
    uint64_t want;
  };
  // Each row fits 1000 plus the nanoseconds within the second modulo n. With n = 30000, 29999
  // gives 30999 and 30000000 gives 1000 again; with n = 1000, 5000234 leaves 234 and gives 1234. A
  // range of 0 must yield 1000 instead of dividing by zero.
  const Row rows[] = {
      {0, at(1'700'000'000, 999'999'000), 1000},   {1, at(1'700'000'000, 123'456'000), 1000},
      {30'000, at(1'700'000'000, 29'999), 30'999}, {30'000, at(1'700'000'000, 30'000'000), 1000},
      {1000, at(1'700'000'000, 5'000'234), 1234},  {1000, at(-5, 0), 1000},
  };
  for (const Row& r : rows) EXPECT_EQ(fastrand_ms_at(r.n, r.now), r.want) << r.n;
  for (int i = 0; i < 100; ++i) {
    // The same function on the real clock, where just the bounds can be checked: from 1000 to 1000
    // + n - 1.
    const uint64_t v = fastrand_ms(30'000);
    EXPECT_GE(v, 1000u);
    EXPECT_LE(v, 30'999u);
  }
}

TEST(Refusal, ReadsTheBackendsTwoRefusals) {
  // Refusals are recognised by their text, so the wording of the session's errors is part of the
  // contract. A 403 is not one here, although the same status ends the task when it answers an
  // enrolment.
  EXPECT_TRUE(is_refusal("closed by backend: 4001 device removed"));
  EXPECT_TRUE(is_refusal("HTTP error: 401 Unauthorized"));
  EXPECT_FALSE(is_refusal("HTTP error: 403 Forbidden"));
  EXPECT_FALSE(is_refusal("connect timeout"));
}

TEST(Backoff, DoublesToItsCapAndCountsErrorsSaturating) {
  Backoff b;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(b.ms());
    b.grow();
  }
  // 16000 doubled would be 32000, which the cap turns into 30000.
  EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  std::vector<uint32_t> warned;
  // count_error() is true for the first error and for each multiple of 20, so 45 errors give three
  // warnings.
  for (uint32_t i = 1; i <= 45; ++i) {
    if (b.count_error()) warned.push_back(b.attempts());
  }
  EXPECT_EQ(warned, (std::vector<uint32_t>{1, 20, 40}));
  b.reset();
  EXPECT_EQ(b.ms(), 1000u);
  EXPECT_EQ(b.attempts(), 0u);
}

TEST(BackendTask, StoredCredentialsStartTheFirstSessionAtOnceWithoutEnrolling) {
  AgentFixture f;
  asio::io_context io;
  BackendContext ctx;
  TaskRun t;
  t.stored = kCreds;
  // Lets the first session end normally and stops the task at the sleep that follows it. A join
  // token is given too, but the stored credentials must take precedence.
  t.max_sleeps = 0;
  t.sessions = {std::nullopt};
  t.run(io, f, start_values(kToken), ctx);
  ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
  ASSERT_GE(t.events.size(), 2u);
  EXPECT_EQ(t.events[0], "session");
  EXPECT_TRUE(t.requests.empty());
}

TEST(BackendTask, JoinTokenRetriesWithADoublingCappedDelay) {
  AgentFixture f;
  LogCapture logs;
  asio::io_context io;
  BackendContext ctx;
  TaskRun t;
  // Seven failures walk the delay from 30 s up to its cap: 480 s doubled would be 960 s and
  // becomes 600 s, which then repeats. The eighth attempt succeeds, and the first session ends the
  // script since none is queued.
  for (int i = 0; i < 7; ++i) t.enrolments.push_back(Error::platform("enroll request failed: no route"));
  t.enrolments.push_back(kCreds);
  t.run(io, f, start_values(kToken), ctx);
  ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
  const std::vector<Ms> want{30s, 60s, 120s, 240s, 480s, 600s, 600s};
  // Checked with ASSERT because the next line steps seven places into the vector.
  ASSERT_GE(t.sleeps.size(), want.size());
  EXPECT_EQ(std::vector<Ms>(t.sleeps.begin(), t.sleeps.begin() + 7), want);
  for (int secs : {30, 60, 120, 240, 480, 600}) {
    EXPECT_NE(logs.text().find("enrollment failed error=platform: enroll request failed: no route retry_in_secs=" +
                               std::to_string(secs)),
              std::string::npos)
        << secs;
  }
  EXPECT_EQ(t.events[15], "session");  // 8 enrolments and 7 sleeps before it
  ASSERT_EQ(t.requests.size(), 8u);
  EXPECT_EQ(t.requests[0], (enroll::EnrollRequest{"mac-1", "macos", "14.5.0", "owner@start"}));
  EXPECT_EQ(t.tokens[0], kToken);
}

TEST(BackendTask, RefusedJoinTokenEndsTheTaskWithOneRecord) {
  for (const char* status : {"HTTP 403 Forbidden", "HTTP 429 Too Many Requests"}) {
    AgentFixture f;
    LogCapture logs;
    asio::io_context io;
    BackendContext ctx;
    TaskRun t;
    t.enrolments.push_back(Error::platform(std::string("enroll rejected: ") + status));
    t.run(io, f, start_values(kToken), ctx);
    ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
    // The task must have returned by itself. A second attempt would have found the queue empty and
    // set this flag.
    EXPECT_FALSE(t.stopped_by_script) << status;
    EXPECT_EQ(t.events, std::vector<std::string>{"enroll"}) << status;
    EXPECT_EQ(count(logs.text(), "enrollment rejected — not retrying"), 1u) << status;
  }
}

TEST(BackendTask, GateAnswersEachRequestAndEnrolsWithTheFirstAccepted) {
  AgentFixture f;
  LogCapture logs;
  asio::io_context io;
  BackendContext ctx;
  TaskRun t;
  // One answer for each request made through the gate below. A refusal, which ends the task when
  // it came with a join token, must here leave the gate open for another try.
  t.enrolments = {Error::platform("enroll rejected: HTTP 403 Forbidden"),
                  Error::platform("enroll rejected: HTTP 429 Too Many Requests"),
                  Error::platform("enroll request failed: connection refused"), kCreds};
  t.max_sleeps = 0;
  t.sessions = {std::nullopt};
  t.run(io, f, start_values(), ctx);
  // The first request may go in once the gate is waiting, so the test lets the task get that far
  // first.
  ASSERT_TRUE(run_until(io, [&] { return f.agent->company().needs_company(); }));
  EXPECT_TRUE(t.events.empty());  // nothing is sent before a request

  std::vector<company::Outcome> outcomes;
  const std::vector<std::optional<std::string>> owners{std::nullopt, "ann", std::nullopt, "bob"};
  for (const auto& owner : owners) {
    bool got = false;
    asio::co_spawn(io, f.agent->company().enroll(kToken, owner), [&](std::exception_ptr, company::Outcome o) {
      outcomes.push_back(o);
      got = true;
    });
    // The handler refers to got, which lives in this round of the loop, so the round must not end
    // before the answer has come.
    ASSERT_TRUE(run_until(io, [&] { return got; }));
  }
  // 403 becomes Rejected, 429 becomes Limit and a failed request Offline. An empty outcome means
  // enrolled.
  EXPECT_EQ(outcomes, (std::vector<company::Outcome>{company::Failure::Rejected, company::Failure::Limit,
                                                     company::Failure::Offline, std::nullopt}));
  ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
  ASSERT_EQ(t.requests.size(), 4u);
  // A request without an owner falls back to the one given at the start; a name from the app
  // replaces it.
  EXPECT_EQ(t.requests[0].owner, "owner@start");
  EXPECT_EQ(t.requests[1].owner, "ann");
  EXPECT_EQ(t.requests[3].owner, "bob");
  EXPECT_EQ(t.requests[3].platform, "macos");
  EXPECT_EQ(count(logs.text(), "enrolment from the app failed"), 3u);
  // Four enrolments and then the session at index 4: the gate does not sleep between failures, the
  // next try is up to the user.
  ASSERT_GE(t.events.size(), 5u);
  EXPECT_EQ(t.events[4], "session");
  // Enrolled: the gate no longer waits.
  EXPECT_FALSE(f.agent->company().needs_company());
}

TEST(BackendTask, SessionErrorsGrowTheBackoffAndWarnAtTheFirstAndEveryTwentieth) {
  AgentFixture f;
  LogCapture logs;
  asio::io_context io;
  BackendContext ctx;
  TaskRun t;
  t.stored = kCreds;
  for (int i = 0; i < 41; ++i) t.sessions.push_back(SessionError{"connection refused"});
  // All 41 sleeps return, and the script ends when the 42nd session finds its queue empty.
  t.max_sleeps = 41;
  t.run(io, f, start_values(), ctx);
  ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
  ASSERT_EQ(t.sleeps.size(), 41u);
  EXPECT_EQ(std::vector<Ms>(t.sleeps.begin(), t.sleeps.begin() + 8),
            (std::vector<Ms>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms}));
  // Errors 1, 20 and 40 are warnings, and the other 38 of the 41 are debug records.
  EXPECT_EQ(count(logs.text(), "warning transport disconnected error=connection refused"), 3u);
  // The line break keeps "attempts=1" from also matching "attempts=10" and the like.
  EXPECT_NE(logs.text().find("attempts=1\n"), std::string::npos);
  EXPECT_NE(logs.text().find("attempts=20\n"), std::string::npos);
  EXPECT_NE(logs.text().find("attempts=40\n"), std::string::npos);
  EXPECT_EQ(count(logs.text(), "debug transport disconnected error=connection refused"), 38u);
}

TEST(BackendTask, RefusedDeviceSleepsAnHourThenReconnectsAtOnce) {
  AgentFixture f;
  LogCapture logs;
  asio::io_context io;
  BackendContext ctx;
  TaskRun t;
  t.stored = kCreds;
  // The two refusals stand between ordinary errors, so the expected sleeps are 1000, 3600000,
  // 3600000 and 2000 ms.
  t.sessions = {SessionError{"x"}, SessionError{"closed by backend: 4001 device removed"},
                SessionError{"HTTP error: 401 Unauthorized"}, SessionError{"y"}};
  t.max_sleeps = 4;
  t.run(io, f, start_values(), ctx);
  ASSERT_TRUE(run_until(io, [&] { return t.finished; }));
  ASSERT_GE(t.events.size(), 8u);
  EXPECT_EQ(t.events[0], "session");
  EXPECT_EQ(t.events[2], "session");
  EXPECT_EQ(t.events[3], "sleep 3600000");
  // A session follows directly on the hour's sleep, with no backoff sleep in between.
  EXPECT_EQ(t.events[4], "session");
  EXPECT_EQ(t.events[5], "sleep 3600000");
  EXPECT_EQ(t.events[6], "session");
  // The refusals left the backoff where the first error put it.
  EXPECT_EQ(t.sleeps[0], 1000ms);
  EXPECT_EQ(t.sleeps[3], 2000ms);
  EXPECT_EQ(count(logs.text(), "backend rejected this device (removed by an admin?)"), 2u);
}

TEST(BackendTask, OnlyALongSessionThatEndedNormallyResetsTheBackoff) {
  struct Row {
    const char* name;
    SendStatus last;
    Ms length;
    bool reset;
  };
  const Row rows[] = {
      {"normal end after longer than the reset time", std::nullopt, 60ms, true},
      {"normal end before the reset time", std::nullopt, 0ms, false},
      {"error after longer than the reset time", SessionError{"boom"}, 60ms, false},
  };
  for (const Row& r : rows) {
    AgentFixture f;
    asio::io_context io;
    BackendContext ctx;
    // Shortened so that a real session of 60 ms counts as long and one of 0 ms does not.
    ctx.reconnect.reset_after = 40ms;
    TaskRun t;
    t.stored = kCreds;
    // Four errors grow the backoff to 16000 ms; then the session of the row.
    for (int i = 0; i < 4; ++i) {
      t.sessions.push_back(SessionError{"e"});
      // Lengths are taken from the front in step with the sessions, so the short ones need an
      // entry too. Otherwise the row's length would go to the first error.
      t.lengths.push_back(0ms);
    }
    t.sessions.push_back(r.last);
    t.lengths.push_back(r.length);
    // The fifth sleep, the one after the row's session, is recorded and then ends the script.
    t.max_sleeps = 4;
    t.run(io, f, start_values(), ctx);
    ASSERT_TRUE(run_until(io, [&] { return t.finished; })) << r.name;
    ASSERT_EQ(t.sleeps.size(), 5u) << r.name;
    // The four errors used 1000, 2000, 4000 and 8000 ms, so 16000 is next unless the session reset
    // the backoff. A long session that ended in an error must not reset it.
    EXPECT_EQ(t.sleeps[4], r.reset ? 1000ms : 16000ms) << r.name;
  }
}

}  // namespace
}  // namespace velko::core::transport

namespace velko::core::transport {
namespace {

TEST(PeriodicTimer, LateTicksFireOnceAndTheNextIsAPeriodLater) {
  using Clock = PeriodicTimer::Clock;
  // Time is passed in by hand, so the test needs neither a real clock nor any waiting.
  const Clock::time_point t0{};
  // The first tick is due after 60 s and the period is 300 s; the two are independent.
  PeriodicTimer t(t0 + 60s, 300s);
  EXPECT_FALSE(t.ready(t0 + 59s));
  ASSERT_TRUE(t.ready(t0 + 60s));
  // Fired 1 ms late, the next tick is still 60 + 300 = 360 s, so small delays do not add up.
  t.fire(t0 + 60s + 1ms);  // on time: stays on schedule
  EXPECT_EQ(t.due(), t0 + 360s);
  // Taken 1000 s late: one tick, then a full period from that moment.
  ASSERT_TRUE(t.ready(t0 + 1360s));
  // By now the ticks due at 360, 660, 960 and 1260 s have passed. They collapse into this one, and
  // the next is 1360 + 300 = 1660 s.
  t.fire(t0 + 1360s);
  EXPECT_FALSE(t.ready(t0 + 1360s));
  EXPECT_EQ(t.due(), t0 + 1660s);
}

}  // namespace
}  // namespace velko::core::transport
