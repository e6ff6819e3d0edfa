// The senders of the backend session: the send deadline, the inventories,
// the heartbeat's control report and the outbox drain, against a recording
// write half and an agent over a temporary store.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "../agent/agent_fixture.h"
#include "recording_sink.h"
#include "transport/send.h"

namespace velko::core::transport {
namespace {

using agent::test::AgentFixture;
using agent::test::LogCapture;
using test::RecordingSink;
using test::make_alert;
using test::run_on;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Builds the options handed to the agent fixture. Only the list of homes is set, to an empty list;
// every other option keeps its default.
agent::AgentOptions quiet_options() {
  agent::AgentOptions o;
  o.homes = std::vector<std::string>{};  // no per-person inventory of this machine
  return o;
}

// GoogleTest builds a new fixture object for each test, so the store, the sink and the recorded
// frames start fresh. The heartbeat and outbox fixtures below derive from this one and add the
// state that a session carries from call to call.
class Senders : public ::testing::Test {
 protected:
  Senders() : fx_(Policy::make_default(), quiet_options()) {}

  // Parses one recorded frame again on each call. The index goes through at(), so asking for a
  // frame that was not sent throws and fails the test instead of reading past the vector.
  util::Json frame(size_t i) const { return util::Json::parse(sink_.frames.at(i)); }

  // One context serves every run of a test. run_on restarts it first, because a context whose
  // run() has returned stays stopped until then.
  boost::asio::io_context io_;
  AgentFixture fx_;
  RecordingSink sink_;
};

// ---- send_json ----

TEST_F(Senders, SendJsonWritesOneFrameOrPassesTheSinkErrorOn) {
  // A SendStatus holds an error or nothing, so an empty result is the success case here and in the
  // tests below.
  auto ok = run_on(io_, send_json(sink_, AckMsg{"c1"}));
  EXPECT_FALSE(ok.has_value());
  ASSERT_EQ(sink_.frames.size(), 1u);
  // The comparison is on the whole text, so it fixes the order of the keys as well as their
  // values.
  EXPECT_EQ(sink_.frames[0], R"({"type":"ack","cmd_id":"c1"})");

  // One frame is already recorded, so the next send finds 1 >= 1 and fails before it stores
  // anything.
  sink_.fail_after = 1;
  auto failed = run_on(io_, send_json(sink_, AckMsg{"c2"}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->text, "broken pipe");
}

TEST_F(Senders, SendNotFlushedInTimeIsASendTimeout) {
  sink_.hang = true;
  const auto t0 = Clock::now();
  // The sink waits on a one-hour timer, and only the 50 ms deadline can end that wait early.
  // run_on returns once the context has no work left.
  auto r = run_on(io_, send_json(sink_, AckMsg{"c1"}, milliseconds(50)));
  ASSERT_TRUE(r.has_value());
  // The cancelled sink returns its own "abandoned" error. The caller must still see the text of
  // the deadline, not that one.
  EXPECT_EQ(r->text, "send timeout");
  EXPECT_TRUE(sink_.abandoned);  // the send itself was cancelled
  EXPECT_LT(Clock::now() - t0, seconds(10));
  // A deadline beyond the clock's range is none: the send completes.
  RecordingSink other;
  // Adding the maximum duration to the current time would overflow the clock's signed count. A
  // deadline that wrapped round would lie in the past and could fail this send at once.
  EXPECT_FALSE(run_on(io_, send_json(other, AckMsg{"c1"}, Clock::duration::max())).has_value());
  EXPECT_EQ(other.frames.size(), 1u);
}

// ---- Inventories ----

TEST_F(Senders, EmptyInventoriesSendNothing) {
  // An empty list is a success without a frame. None of the three senders writes a message with an
  // empty items array.
  EXPECT_FALSE(run_on(io_, send_software(fx_.agent, sink_)).has_value());
  EXPECT_FALSE(run_on(io_, send_extensions(fx_.agent, sink_)).has_value());
  EXPECT_FALSE(run_on(io_, send_startup(fx_.agent, sink_)).has_value());
  EXPECT_TRUE(sink_.frames.empty());
}

TEST_F(Senders, InventoriesGoWholeInTheStoresOrder) {
  // The 5 given besides the seconds does not reach the backend: the software frame below carries
  // the whole number 1700000123.
  const auto scanned = util::DateTime::from_unix(1700000123, 5);
  // The rows go in with zeta first and must come out with Alpha first, so the frame follows the
  // store's order and not that of insertion. Fields without a value are left out: Alpha has no
  // version key and zeta no bundle_id key.
  ASSERT_TRUE(fx_.state
                  ->replace_software({{"zeta", std::nullopt, "2", std::nullopt, std::nullopt, "/Applications/Z.app"},
                                      {"Alpha", "com.a", std::nullopt, std::nullopt, std::nullopt, "/Applications/A.app"}},
                                     scanned)
                  .ok());
  ASSERT_TRUE(fx_.state->replace_extensions({{"chrome", "Ext", "abc", std::nullopt, {"tabs"}, {}}}, scanned).ok());
  ASSERT_TRUE(fx_.state
                  ->replace_startup_items({{"launch_daemon", "system", "com.d", std::nullopt,
                                            "/Library/LaunchDaemons/com.d.plist", true, true}},
                                          scanned)
                  .ok());
  EXPECT_FALSE(run_on(io_, send_software(fx_.agent, sink_)).has_value());
  EXPECT_FALSE(run_on(io_, send_extensions(fx_.agent, sink_)).has_value());
  EXPECT_FALSE(run_on(io_, send_startup(fx_.agent, sink_)).has_value());
  ASSERT_EQ(sink_.frames.size(), 3u);
  EXPECT_EQ(sink_.frames[0],
            R"({"type":"software","scanned_at":1700000123,"items":[{"name":"Alpha","bundle_id":"com.a",)"
            R"("path":"/Applications/A.app"},{"name":"zeta","version":"2","path":"/Applications/Z.app"}]})");
  // The single permission "tabs" appears only as permission_count 1; its name is not sent. Unlike
  // the software frame, this one has no scanned_at, although the store was given the time.
  EXPECT_EQ(sink_.frames[1], R"({"type":"extensions","items":[{"browser":"chrome","ext_id":"abc","name":"Ext",)"
                             R"("reads_all_sites":false,"permission_count":1}]})");
  const util::Json startup = frame(2);
  EXPECT_EQ(startup["items"][0]["kind"], "launch_daemon");
  EXPECT_FALSE(startup["items"][0].contains("program"));
  EXPECT_FALSE(startup["items"][0].contains("disabled"));
}

TEST_F(Senders, SoftwareWithoutAReadableScanTimeCarriesTheCurrentTime) {
  // The row is stored with a readable time first and spoiled by the update below. A sender that
  // fell back to the old value 1 would miss the range checked at the end.
  ASSERT_TRUE(fx_.state->replace_software({{"A", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/A.app"}},
                                          util::DateTime::from_unix(1))
                  .ok());
  ASSERT_TRUE(fx_.state->conn().value()->execute("UPDATE software SET scanned_at = 'not a time'").ok());
  // Confirms the precondition: the summary really fails to read. The sender must succeed in spite
  // of it.
  ASSERT_FALSE(fx_.state->software_summary().ok());
  EXPECT_FALSE(run_on(io_, send_software(fx_.agent, sink_)).has_value());
  ASSERT_EQ(sink_.frames.size(), 1u);
  EXPECT_NEAR(frame(0)["scanned_at"].get<int64_t>(), util::DateTime::now_utc().unix_seconds(), 5);
}

// ---- Heartbeat ----

class Heartbeat : public Senders {
 protected:
  // Sends one heartbeat as a session would. sent_ and counter_ are passed in again each time, so
  // every call sees what the earlier ones left there.
  SendStatus beat() { return run_on(io_, send_heartbeat(fx_.agent, sink_, sent_, counter_, pool_.get_executor())); }
  std::vector<std::string> reported(size_t i) const {
    // The parsed frame is kept in a local because the loop walks a reference into it. Looping over
    // frame(i)["controls"] directly could leave that reference pointing into a destroyed
    // temporary.
    const util::Json f = frame(i);
    std::vector<std::string> names;
    for (const auto& c : f["controls"]) names.push_back(c["control"].get<std::string>());
    return names;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test goes on.
  void observe(const std::string& name, const std::string& value, bool compliant) {
    ASSERT_TRUE(fx_.state->observe_control(name, value, compliant, util::DateTime::now_utc()).ok());
  }

  // Members of the derived fixture are destroyed before those of the base. The pool therefore
  // stops and joins its thread while the agent and its store still exist.
  boost::asio::thread_pool pool_{1};
  // Session state of the heartbeat. A full list sets counter_ to 0 and a heartbeat with changes
  // only adds 1; a failed store read leaves both members as they were.
  SentMap sent_;
  uint32_t counter_ = 0;
};

TEST_F(Heartbeat, FirstIsFullThenOnlyChangesOfValueOrCompliance) {
  observe("cis.a", "pass", true);
  observe("cis.b", "fail", false);
  ASSERT_FALSE(beat().has_value());
  // Every control row, in name order, the refreshed ones included.
  auto stored = fx_.state->controls();
  // The store is read after the heartbeat because the heartbeat refreshes rows itself. A list
  // taken earlier could lack some of the reported names.
  ASSERT_TRUE(stored.ok());
  std::vector<std::string> names;
  for (const auto& c : *stored) names.push_back(c.control);
  EXPECT_EQ(reported(0), names);
  EXPECT_NE(std::find(names.begin(), names.end(), "protection.realtime"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ai.agents"), names.end());
  EXPECT_EQ(frame(0)["content_version"], fx_.agent->content()->version);
  EXPECT_EQ(counter_, 0u);

  // Nothing has changed since the first heartbeat, yet a frame still goes out, with an empty
  // controls array and the content version.
  ASSERT_FALSE(beat().has_value());
  EXPECT_EQ(sink_.frames[1], R"({"type":"heartbeat","controls":[],"content_version":)" +
                                 std::to_string(fx_.agent->content()->version) + "}");
  EXPECT_EQ(counter_, 1u);

  observe("cis.a", "pass", false);  // compliance flips, value stays
  // Only the since column of cis.b is rewritten. Its value and compliance stay the same, so the
  // next heartbeat must name cis.a alone.
  ASSERT_TRUE(fx_.state->conn().value()->execute("UPDATE control_state SET since = ? WHERE control = 'cis.b'",
                                                  std::string("2001-01-01 00:00:00.0+00:00")).ok());
  ASSERT_FALSE(beat().has_value());
  EXPECT_EQ(reported(2), std::vector<std::string>{"cis.a"});
  EXPECT_EQ(frame(2)["controls"][0]["compliant"], false);

  // Value and compliance both change here, and the store must replace the 2001 time written above.
  // The check on since would fail by years if the old one were kept.
  observe("cis.b", "pass", true);
  ASSERT_FALSE(beat().has_value());
  EXPECT_EQ(reported(3), std::vector<std::string>{"cis.b"});
  // The new value's since, in Unix seconds.
  EXPECT_NEAR(frame(3)["controls"][0]["since"].get<int64_t>(), util::DateTime::now_utc().unix_seconds(), 5);
}

TEST_F(Heartbeat, FullListAgainAfter120ChangesOnlyHeartbeats) {
  ASSERT_FALSE(beat().has_value());
  const size_t all = reported(0).size();
  // Setting the counter stands in for 119 heartbeats. The next one raises it from 119 to 120 and
  // still lists only changes; the one after finds the limit reached, sends the full list and
  // starts again from 0.
  counter_ = kFullListAfter - 1;  // the 120th heartbeat after the full one comes next
  ASSERT_FALSE(beat().has_value());
  EXPECT_TRUE(reported(1).empty());
  EXPECT_EQ(counter_, kFullListAfter);
  ASSERT_FALSE(beat().has_value());  // the 121st: full
  EXPECT_EQ(reported(2).size(), all);
  EXPECT_EQ(counter_, 0u);
}

TEST_F(Heartbeat, StoreFailureSendsNothingAndKeepsTheSessionState) {
  ASSERT_FALSE(beat().has_value());
  // The copy shows that a failed heartbeat records nothing as sent. Otherwise a later heartbeat
  // could leave out a change that the backend never received.
  const SentMap before = sent_;
  ASSERT_TRUE(fx_.state->conn().value()->execute("DROP TABLE control_state").ok());
  auto r = beat();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->text.find("control_state"), std::string::npos) << r->text;
  EXPECT_EQ(sink_.frames.size(), 1u);
  EXPECT_EQ(sent_, before);
  EXPECT_EQ(counter_, 0u);
}

// ---- Outbox ----

class Outbox : public Senders {
 protected:
  // Queues alerts 0 to n-1, oldest first, so an index into the returned vector is also the place
  // in the queue. It uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
  // returns a value.
  std::vector<events::Alert> queue(int n) {
    std::vector<events::Alert> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(make_alert(i));
      EXPECT_TRUE(fx_.state->enqueue_alert(out.back()).ok());
    }
    return out;
  }
  // The time is an argument, so tests move the clock by adding to t0_ and need not wait.
  SendStatus drain(Clock::time_point at) { return run_on(io_, drain_outbox(fx_.agent, sink_, in_flight_, at)); }
  // Starting at `from` skips the frames of earlier drains, so a test can check just what the
  // latest one added.
  std::vector<std::string> sent_ids(size_t from = 0) const {
    std::vector<std::string> ids;
    for (size_t i = from; i < sink_.frames.size(); ++i)
      ids.push_back(util::Json::parse(sink_.frames[i])["alert"]["id"].get<std::string>());
    return ids;
  }
  // Writes straight into the table, past enqueue_alert, so that a row can hold a kind or body that
  // the normal path would not produce.
  void insert_row(const std::string& kind, const std::string& body) {
    ASSERT_TRUE(fx_.state->conn()
                    .value()
                    ->execute("INSERT INTO outbox (kind, ref_id, ts, body) VALUES (?, 'r', "
                              "'2026-01-01 00:00:00.0+00:00', ?)",
                              kind, body)
                    .ok());
  }

  InFlight in_flight_;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(Outbox, RowsInFlightWaitSixtyWholeSecondsBeforeTheyGoAgain) {
  const auto alerts = queue(3);
  ASSERT_FALSE(drain(t0_).has_value());
  const std::vector<std::string> ids{alerts[0].id.to_string(), alerts[1].id.to_string(), alerts[2].id.to_string()};
  EXPECT_EQ(sent_ids(), ids);
  EXPECT_EQ(frame(0)["type"], "alert");
  EXPECT_EQ(frame(0)["alert"]["ts"], 1700000000);
  EXPECT_FALSE(frame(0)["alert"].contains("detector"));

  // A drain that skips a row must not restart its wait. If this one did, the rows would not yet be
  // due again at 61 seconds.
  ASSERT_FALSE(drain(t0_ + seconds(10)).has_value());
  // 59.9 seconds count as 59 whole seconds, so the rows still wait.
  ASSERT_FALSE(drain(t0_ + milliseconds(59'900)).has_value());
  EXPECT_EQ(sink_.frames.size(), 3u);
  ASSERT_FALSE(drain(t0_ + seconds(61)).has_value());
  EXPECT_EQ(sent_ids(3), ids);  // the same ids again

  // An acknowledged row is never sent again.
  ASSERT_TRUE(fx_.state->outbox_ack_ref(ids[1]).ok());
  // The rows last went out at 61 seconds, so at 130 they have waited 69. Two of them go, which
  // brings the total from 6 frames to 8.
  ASSERT_FALSE(drain(t0_ + seconds(130)).has_value());
  EXPECT_EQ(sent_ids(6), (std::vector<std::string>{ids[0], ids[2]}));

  // A new session (empty in-flight map) sends every pending row at once.
  in_flight_.clear();
  // Only one second has passed since the last drain. The rows can go again now only because the
  // map was cleared.
  ASSERT_FALSE(drain(t0_ + seconds(131)).has_value());
  EXPECT_EQ(sent_ids(8), (std::vector<std::string>{ids[0], ids[2]}));
}

TEST_F(Outbox, AtMostTheHundredOldestPendingRowsPerDrain) {
  const auto alerts = queue(150);
  ASSERT_FALSE(drain(t0_).has_value());
  ASSERT_EQ(sink_.frames.size(), 100u);
  EXPECT_EQ(sent_ids().back(), alerts[99].id.to_string());
  // The limit counts pending rows, those in flight included. The hundred oldest still fill it, so
  // rows 100 to 149 are not reached although none of them was ever sent.
  ASSERT_FALSE(drain(t0_ + seconds(30)).has_value());
  EXPECT_EQ(sink_.frames.size(), 100u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fx_.state->outbox_ack_ref(alerts[i].id.to_string()).ok());
  // Five acknowledgements move the window to rows 5 to 104. Of these, 5 to 99 are in flight for 31
  // seconds and wait, so exactly the five rows 100 to 104 go out.
  ASSERT_FALSE(drain(t0_ + seconds(31)).has_value());
  std::vector<std::string> next;
  for (int i = 100; i < 105; ++i) next.push_back(alerts[i].id.to_string());
  EXPECT_EQ(sent_ids(100), next);
}

TEST_F(Outbox, UnreadableBodiesAreRetiredOtherKindsLeftAlone) {
  LogCapture log;
  // The checks below rely on the seq numbers given by insertion order: 1 to 4 for the rows written
  // here, then 5 and 6 for the two queued alerts. Only row 5 can be sent.
  insert_row("alert", "{}");
  insert_row("usage", "{}");
  insert_row("alert", make_alert(1).id.to_string());  // a bare text: not an alert
  insert_row("alert", *events::alert_to_json(make_alert(2)) + " {}");  // one value and more
  const auto alerts = queue(2);
  // A row whose body column does not read back as text.
  ASSERT_TRUE(fx_.state->conn().value()->execute("UPDATE outbox SET body = CAST(body AS BLOB) WHERE seq = 6").ok());
  ASSERT_FALSE(drain(t0_).has_value());
  EXPECT_EQ(sent_ids(), std::vector<std::string>{alerts[0].id.to_string()});
  const std::string text = log.text();
  EXPECT_NE(text.find("warning retiring unparseable outbox row seq=1 error=missing field"), std::string::npos) << text;
  // The space after the number keeps seq=3 from also matching a longer number such as seq=30.
  EXPECT_NE(text.find("retiring unparseable outbox row seq=3 "), std::string::npos) << text;
  EXPECT_NE(text.find("retiring unparseable outbox row seq=4 "), std::string::npos) << text;
  EXPECT_NE(text.find("retiring unparseable outbox row seq=6 "), std::string::npos) << text;
  EXPECT_EQ(text.find("seq=2 "), std::string::npos) << text;
  // Rows 1, 3, 4 and 6 are gone from the pending list. Row 5 was sent but stays until it is
  // acknowledged.
  auto pending = fx_.state->outbox_pending(100);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].kind, "usage");  // still pending, never sent
  EXPECT_EQ((*pending)[1].ref_id, alerts[0].id.to_string());
}

TEST_F(Outbox, AnAlertWhoseRowTimeDoesNotReadBackIsStillSent) {
  LogCapture log;
  const auto alerts = queue(2);
  // The row's own time is not part of the message; its body is intact.
  ASSERT_TRUE(fx_.state->conn().value()->execute("UPDATE outbox SET ts = 'garbage' WHERE seq = 2").ok());
  ASSERT_FALSE(drain(t0_).has_value());
  EXPECT_EQ(sent_ids(), (std::vector<std::string>{alerts[0].id.to_string(), alerts[1].id.to_string()}));
  EXPECT_EQ(log.text().find("retiring"), std::string::npos) << log.text();
  auto pending = fx_.state->outbox_pending(100);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);  // both sent rows wait for their acknowledgement
  // An acknowledgement finds its row by reference id, so it also works for the row whose time
  // cannot be read.
  ASSERT_TRUE(fx_.state->outbox_ack_ref(alerts[1].id.to_string()).ok());
  EXPECT_EQ(fx_.state->outbox_pending(100)->size(), 1u);
}

TEST_F(Outbox, FailuresEndTheDrain) {
  queue(3);
  // The sink takes the first alert and fails the second, which ends the drain before the third is
  // tried. Only the first is noted as in flight, so the other two need not wait sixty seconds.
  sink_.fail_after = 1;
  auto r = drain(t0_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "broken pipe");
  EXPECT_EQ(in_flight_.size(), 1u);  // the rows not sent stay out of the map

  // A fresh sink without a failure setting shows that the error comes from reading the store and
  // that nothing is sent before it.
  RecordingSink other;
  ASSERT_TRUE(fx_.state->conn().value()->execute("DROP TABLE outbox").ok());
  auto failed = run_on(io_, drain_outbox(fx_.agent, other, in_flight_, t0_));
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->text.find("outbox"), std::string::npos) << failed->text;
  EXPECT_TRUE(other.frames.empty());
}

}  // namespace
}  // namespace velko::core::transport
