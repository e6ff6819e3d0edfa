/*
 * Checks how the agent keeps the arguments of executions by process id to complete later file
 * events, and what happens to alerts when the store refuses them. Single events go through
 * handle_event; grouped ones are gathered by handle_event_into and written by commit_alerts.
 * AgentTestPeer reads the cache, and store failures come from dropping or renaming the alerts
 * table.
 */
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace velko::core::agent {

// Reads the agent's exec_args_ by count and by pid, so that a test can check what is cached
// without having to raise an alert.
class AgentTestPeer {
 public:
  static size_t exec_entries(Agent& a) { return a.exec_args_.size(); }
  static std::optional<ExecEntry> exec_entry(Agent& a, uint32_t pid) { return a.exec_args_.entry(pid); }
};

namespace test {
namespace {

using events::EventKind;

const util::DateTime kNow = util::DateTime::from_unix(1'767'000'000);
constexpr const char* kBrowserLogins = "/Users/a/Library/Application Support/Google/Chrome/Default/Login Data";

// The pid is fixed, so an execution and a later open fall on the same cache entry and only the
// start time can tell them apart.
events::ProcessInfo stealer(std::optional<util::DateTime> start, std::vector<std::string> args) {
  events::ProcessInfo p;
  p.path = "/tmp/stealer";
  p.args = std::move(args);
  p.pid = 7000;
  p.ppid = 1;
  p.start_time = start;
  return p;
}

TEST(ExecCache, OpenWithoutArgumentsBorrowsThoseOfTheSameExecution) {
  const auto t = kNow.plus_seconds(-5);
  const auto other = kNow.plus_seconds(-4);
  struct Row {
    const char* name;
    bool exec;
    std::optional<util::DateTime> exec_start;
    std::optional<util::DateTime> open_start;
    std::string command_line;
  };
  // Arguments are borrowed when the cached execution has a start time and the open has the same
  // one or none. If the execution's own start is unknown, or the two differ by even the one second
  // used here, the pid may have been reused, and the command line stays empty.
  const Row rows[] = {
      {"same start", true, t, t, "stealer --dump"},
      {"open start unknown", true, t, std::nullopt, "stealer --dump"},
      {"other start", true, t, other, ""},
      {"exec start unknown", true, std::nullopt, t, ""},
      {"no execution seen", false, t, t, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AgentFixture f;
    if (r.exec) {
      ASSERT_TRUE(f.agent->handle_event(exec_of(stealer(r.exec_start, {"stealer", "--dump"}), t), t).ok());
    }
    auto alerts =
        f.agent->handle_event(file_event(EventKind::FileOpen, kBrowserLogins, stealer(r.open_start, {}), kNow), kNow);
    ASSERT_TRUE(alerts.ok());
    // The open raises its alert with or without arguments, so each row has a command line to
    // compare.
    ASSERT_EQ(alerts->size(), 1u);
    EXPECT_EQ(alerts->at(0).verdict.rule_id, "credential.browser_theft");
    EXPECT_EQ(alerts->at(0).verdict.details["command_line"], r.command_line);
  }
}

TEST(ExecCache, KeepsSixtyFourArgumentsAndEmptiesWhenFull) {
  AgentFixture f;
  std::vector<std::string> args;
  for (int i = 0; i < 100; ++i) args.push_back("a" + std::to_string(i));
  auto p = signed_process("/bin/echo", 1, args);
  ASSERT_TRUE(f.agent->handle_event(exec_of(p, kNow), kNow).ok());
  auto e = AgentTestPeer::exec_entry(*f.agent, 1);
  ASSERT_TRUE(e.has_value());
  // Of a0 to a99 the first 64 are kept, which makes a63 the last.
  ASSERT_EQ(e->args.size(), kExecCacheMaxArgs);
  EXPECT_EQ(e->args.back(), "a63");

  // Pid 1 is already cached, so starting at 2 fills the cache to exactly its capacity. Reaching
  // that number does not empty it yet.
  for (uint32_t pid = 2; pid <= kExecCacheCapacity; ++pid) {
    p.pid = pid;
    p.args = {"echo"};
    ASSERT_TRUE(f.agent->handle_event(exec_of(p, kNow), kNow).ok());
  }
  EXPECT_EQ(AgentTestPeer::exec_entries(*f.agent), kExecCacheCapacity);
  // Has to be a pid not used by the loop, as a known one would only replace its entry. The new
  // entry finds the cache full, the whole cache is emptied, and this one is what remains.
  p.pid = 100'000;
  ASSERT_TRUE(f.agent->handle_event(exec_of(p, kNow), kNow).ok());
  EXPECT_EQ(AgentTestPeer::exec_entries(*f.agent), 1u);
}

TEST(ExecCache, RealTimeOffCachesNothing) {
  Policy off = Policy::make_default();
  off.realtime_protection = false;
  AgentFixture f(off);
  ASSERT_TRUE(f.agent->handle_event(exec_of(signed_process("/bin/echo", 9, {"echo"}), kNow), kNow).ok());
  EXPECT_EQ(AgentTestPeer::exec_entries(*f.agent), 0u);
}

TEST(HandleEventFailures, EveryResponderCallFailingGivesTheFirstErrorAndLogsEach) {
  LogCapture log;
  AgentFixture f;
  {
    // The block ends the test's hold on the connection before the agent works with the store.
    auto conn = f.state->conn();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->execute("DROP TABLE alerts").ok());
  }
  auto alerts_rx = f.bus.alerts();
  auto verdicts_rx = f.bus.verdicts();
  // A regression needs a compliant report first. This one raises nothing, so it succeeds even
  // without the alerts table; the off report after it is the one that has to be written.
  auto r = f.agent->handle_event(control_event("firewall", true, kNow), kNow);
  ASSERT_TRUE(r.ok());
  r = f.agent->handle_event(control_event("firewall", false, kNow), kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  const std::string text = log.text();
  EXPECT_NE(text.find("warning alert not recorded error="), std::string::npos) << text;
  // The verdict was published; no alert was.
  EXPECT_TRUE(verdicts_rx.try_recv().has_value());
  EXPECT_FALSE(alerts_rx.try_recv().has_value());
}

TEST(HandleEventFailures, AFailedAlertWriteIsCountedAndTheSameDetectionRaisesAgain) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  LogCapture log;
  AgentFixture f;
  auto set_alerts_table = [&](const char* sql) {
    auto conn = f.state->conn();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->execute(sql).ok());
  };
  // The store refuses the write (as a full disk does); the Sigma cooldown
  // taken at the match must not outlive the lost alert.
  set_alerts_table("ALTER TABLE alerts RENAME TO alerts_away");
  auto r = f.agent->handle_event(csrutil_disable(kNow), kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.agent->alert_write_failures(), 1u);
  EXPECT_NE(log.text().find("error alert write failed"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("failed_writes=1"), std::string::npos) << log.text();

  set_alerts_table("ALTER TABLE alerts_away RENAME TO alerts");
  // One second later is well within the cooldown, so an alert here can only mean that the failed
  // write released it.
  const auto later = util::DateTime::from_unix(kNow.unix_seconds() + 1);
  r = f.agent->handle_event(csrutil_disable(later), later);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 1u);
  EXPECT_EQ(f.stored_alerts(), 1u);
  // Stored now: the cooldown holds the next one back as before.
  r = f.agent->handle_event(csrutil_disable(later), later);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  // The counter is a running total: neither the later success nor the suppressed event changes it.
  EXPECT_EQ(f.agent->alert_write_failures(), 1u);
}

TEST(HandleEventGroups, AlertsOfSeveralEventsAreStoredBeforeAnyIsPublished) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  auto alerts_rx = f.bus.alerts();
  AlertGroup group;
  for (int i = 0; i < 3; ++i) {
    // Each event has its own pid and last argument (--na, --nb, --nc), so the Sigma cooldown does
    // not hold back the second and third.
    f.agent->handle_event_into(csrutil_disable(kNow, 4242 + i, "--n" + std::string(1, char('a' + i))), kNow, group);
  }
  EXPECT_EQ(group.size(), 3u);
  // Up to this point the alerts exist only in the group: nothing is stored or published until
  // commit_alerts.
  EXPECT_EQ(f.stored_alerts(), 0u);
  EXPECT_FALSE(alerts_rx.try_recv().has_value());
  f.agent->commit_alerts(group);
  EXPECT_TRUE(group.empty());
  EXPECT_TRUE(group.errors.empty());
  EXPECT_EQ(f.stored_alerts(), 3u);
  EXPECT_EQ(f.outbox_rows(), 3u);
  size_t published = 0;
  while (auto a = alerts_rx.try_recv()) published += std::holds_alternative<Shared<events::Alert>>(*a);
  EXPECT_EQ(published, 3u);
}

TEST(HandleEventGroups, AGroupThatCannotBeStoredLosesNothingStoredAndNamesEachEvent) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  AlertGroup group;
  f.agent->handle_event_into(csrutil_disable(kNow, 1, "--a"), kNow, group);
  f.agent->commit_alerts(group);
  ASSERT_EQ(f.stored_alerts(), 1u);
  f.agent->handle_event_into(csrutil_disable(kNow, 2, "--b"), kNow, group);
  f.agent->handle_event_into(csrutil_disable(kNow, 3, "--c"), kNow, group);
  {
    auto conn = f.state->conn();
    ASSERT_TRUE((*conn)->execute("ALTER TABLE alerts RENAME TO alerts_away").ok());
  }
  f.agent->commit_alerts(group);
  // The group was emptied by its first commit and is used again, so the two errors belong to the
  // two events added since, one for each.
  EXPECT_EQ(group.errors.size(), 2u);
  EXPECT_EQ(f.agent->alert_write_failures(), 2u);
  {
    auto conn = f.state->conn();
    ASSERT_TRUE((*conn)->execute("ALTER TABLE alerts_away RENAME TO alerts").ok());
  }
  EXPECT_EQ(f.stored_alerts(), 1u);
  // The outbox table was in place throughout, so a count of 1 shows that the refused group left no
  // outbox row without its alert.
  EXPECT_EQ(f.outbox_rows(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace velko::core::agent
