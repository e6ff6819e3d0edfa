// One backend session against a local WebSocket backend: the connection,
// the greeting, the heartbeat with its acknowledgement deadline, the
// reactions to backend frames, usage, alerts and the work timers. Periods
// are short test settings.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "../agent/agent_fixture.h"
#include "transport/session.h"
#include "transport/ws_connection.h"
#include "util/json.h"
#include "recording_sink.h"
#include "ws_test_server.h"

namespace velko::core::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::test::AgentFixture;
using agent::test::LogCapture;
using test::make_alert;
using test::WsTestServer;

// Far longer than any test runs, so a timer set to it never fires. Each test shortens only the
// periods it is about.
constexpr auto kLong = std::chrono::hours(10);

// The factory itself fails, so the update jobs stop before they have anything to fetch with. Its
// text returns in the logs with the prefix "content: ", which the work timer test counts.
content::FetcherFactory failing_fetcher() {
  return [](const content::HttpSettings&) -> Result<std::unique_ptr<content::HttpFetcher>> {
    return Error::content("no network in tests");
  };
}

// An agent, a local backend and one session between them.
class SessionRig {
 public:
  // Sets up a session in which nothing periodic happens by itself. Tests change ctx or creds after
  // construction and before start().
  explicit SessionRig(WsTestServer::Mode mode = WsTestServer::Mode::Accept) : server(io, mode) {
    ctx.blocking = pool.get_executor();
    ctx.state_db = f.dir.file("state.db");
    ctx.self_update.make_fetcher = failing_fetcher();
    ctx.content.make_fetcher = failing_fetcher();
    auto& t = ctx.session;
    // Both timeouts are below the 5 second limit of run_until, so a connection or send that hangs
    // ends with the session's own error text before the test gives up.
    t.connect_timeout = 2s;
    t.send_timeout = 2s;
    t.heartbeat_period = kLong;
    t.ack_deadline = kLong;
    for (TimerSpec* timer : {&t.self_update, &t.content_update, &t.isolation, &t.inventory, &t.maintenance}) {
      *timer = TimerSpec{kLong, kLong};
    }
    // The slash added to the address makes each test here pass through the trimming of the base
    // URL. The backend still has to see the target /v1/agent.
    creds = {server.http_url() + "/", "dev-1", "org-1", "tok-1"};
  }
  // Waits for the jobs on the pool before any member is destroyed, since a job may still be using
  // the agent or its store.
  ~SessionRig() { pool.join(); }

  // Only queues the session; it makes progress when run_until or run_for runs io. An exception is
  // turned into an error result, so that ended() returns and the test can report it.
  void start() {
    asio::co_spawn(io, connect_and_serve(creds, f.agent, ctx), [this](std::exception_ptr e, SendStatus s) {
      if (e) s = SessionError{"exception"};
      result = std::move(s);
    });
  }

  // Runs io in slices of 2 ms and checks the predicate between them, so the predicate may read the
  // rig and the server without a lock. restart() is needed because a slice that runs out of work
  // leaves the context stopped. The last check counts a condition that came true in the final
  // slice.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(2ms);
    }
    return done();
  }
  // Uses a predicate that is never true, so the whole time is spent running io.
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }
  bool ended() {
    return run_until([this] { return result.has_value(); });
  }
  // Runs until the greeting's outbox drain had its chance: hello and
  // heartbeat are in.
  bool greeted() {
    return run_until([this] { return server.of_type("heartbeat").size() >= 1; });
  }
  // Gives an empty text both for a session that is still running and for one that ended without
  // error. Tests assert ended() first to tell the two apart.
  std::string error_text() const { return result && *result ? (*result)->text : ""; }

  // Members are destroyed in reverse order, so the order here matters. The server goes before the
  // io it was built on, and the agent fixture goes last, after io has dropped a session that may
  // still be suspended in it.
  AgentFixture f;
  asio::io_context io;
  asio::thread_pool pool{2};
  WsTestServer server;
  BackendContext ctx;
  enroll::Credentials creds;
  // Has three states: no value while the session runs, a value holding an empty status after an
  // end without error, and a value holding an error otherwise.
  std::optional<SendStatus> result;
};

TEST(SessionAddress, DerivesTheWebSocketAddressFromTheBaseUrl) {
  struct Row {
    const char* base;
    const char* want;
  };
  // Covers each rule once: https becomes wss and http becomes ws, trailing slashes are dropped,
  // and a port and base path are kept. An unknown scheme passes through unchanged, because
  // refusing it is left to parse_ws_address.
  const Row rows[] = {
      {"https://backend.example//", "wss://backend.example/v1/agent"},
      {"http://backend.example", "ws://backend.example/v1/agent"},
      {"wss://backend.example/", "wss://backend.example/v1/agent"},
      {"https://backend.example:8443/base/", "wss://backend.example:8443/base/v1/agent"},
      {"ftp://x/", "ftp://x/v1/agent"},
  };
  for (const Row& r : rows) EXPECT_EQ(session_address(r.base), r.want) << r.base;
}

TEST(SessionAddress, ReadsWebSocketAddressesAndRefusesOthers) {
  auto a = parse_ws_address("wss://backend.example:8443/base/v1/agent?x=1");
  ASSERT_TRUE(a.ok());
  // The query stays part of the target. The second true goes with the port written in the address;
  // the next case has none and expects false.
  EXPECT_EQ(a.value(), (WsAddress{true, "backend.example", 8443, true, "/base/v1/agent?x=1"}));
  auto b = parse_ws_address("ws://[::1]/v1/agent");
  ASSERT_TRUE(b.ok());
  // The brackets belong to the address syntax and are not part of the host. Without a stated port,
  // ws gets 80.
  EXPECT_EQ(b.value(), (WsAddress{false, "::1", 80, false, "/v1/agent"}));
  struct Bad {
    const char* address;
    const char* error;
  };
  // Each address breaks one rule; 99999, for example, is above the highest port, 65535. Only a
  // fragment of the message is compared, so its wording around that fragment may change.
  const Bad bad[] = {
      {"ftp://x/v1/agent", "unsupported URL scheme"},
      {"wss:///v1/agent", "no host name"},
      {"wss://host:99999/v1/agent", "invalid port"},
      {"wss://user:pw@host/v1/agent", "credentials"},
  };
  for (const Bad& r : bad) {
    auto p = parse_ws_address(r.address);
    ASSERT_FALSE(p.ok()) << r.address;
    EXPECT_NE(p.error().message().find(r.error), std::string::npos) << r.address << ": " << p.error().message();
  }
  // A tab is allowed inside a header value, but a line break is not, since it would end the header
  // and begin another.
  EXPECT_TRUE(valid_header_value("Bearer abc\tdef"));
  EXPECT_FALSE(valid_header_value("Bearer abc\r\nX-Evil: 1"));
  // The length 2 covers the letter and the control character 0x7f, which is refused like a line
  // break.
  EXPECT_FALSE(valid_header_value(std::string("a\x7f", 2)));
}

TEST(SessionConnect, UpgradeCarriesOnlyTheBearerTokenAndGreetsInOrder) {
  SessionRig rig;
  inventory::SoftwareItem app;
  app.name = "Editor";
  app.path = "/Applications/Editor.app";
  // One stored program makes the greeting include a software frame. Extensions and startup items
  // stay empty, so no frames for them appear in the list of types below.
  ASSERT_TRUE(rig.f.state->replace_software({app}, util::DateTime::now_utc()).ok());
  ASSERT_TRUE(rig.f.state->insert_alert(make_alert(1)).ok());
  // The capture has to exist before the session starts, or the line about the connection would be
  // missed.
  LogCapture logs;
  rig.start();
  // The alert is the last frame of the greeting, so its arrival means that the ones before it are
  // in too.
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("alert").size() == 1; }));
  ASSERT_TRUE(rig.server.request);
  const auto& req = *rig.server.request;
  EXPECT_EQ(req.target(), "/v1/agent");
  EXPECT_EQ(req[boost::beast::http::field::authorization], "Bearer tok-1");
  EXPECT_EQ(req.count(boost::beast::http::field::user_agent), 0u);
  EXPECT_EQ(req.count(boost::beast::http::field::origin), 0u);
  EXPECT_EQ(req.count(boost::beast::http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(rig.server.types(), (std::vector<std::string>{"hello", "heartbeat", "software", "alert"}));
  auto hello = util::parse_strict(rig.server.received[0]);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello.value()["device_id"], "dev-1");
  // The version and build are written out here, so these two lines must change together with what
  // the agent reports.
  EXPECT_EQ(hello.value()["version"], "0.3.84");
  EXPECT_EQ(hello.value()["build"], 202612171134ULL);
  EXPECT_NE(logs.text().find("info transport connected"), std::string::npos);
  rig.server.close(1000);
  ASSERT_TRUE(rig.ended());
  // The result is present, as ended() has shown. Dereferencing it gives the status, which must
  // hold no error.
  EXPECT_FALSE(*rig.result);
}

TEST(SessionConnect, FailuresBeforeTheUpgradeCarryTheirTexts) {
  {
    SessionRig rig(WsTestServer::Mode::NeverAnswer);
    rig.ctx.session.connect_timeout = 150ms;
    const auto began = std::chrono::steady_clock::now();
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.error_text(), "connect timeout");
    // The bound equals the rig's usual connect timeout, so passing it shows that the shorter 150
    // ms setting was used.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  {
    SessionRig rig(WsTestServer::Mode::Refuse);
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_NE(rig.error_text().find("401"), std::string::npos)
        << "[" << rig.error_text() << "] " << rig.result.has_value();
  }
  {
    SessionRig rig;
    // The token is checked before the network is used. That is why the server must have counted no
    // connection at all.
    rig.creds.agent_token = "tok\r\nX-Injected: 1";
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.error_text(), "failed to parse header value");
    EXPECT_EQ(rig.server.connections, 0u);
  }
  {
    SessionRig rig;
    rig.creds.backend_url = "ftp://127.0.0.1/";
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_NE(rig.error_text().find("unsupported URL scheme"), std::string::npos) << rig.error_text();
  }
}

TEST(SessionFrames, CloseCodesAndTheEndOfTheStreamEndTheSession) {
  struct Row {
    const char* name;
    std::optional<uint16_t> code;  // absent with drop: the TCP connection just ends
    bool drop;
    std::string error;
  };
  // Of these endings only code 4001 is reported as an error. Another private code, a close without
  // a code and a connection that just stops all end the session with an empty status.
  const Row rows[] = {
      {"close 1000", 1000, false, ""},
      {"close without code", std::nullopt, false, ""},
      {"close 4001", 4001, false, "closed by backend: 4001 device removed"},
      {"close 4002", 4002, false, ""},
      {"end of stream", std::nullopt, true, ""},
  };
  for (const Row& r : rows) {
    SessionRig rig;
    rig.start();
    // Waiting for the greeting's heartbeat makes sure that the end arrives after the upgrade. An
    // end during the greeting has its own test below.
    ASSERT_TRUE(rig.greeted()) << r.name;
    if (r.drop) {
      rig.server.drop();
    } else {
      rig.server.close(r.code);
    }
    ASSERT_TRUE(rig.ended()) << r.name;
    EXPECT_EQ(rig.error_text(), r.error) << r.name;
  }
}

// A backend that closes at once: the close decides the outcome even when
// the greeting's next send finds the connection already closed.
TEST(SessionFrames, ACloseDuringTheGreetingDecidesTheOutcome) {
  struct Row {
    std::optional<uint16_t> code;
    std::string error;
  };
  const Row rows[] = {{4001, "closed by backend: 4001 device removed"}, {1000, ""}};
  for (const Row& r : rows) {
    SessionRig rig;
    // Set before start(), so the server closes as soon as it accepts and the close can overlap the
    // greeting's sends.
    rig.server.close_on_accept = r.code;
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.error_text(), r.error) << (r.code ? *r.code : 0);
  }
}

TEST(SessionFrames, ReactionsToBackendMessages) {
  SessionRig rig;
  const events::Alert acked = make_alert(1);
  const events::Alert other = make_alert(2);
  ASSERT_TRUE(rig.f.state->insert_alert(acked).ok());
  ASSERT_TRUE(rig.f.state->insert_alert(other).ok());
  rig.start();
  // With both alerts in, the server holds four frames: hello, heartbeat and two alerts. The final
  // count adds only the two command replies to these.
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("alert").size() == 2; }));

  // Unreadable texts and a binary frame: no reply, the session goes on.
  rig.server.send("not json");
  rig.server.send(R"({"type":"pong"})");
  rig.server.send_binary("\x01\x02");
  // A ping is answered with its payload.
  rig.server.ping("abc");
  // Acknowledgements: the agent's own time, any UUID form.
  rig.server.send(R"({"type":"heartbeat_ack","ts":5})");
  std::string upper = acked.id.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case id must still match the stored row.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rig.server.send(R"({"type":"alert_ack","id":")" + upper + R"("})");
  // An id that cannot be read must acknowledge nothing and must not end the session. The other
  // alert is still pending at the end.
  rig.server.send(R"({"type":"alert_ack","id":"not-a-uuid"})");
  // Commands, known or not, are acknowledged.
  rig.server.send(R"({"type":"command","cmd_id":"c1","command":"reboot"})");
  rig.server.send(R"({"type":"command","cmd_id":"c2","command":"org_info","args":{"name":"Acme"}})");
  rig.server.send(R"({"type":"vulnerabilities","items":[{"bundle_id":"b","cve_id":"CVE-1","kev":true}]})");
  // The client's own pong and the session's.
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("ack").size() == 2 && rig.server.pongs.size() == 2; }))
      << rig.server.of_type("ack").size() << " acks, " << rig.server.pongs.size() << " pongs, " << rig.error_text();
  EXPECT_EQ(rig.server.of_type("ack"),
            (std::vector<std::string>{R"({"type":"ack","cmd_id":"c1"})", R"({"type":"ack","cmd_id":"c2"})"}));
  EXPECT_EQ(rig.server.pongs, (std::vector<std::string>{"abc", "abc"}));
  // The reply to the command does not prove that the name has been stored, so the store is polled
  // until it shows up.
  ASSERT_TRUE(rig.run_until([&] {
    auto org = rig.f.state->config_get("org_name");
    return org.ok() && org.value() == "Acme";
  }));

  auto last_ok = rig.f.state->config_get("last_report_ok");
  ASSERT_TRUE(last_ok.ok() && last_ok.value());
  // The backend sent ts 5. A stored time close to now shows that the agent used its own clock.
  EXPECT_NEAR(std::stoll(*last_ok.value()), util::DateTime::now_utc().unix_seconds(), 5);
  auto pending = rig.f.state->outbox_pending(10);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ref_id, other.id.to_string());
  EXPECT_EQ(rig.f.agent->vulnerabilities().size(), 1u);
  EXPECT_FALSE(rig.result);  // still up
  // Nothing else was sent in reply.
  EXPECT_EQ(rig.server.received.size(), 2u + 2u + 2u);

  // The list replaces the former one, so an empty message clears the entry instead of being
  // ignored.
  rig.server.send(R"({"type":"vulnerabilities","items":[]})");
  ASSERT_TRUE(rig.run_until([&] { return rig.f.agent->vulnerabilities().empty(); }));
  rig.server.close(1000);
  ASSERT_TRUE(rig.ended());
}

TEST(SessionHeartbeat, EndsWithoutAcknowledgementsAndStaysUpWithThem) {
  {
    SessionRig rig;
    LogCapture logs;
    // The tick at 500 ms has 150 ms before the deadline, and the one at 750 ms
    // that ends the session 250 ms before the silence counts a whole second.
    rig.ctx.session.heartbeat_period = 250ms;
    // At the 500 ms tick the silence is still under 650 ms and a heartbeat goes out. At 750 ms it
    // is over, and the session ends instead of sending a fourth.
    rig.ctx.session.ack_deadline = 650ms;
    rig.start();
    ASSERT_TRUE(rig.ended());
    EXPECT_EQ(rig.error_text(), "heartbeat ack timeout");
    // The greeting's heartbeat and the ticks at 250 and 500 ms; none at 750.
    EXPECT_EQ(rig.server.of_type("heartbeat").size(), 3u);
    // The silence is logged in whole seconds, so about 0.75 seconds reads as 0.
    EXPECT_NE(logs.text().find("warning no heartbeat ack — reconnecting silent_secs=0"), std::string::npos);
  }
  {
    SessionRig rig;
    rig.ctx.session.heartbeat_period = 400ms;
    rig.ctx.session.ack_deadline = 1000ms;
    rig.start();
    // Answer every heartbeat; a marker inside another message counts too.
    size_t answered = 0;
    const auto began = std::chrono::steady_clock::now();
    // 4.8 seconds span more than four deadlines, so the session survives only if the replies keep
    // resetting it. About twelve ticks fit in; the check below asks for 8 heartbeats in all, to
    // allow for a slow machine.
    while (std::chrono::steady_clock::now() - began < 4800ms && !rig.result) {
      rig.run_for(10ms);
      const size_t beats = rig.server.of_type("heartbeat").size();
      // Catches up with every heartbeat not yet answered, as more than one may arrive in a slice.
      // Even ones get the command and odd ones the plain acknowledgement.
      for (; answered < beats; ++answered) {
        rig.server.send(answered % 2
                            ? R"({"type":"heartbeat_ack","ts":1})"
                            : R"({"type":"command","cmd_id":"x","command":"none","args":{"a":"heartbeat_ack"}})");
      }
    }
    EXPECT_FALSE(rig.result) << rig.error_text();
    EXPECT_GE(rig.server.of_type("heartbeat").size(), 8u);
    rig.server.close(1000);
    ASSERT_TRUE(rig.ended());
  }
}

TEST(SessionHeartbeat, UsageFollowsTheHeartbeatThenTheDrain) {
  SessionRig rig;
  // Leaves time after the greeting to queue the usage events and the alert before the first tick.
  rig.ctx.session.heartbeat_period = 600ms;
  rig.start();
  ASSERT_TRUE(rig.greeted());
  const int64_t now = util::DateTime::now_utc().unix_seconds();
  ASSERT_TRUE(rig.f.agent->usage().record("window.shown", "a", "", "", 1, now));
  ASSERT_TRUE(rig.f.agent->usage().record("window.closed", "", "refused", "", 2, now));
  ASSERT_TRUE(rig.f.agent->usage().record("window.screen", "", "", "", 3, now));
  // The alert is queued without being published on the bus, so nothing wakes the loop for it. It
  // has to wait for the drain that follows the tick's heartbeat and usage.
  ASSERT_TRUE(rig.f.state->enqueue_alert(make_alert(7)).ok());
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("alert").size() == 1; }));
  EXPECT_EQ(rig.server.types(), (std::vector<std::string>{"hello", "heartbeat", "heartbeat", "usage", "alert"}));
  EXPECT_EQ(rig.server.of_type("usage")[0],
            R"({"type":"usage","items":[{"name":"window.shown","item":"a","value":1},)"
            R"({"name":"window.closed","outcome":"refused","value":2},{"name":"window.screen","value":3}]})");
  // The next tick has no usage to send.
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("heartbeat").size() == 3; }));
  // A second usage frame would come right after the third heartbeat. The short run gives it time
  // to arrive before the count.
  rig.run_for(20ms);
  EXPECT_EQ(rig.server.of_type("usage").size(), 1u);
  rig.server.close(1000);
  ASSERT_TRUE(rig.ended());
}

TEST(SessionHeartbeat, AFailedUsageSendPutsTheEventsBackInOrder) {
  AgentFixture f;
  asio::io_context io;
  const int64_t now = util::DateTime::now_utc().unix_seconds();
  for (const char* name : {"window.shown", "window.closed", "window.screen"}) {
    ASSERT_TRUE(f.agent->usage().record(name, "", "", "", 1, now));
  }
  test::RecordingSink sink;
  // With a limit of 0 the very first send fails, as 0 >= 0 already holds for an empty list of
  // frames.
  sink.fail_after = 0;
  SendStatus sent = test::run_on(io, send_usage(f.agent, sink, 1s));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, "broken pipe");
  std::vector<std::string> names;
  // Taking the events here shows that the failed send returned all three to the queue, in the
  // order they were recorded.
  for (const auto& u : f.agent->usage().take()) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"window.shown", "window.closed", "window.screen"}));

  // Nothing queued: nothing sent.
  test::RecordingSink idle;
  EXPECT_FALSE(test::run_on(io, send_usage(f.agent, idle, 1s)));
  EXPECT_TRUE(idle.frames.empty());
}

TEST(SessionLoop, BroadcastAlertsAndTheSoftwareSignalWakeTheLoop) {
  SessionRig rig;
  inventory::SoftwareItem app;
  app.name = "Editor";
  app.path = "/Applications/Editor.app";
  ASSERT_TRUE(rig.f.state->replace_software({app}, util::DateTime::now_utc()).ok());
  // Given while no session runs: kept for the next session's loop.
  rig.f.agent->request_software_report();
  rig.start();
  // One software frame belongs to the greeting. The second answers the request made before the
  // session started.
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("software").size() == 2; }));

  const events::Alert a = make_alert(3);
  // The row is stored before the alert is published, because the drain reads its alerts from the
  // store. The heartbeat period is ten hours, so no tick could send this one in its place.
  ASSERT_TRUE(rig.f.state->insert_alert(a).ok());
  (void)rig.f.bus.publish_alert(a);
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("alert").size() == 1; }, 1s));
  rig.f.agent->request_software_report();
  ASSERT_TRUE(rig.run_until([&] { return rig.server.of_type("software").size() == 3; }, 1s));
  rig.server.close(1000);
  ASSERT_TRUE(rig.ended());
}

TEST(SessionLoop, WorkTimersStartTheirJobsOnce) {
  SessionRig rig;
  LogCapture logs;
  auto& t = rig.ctx.session;
  // The first value is the delay before the first run and the second the period after it. Each job
  // therefore runs once during the test.
  t.self_update = {100ms, kLong};
  t.content_update = {100ms, kLong};
  t.maintenance = {150ms, kLong};
  t.isolation = {100ms, kLong};
  rig.start();
  ASSERT_TRUE(rig.run_until([&] {
    const std::string text = logs.text();
    return text.find("update check failed") != std::string::npos &&
           text.find("content update check failed") != std::string::npos &&
           text.find("scheduled CIS pass failed") != std::string::npos;
  }));
  // Runs on for longer than any of the first delays. A timer that repeated at its first delay
  // would fire again in this time and raise a count to 2.
  rig.run_for(200ms);
  const std::string text = logs.text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The word "warning" in front keeps the two counts apart, since "update check failed" also
  // occurs inside the content line.
  EXPECT_EQ(count("warning update check failed error=content: no network in tests"), 1u);
  EXPECT_EQ(count("warning content update check failed error=content: no network in tests"), 1u);
  EXPECT_EQ(count("warning scheduled CIS pass failed error=content: CIS content not configured"), 1u);
  // Failed jobs are only logged; the session must still be running after them.
  EXPECT_FALSE(rig.result);
  rig.server.close(1000);
  ASSERT_TRUE(rig.ended());
}

// The daemon's shutdown stops the runtime and drops the session wherever it
// waits: while connecting, and in the loop with a read pending. Nothing it
// left behind may touch what is gone (run under the sanitizers).
TEST(SessionShutdown, DroppingTheRuntimeMidSessionLeavesNothingBehind) {
  for (const auto mode : {WsTestServer::Mode::NeverAnswer, WsTestServer::Mode::Accept}) {
    AgentFixture f;
    asio::io_context server_io;
    WsTestServer server(server_io, mode);
    // What the session must have reached before the runtime is dropped.
    auto reached_on_server = [&] {
      // Counts three heartbeats, the greeting's and two ticks, as proof that the loop is running.
      // A server that never answers can only show a connection. Both values belong to the server's
      // thread and must be read there.
      return mode == WsTestServer::Mode::Accept ? server.of_type("heartbeat").size() >= 3 : server.connections >= 1;
    };
    std::promise<void> arrived;
    // Set before the server's thread starts, so no lock is needed. The flag is there because
    // setting a promise twice throws, and more arrivals follow the first.
    server.on_arrival = [&, done = false]() mutable {
      if (done || !reached_on_server()) return;
      done = true;
      arrived.set_value();
    };
    // Keeps run() from returning while the server has nothing to do.
    auto server_guard = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });

    asio::thread_pool pool{2};
    {
      // The session gets a context of its own, apart from the server's, so it can be destroyed
      // while the server still runs. The hint 2 matches the two worker threads.
      auto runtime = std::make_unique<asio::io_context>(2);
      auto guard = asio::make_work_guard(*runtime);
      BackendContext ctx;
      ctx.blocking = pool.get_executor();
      ctx.state_db = f.dir.file("state.db");
      ctx.session.heartbeat_period = 20ms;
      ctx.session.ack_deadline = kLong;
      const enroll::Credentials creds{server.http_url(), "dev-1", "org-1", "tok-1"};
      asio::co_spawn(*runtime, connect_and_serve(creds, f.agent, ctx), [](std::exception_ptr, SendStatus) {});
      std::vector<std::thread> workers;
      for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime->run(); });
      auto reached = [&] {
        // Asks through the server's own context and waits for the answer, so the counts are not
        // read from this thread while the server changes them.
        std::promise<bool> p;
        auto fut = p.get_future();
        asio::post(server_io, [&] { p.set_value(reached_on_server()); });
        return fut.get();
      };
      (void)arrived.get_future().wait_for(5s);
      // Decides whether the wait above succeeded, since its own result is discarded.
      EXPECT_TRUE(reached());
      // The guard is declared after the runtime and so outlives the reset below. It must give up
      // its work now, or its destructor would touch a destroyed context.
      guard.reset();
      runtime->stop();
      for (auto& w : workers) w.join();
      // Jobs must finish while the runtime still exists, since a finished job may hand its result
      // back to it. The workers are joined first, so no session code runs by then.
      pool.wait();
      // Destroying the context destroys the suspended session with it. The agent, the settings and
      // the credentials are still alive at this point.
      runtime.reset();
    }
    // The server is stopped and its thread joined before the server object goes out of scope, so
    // no handler can run on it afterwards.
    server_guard.reset();
    server_io.stop();
    server_thread.join();
  }
}

}  // namespace
}  // namespace velko::core::transport
