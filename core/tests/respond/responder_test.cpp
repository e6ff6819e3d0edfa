/*
 * Drives verdicts through the responder and checks each effect it has: the action taken, the
 * recorded platform calls, the file on disk, the stored alert and the notification. A table covers
 * how detector, severity, subject, details and policy lead to an action. The other tests cover
 * what happens when a step cannot be done: a refused or failed kill still yields a stored alert
 * with the action None, while an alert that cannot be stored yields an error and no notification.
 * Alerts share one in-memory database per test, so tests that read back the newest one give each
 * verdict a later time.
 */
#include "respond/responder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "recording_platform.h"
#include "log_capture.h"

namespace velko::core::respond {
namespace {

namespace fs = std::filesystem;
using events::Action;
using events::Detector;
using events::Severity;
using util::Json;

// Captures the messages logged while it lives.
struct LogCapture : core::testing::LogCapture {
  // The pattern "%v" keeps the bare message, without time or level, so tests can search for exact
  // text.
  LogCapture() : core::testing::LogCapture("%v") {}
};

// The confidence follows from the severity and the time is fixed. A test that reads back the
// newest alert among several has to set its own ts.
events::Verdict verdict(Detector d, Severity s, events::Subject subject, Json details = nullptr) {
  events::Verdict v;
  v.detector = d;
  v.rule_id = "rule.x";
  v.title = "Something bad";
  v.severity = s;
  v.confidence = events::confidence_for(s);
  v.subject = std::move(subject);
  v.details = std::move(details);
  v.ts = util::DateTime::from_unix(1700000000);
  return v;
}

// Takes a Json and not an integer, so tests can also pass a fraction, a string or an unsigned
// value that no valid start time has.
Json actor_start(Json start) { return Json{{"actor", Json{{"start_unix", std::move(start)}}}}; }

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velko-r-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = state::State::open_in_memory();
    ASSERT_TRUE(st.ok());
    state_ = *st;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Creates the file anew on each call, which matters because a quarantined file is gone from its
  // path afterwards.
  std::string file(const std::string& name) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "malware";
    return p;
  }
  // Builds a responder for the given policy over the shared platform and state; its store
  // directory lies within dir_, so TearDown removes it too.
  Responder responder(const Policy& policy) { return Responder(policy, platform_, *state_, dir_ + "/store"); }

  std::string dir_;
  testing::RecordingPlatform platform_;
  std::shared_ptr<state::State> state_;
};

TEST_F(ResponderTest, DecisionTable) {
  const events::ProcessSubject proc{4242, "/tmp/evil"};
  const events::ControlSubject control{"protection.firewall"};
  const events::AiAgentSubject ai{"claude", "Bash"};
  // Asks for a kill but has no actor, and so no start time that a kill could be checked against.
  const Json kill_flag = Json{{"auto_kill", true}};
  Policy def = Policy::make_default();
  Policy kill_low = def;
  kill_low.response.kill_min_severity = Severity::Low;
  Policy no_quarantine = def;
  // An empty threshold switches quarantine off altogether: even a critical signature match then
  // leaves the file where it is.
  no_quarantine.response.quarantine_min_severity.reset();
  Policy quarantine_medium = def;
  quarantine_medium.response.quarantine_min_severity = Severity::Medium;

  struct Row {
    const char* name;
    Policy policy;
    Detector detector;
    Severity severity;
    bool file_subject;  // a fresh file as subject instead of `subject`
    events::Subject subject;
    Json details;
    Action action;
    std::vector<std::string> kill;  // kill_process args, empty for no call
    std::string notify_title;       // empty for no notification
  };
  // Rows differ from a neighbour in one or two inputs to show where a boundary lies. 253402300799
  // is the last second of the year 9999 and is accepted, while one more is refused. High and
  // Critical rows notify whatever the action was, so "Critical threat blocked" also appears beside
  // Action::None; Medium and Low rows do not notify, even when they kill or quarantine.
  const Row rows[] = {
      {"credential never acts", kill_low, Detector::Credential, Severity::Critical, false, proc, nullptr, Action::None,
       {}, "Critical threat blocked"},
      {"persistence never acts", kill_low, Detector::Persistence, Severity::High, false, proc, nullptr, Action::None,
       {}, "Threat detected"},
      {"critical correlator with auto_kill", def, Detector::Correlator, Severity::Critical, false, proc,
       Json{{"auto_kill", true}, {"actor", {{"start_unix", 1700000000}}}}, Action::Killed, {"4242", "1700000000"},
       "Critical threat blocked"},
      {"auto_kill as a string", def, Detector::Correlator, Severity::Critical, false, proc,
       Json{{"auto_kill", "true"}}, Action::None, {}, "Critical threat blocked"},
      {"auto_kill at high", def, Detector::Correlator, Severity::High, false, proc, kill_flag, Action::None, {},
       "Threat detected"},
      {"kill threshold", kill_low, Detector::Sigma, Severity::Low, false, proc, actor_start(1700000000),
       Action::Killed, {"4242", "1700000000"}, ""},
      {"start_unix zero", kill_low, Detector::Sigma, Severity::Medium, false, proc, actor_start(0), Action::None,
       {}, ""},
      {"start_unix negative", kill_low, Detector::Sigma, Severity::Medium, false, proc, actor_start(-5),
       Action::None, {}, ""},
      {"start_unix fraction", kill_low, Detector::Sigma, Severity::Medium, false, proc, actor_start(1.5),
       Action::None, {}, ""},
      {"start_unix past 9999", kill_low, Detector::Sigma, Severity::Medium, false, proc, actor_start(253402300800),
       Action::None, {}, ""},
      {"start_unix last second of 9999", kill_low, Detector::Sigma, Severity::Medium, false, proc,
       actor_start(253402300799), Action::Killed, {"4242", "253402300799"}, ""},
      {"high sigma about a file", quarantine_medium, Detector::Sigma, Severity::High, true, {}, nullptr, Action::None,
       {}, "Threat detected"},
      {"high signature about a file", def, Detector::Signature, Severity::High, true, {}, nullptr,
       Action::Quarantined, {}, "Threat detected"},
      {"critical yara about a file", def, Detector::Yara, Severity::Critical, true, {}, nullptr, Action::Quarantined,
       {}, "Critical threat blocked"},
      {"no quarantine threshold", no_quarantine, Detector::Signature, Severity::Critical, true, {}, nullptr,
       Action::None, {}, "Critical threat blocked"},
      {"medium signature, medium threshold", quarantine_medium, Detector::Signature, Severity::Medium, true, {},
       nullptr, Action::Quarantined, {}, ""},
      {"medium signature, default threshold", def, Detector::Signature, Severity::Medium, true, {}, nullptr,
       Action::None, {}, ""},
      {"control subject", kill_low, Detector::Posture, Severity::Critical, false, control, kill_flag, Action::None, {},
       "Critical threat blocked"},
      {"ai subject", kill_low, Detector::AiAgent, Severity::High, false, ai, nullptr, Action::None, {},
       "Threat detected"},
  };
  int n = 0;
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The platform is shared by all rows, so calls of the previous row would otherwise be counted
    // for this one.
    platform_.clear_calls();
    events::Subject subject = r.subject;
    std::string path;
    if (r.file_subject) {
      // The counter gives each file row a path of its own, so a file left in place by one row
      // cannot be mistaken for that of a later row.
      path = file("f" + std::to_string(n++));
      subject = events::FileSubject{path, std::nullopt};
    }
    Responder resp = responder(r.policy);
    auto v = verdict(r.detector, r.severity, subject, r.details);
    // The first row gets 1700000001, the second 1700000002 and so on. recent_alerts(1) at the end
    // of the loop then returns the alert of this row and not an earlier one.
    v.ts = util::DateTime::from_unix(1700000000 + (++row_no));  // newest alert = this row's
    // planned_action can answer Killed although handle then refuses for lack of a usable start
    // time. In the row "start_unix zero", the Low threshold allows a kill at Medium, but the
    // action is None. For such rows the plan is not compared, and the note about the refusal is
    // expected in the details.
    const bool refused = r.kill.empty() && resp.planned_action(v) == Action::Killed;
    if (!refused) {
      EXPECT_EQ(resp.planned_action(v), r.action);
    }
    auto alert = resp.handle(v, util::DateTime::from_unix(1700000000));
    ASSERT_TRUE(alert.ok()) << alert.error().text();
    EXPECT_EQ(alert->action, r.action);
    if (refused) {
      // A kill without a start time to check is refused and noted.
      v.details["response"] = "kill refused: start time of the process unknown";
    }
    // Apart from the refusal note, the verdict in the alert must be the one passed in.
    EXPECT_EQ(alert->verdict, v);

    auto kills = platform_.calls_of("kill_process");
    if (r.kill.empty()) {
      EXPECT_TRUE(kills.empty());
    } else {
      ASSERT_EQ(kills.size(), 1u);
      // The start time goes along with the pid because the system reuses pids: a new process with
      // the same number has a different start time.
      EXPECT_EQ(kills[0].args, r.kill);
    }
    auto notes = platform_.calls_of("notify_user");
    if (r.notify_title.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].args, (std::vector<std::string>{r.notify_title, "Something bad"}));
    }
    if (r.file_subject) {
      // The file must be gone exactly when the row expects Quarantined.
      EXPECT_EQ(fs::exists(path), r.action != Action::Quarantined);
    }

    auto stored = state_->recent_alerts(1);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 1u);
    // The returned alert and the stored one must have the same id and action, so the action has to
    // be settled before the alert is written.
    EXPECT_EQ((*stored)[0].id, alert->id);
    EXPECT_EQ((*stored)[0].action, r.action);
  }
}

TEST_F(ResponderTest, KillWithoutStartTimeIsRefusedLoggedAndNoted) {
  Policy kill_low = Policy::make_default();
  kill_low.response.kill_min_severity = Severity::Low;
  Responder resp = responder(kill_low);
  struct Row {
    const char* name;
    Json details;
  };
  // Three ways to have no usable start time: null details, details without an actor, and a start
  // of zero. All of them must end in the same refusal.
  const Row rows[] = {{"no details", nullptr}, {"no actor", Json{{"x", 1}}}, {"start zero", actor_start(0)}};
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    platform_.clear_calls();
    // Created for each row and before handle runs, so it holds the messages of this row alone.
    LogCapture log;
    auto v = verdict(Detector::Sigma, Severity::High, events::ProcessSubject{4242, "/x"}, r.details);
    v.ts = util::DateTime::from_unix(1700000000 + (++row_no));  // newest alert = this row's
    auto alert = resp.handle(v, util::DateTime::from_unix(1700000000));
    ASSERT_TRUE(alert.ok()) << alert.error().text();
    EXPECT_TRUE(platform_.calls_of("kill_process").empty());
    EXPECT_EQ(alert->action, Action::None);
    // The default "" makes a missing note fail the comparison with a readable message.
    EXPECT_EQ(alert->verdict.details.value("response", ""), "kill refused: start time of the process unknown");
    EXPECT_NE(log.text().find("kill refused: no start time for pid 4242"), std::string::npos) << log.text();
    auto stored = state_->recent_alerts(1);
    ASSERT_TRUE(stored.ok());
    // The note is in the stored alert as well, so it must be added before the alert is written.
    EXPECT_EQ((*stored)[0].verdict.details, alert->verdict.details);
  }
}

TEST_F(ResponderTest, FailedActionsRecordNone) {
  Policy kill_low = Policy::make_default();
  kill_low.response.kill_min_severity = Severity::Low;
  Responder resp = responder(kill_low);

  // Affects kill_process alone; the notification below still goes through.
  platform_.fail("kill_process");
  auto killed = resp.handle(
      verdict(Detector::Sigma, Severity::High, events::ProcessSubject{7, "/x"}, actor_start(1700000000)),
      util::DateTime::from_unix(1700000000));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->action, Action::None);
  // A failed kill does not suppress the notification for a High verdict.
  EXPECT_EQ(platform_.calls_of("notify_user").size(), 1u);

  // The file vanished before the response.
  auto vanished = resp.handle(
      verdict(Detector::Signature, Severity::High, events::FileSubject{dir_ + "/gone", std::nullopt}),
      util::DateTime::from_unix(1700000000));
  ASSERT_TRUE(vanished.ok());
  EXPECT_EQ(vanished->action, Action::None);
  // Both failures still left an alert in the database, so a response that did not work remains
  // visible.
  EXPECT_EQ(state_->recent_alerts(10)->size(), 2u);
}

TEST_F(ResponderTest, StoreFailureReturnsTheErrorAndNotifiesNobody) {
  {
    // The inner block gives up the connection before the responder starts to use the state.
    auto conn = state_->conn();
    ASSERT_TRUE((*conn)->execute("DROP TABLE outbox").ok());
  }
  Responder resp = responder(Policy::make_default());
  // Critical verdicts notify in the decision table, so the missing notification here is due to the
  // failed write: storing comes first, and notifying follows once it has succeeded.
  auto r = resp.handle(verdict(Detector::Sigma, Severity::Critical, events::ControlSubject{"c"}),
                       util::DateTime::from_unix(1700000000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  EXPECT_TRUE(platform_.calls_of("notify_user").empty());
}

TEST_F(ResponderTest, OutboxKeepsTheNewestUndelivered) {
  Responder resp = responder(Policy::make_default());
  auto v = verdict(Detector::Sigma, Severity::Low, events::ControlSubject{"c"});
  std::vector<util::Uuid> ids;
  // Fills the outbox to exactly kOutboxCap through the state itself, so the responder has not yet
  // had a chance to trim it.
  for (uint32_t i = 0; i < kOutboxCap; ++i) {
    auto a = events::Alert::make(v, Action::None);
    ASSERT_TRUE(state_->enqueue_alert(a).ok());
    ids.push_back(a.id);
  }
  // One delivered row, which the cap must not touch.
  auto first = state_->outbox_pending(1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(state_->outbox_ack_seq((*first)[0].seq).ok());

  // Acknowledging ids[0] leaves kOutboxCap - 1 undelivered rows. The first handle brings them back
  // to the cap and drops nothing; the second goes one over, so the oldest undelivered row has to
  // go.
  ASSERT_TRUE(resp.handle(v, util::DateTime::from_unix(1700000000)).ok());
  ASSERT_TRUE(resp.handle(v, util::DateTime::from_unix(1700000000)).ok());
  // Asks for more than the cap, so that surplus rows would show up in the count.
  auto pending = state_->outbox_pending(kOutboxCap + 10);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), kOutboxCap);
  // ids[0] is delivered, ids[1] the oldest undelivered row and dropped.
  EXPECT_EQ((*pending)[0].ref_id, ids[2].to_string());
  auto conn = state_->conn();
  // The delivered row is still there, so it neither counts towards the cap nor gets trimmed.
  EXPECT_EQ(*(*conn)->query_i64("SELECT COUNT(*) FROM outbox WHERE delivered IS NOT NULL"), 1);
}

TEST(ResponderExpectedStart, OnlyWholeSecondsInRange) {
  EXPECT_EQ(expected_start(actor_start(1)), util::DateTime::from_unix(1));
  // 1.0 is a whole number but is stored as floating point, and just integer values are accepted.
  EXPECT_EQ(expected_start(actor_start(1.0)), std::nullopt);
  EXPECT_EQ(expected_start(actor_start("1700000000")), std::nullopt);
  // An actor that is not an object must give no start time rather than throw.
  EXPECT_EQ(expected_start(Json{{"actor", 5}}), std::nullopt);
  EXPECT_EQ(expected_start(Json(nullptr)), std::nullopt);
  // This is the largest unsigned 64-bit value, which would turn into -1 if it were read as signed;
  // it has to be rejected as out of range.
  EXPECT_EQ(expected_start(actor_start(Json(uint64_t{18446744073709551615u}))), std::nullopt);
}

}  // namespace
}  // namespace velko::core::respond
