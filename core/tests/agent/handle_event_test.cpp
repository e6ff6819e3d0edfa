/*
 * Passes single events to the agent and follows each result to the places it can reach: the
 * returned alerts, the alerts table, the outbox, the bus, the file on disk and the calls recorded
 * by the platform. Event time and current time are both arguments, so cooldowns, cached
 * assessments and repeat summaries are tested by adding seconds to one fixed instant, without
 * waiting. Table tests that need a clean history build a new fixture for each row.
 */
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace velko::core::agent::test {
namespace {

using events::Action;
using events::Detector;
using events::EventKind;
using events::Severity;

const util::DateTime kNow = util::DateTime::from_unix(1'767'000'000);

// A failed call is reported as a test failure and gives an empty list, so callers check the size
// before they index. The error text is read only in that failing case.
std::vector<events::Alert> handled(Agent& agent, const events::Event& e, const util::DateTime& now = kNow) {
  auto r = agent.handle_event(e, now);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value() : std::vector<events::Alert>{};
}

// Empties the receiver and counts the entries that hold an alert; anything else it delivers is
// consumed without being counted.
size_t drain(Receiver<events::Alert>& rx) {
  size_t n = 0;
  while (auto r = rx.try_recv()) {
    if (std::holds_alternative<Shared<events::Alert>>(*r)) ++n;
  }
  return n;
}

TEST(HandleEvent, CsrutilDisableIsStoredQueuedAndPublished) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  // Both receivers are taken before the event is handled, so that what it publishes reaches them.
  auto alerts_rx = f.bus.alerts();
  auto verdicts_rx = f.bus.verdicts();
  auto alerts = handled(*f.agent, csrutil_disable(kNow));
  ASSERT_EQ(alerts.size(), 1u);
  const auto& v = alerts[0].verdict;
  EXPECT_EQ(v.detector, Detector::Sigma);
  EXPECT_EQ(v.rule_id, "3603f18a-ec15-43a1-9af2-d196c8a7fec6");
  EXPECT_EQ(v.title, "System Integrity Protection (SIP) Disabled");
  EXPECT_EQ(v.severity, Severity::Medium);
  EXPECT_EQ(v.details["command_line"], "csrutil disable");
  EXPECT_EQ(alerts[0].action, Action::None);
  EXPECT_EQ(f.stored_alerts(), 1u);
  EXPECT_EQ(f.outbox_rows(), 1u);
  EXPECT_EQ(drain(alerts_rx), 1u);
  auto pv = verdicts_rx.try_recv();
  ASSERT_TRUE(pv.has_value());
  EXPECT_TRUE(std::holds_alternative<Shared<events::Verdict>>(*pv));
}

TEST(HandleEvent, EicarWriteIsQuarantinedAsTheMoveGoes) {
  VELKO_REQUIRE_TESTDATA("yara-public");
  struct Row {
    const char* name;
    bool move_fails;
    Action expected;
  };
  for (const Row& r : {Row{"move succeeds", false, Action::Quarantined}, Row{"move fails", true, Action::None}}) {
    SCOPED_TRACE(r.name);
    // The fixture replaces only the default quarantine folder with a private one, so the path set
    // for the failing row is kept.
    AgentOptions options;
    // A quarantine folder below a regular file cannot be created.
    if (r.move_fails) options.quarantine_dir = "/dev/null/quarantine";
    AgentFixture f(Policy::make_default(), options);
    const std::string path = f.write("Downloads/eicar.com", eicar_text());
    auto alerts =
        handled(*f.agent, file_event(EventKind::FileWrite, path, signed_process("/usr/bin/curl", 777), kNow));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].verdict.detector, Detector::Signature);
    EXPECT_EQ(alerts[0].verdict.severity, Severity::High);
    // The action tells what really happened: a failed move still gives a stored High alert, but
    // with action None and the file left in place.
    EXPECT_EQ(alerts[0].action, r.expected);
    EXPECT_EQ(std::filesystem::exists(path), r.move_fails);
    // A quarantined file is marked and loses its execute bits.
    EXPECT_EQ(f.platform->calls_of("strip_exec_bits").size(), r.move_fails ? 0u : 1u);
    EXPECT_EQ(f.stored_alerts(), 1u);
    auto listed = f.agent->state()->recent_alerts(1);
    ASSERT_TRUE(listed.ok());
    // Read back from the store to show that the row was written with the outcome of the move and
    // not with the planned action.
    EXPECT_EQ(listed->at(0).action, r.expected);
  }
}

TEST(HandleEvent, RenameScansTheDestinationAndUnlinkIsNotScanned) {
  AgentFixture f;
  const std::string dest = f.write("b/eicar.txt", eicar_text());
  auto proc = signed_process("/usr/bin/mv", 900);
  // The source path is not created, so the alert can come only from the destination.
  events::FileEvent rename{EventKind::FileRename, f.dir.file("a/harmless"), dest, proc, kNow};
  EXPECT_EQ(handled(*f.agent, rename).size(), 1u);
  // A second agent has no memory of the first alert, so an empty result below is not due to a
  // cooldown.
  AgentFixture g;
  const std::string path = g.write("c/eicar.txt", eicar_text());
  // The file still exists with its known-bad text and raises an alert in the next call, so it is
  // the unlink kind that keeps it from being scanned.
  EXPECT_TRUE(handled(*g.agent, file_event(EventKind::FileUnlink, path, proc, kNow)).empty());
  // A rename without destination scans its own path.
  EXPECT_EQ(handled(*g.agent, events::FileEvent{EventKind::FileRename, path, std::nullopt, proc, kNow}).size(), 1u);
}

// A writer that ended before its event was read reaches the core without a
// described actor. Its file's content is still scanned (such files were
// dropped: a `cp` of a known-bad file stayed in place); the detectors that
// judge the actor pass it over instead of reading a process of no path.
TEST(HandleEvent, FileOfAnEndedWriterIsScannedButNotJudgedByItsActor) {
  // Much the same file raises a Persistence alert in the repeat test below, where its writer is
  // known. The missing alert here is therefore due to the unknown actor.
  const std::string launch_agent =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Program</key>"
      "<string>/tmp/x</string></dict></plist>";
  struct Row {
    const char* name;
    const char* file;
    std::string text;
    EventKind kind;
    std::optional<Detector> expected;
  };
  const Row rows[] = {
      {"created known-bad file", "Downloads/eicar.com", eicar_text(), EventKind::FileCreate, Detector::Signature},
      {"written known-bad file", "w/eicar.com", eicar_text(), EventKind::FileWrite, Detector::Signature},
      {"launch agent: its writer cannot be judged", "Library/LaunchAgents/com.example.plist", launch_agent,
       EventKind::FileWrite, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AgentFixture f;
    const std::string path = f.write(r.file, r.text);
    events::ProcessInfo ended;
    ended.pid = 31337;  // all the kernel kept
    const events::FileEvent event{r.kind, path, std::nullopt, ended, kNow};
    // Guards the setup: a pid without a path does not make the actor known. If it did, the rows
    // would test the ordinary case.
    ASSERT_FALSE(event.actor_known());
    auto alerts = handled(*f.agent, event);
    ASSERT_EQ(alerts.size(), r.expected ? 1u : 0u);
    if (!r.expected) continue;
    EXPECT_EQ(alerts[0].verdict.detector, *r.expected);
    // The response to a signature match does not need the actor either: the file is moved as
    // usual.
    EXPECT_EQ(alerts[0].action, Action::Quarantined);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A name that is not UTF-8 was scanned and quarantined under its lossy text,
// a path that does not exist: the file stayed. The bytes now reach the file
// operations; only the JSON forms show U+FFFD.
TEST(HandleEvent, NameThatIsNotUtf8IsQuarantinedAndRestoredUnderItsOwnBytes) {
  AgentFixture f;
  // 0xE9 opens a three-byte UTF-8 sequence but no continuation byte follows, so each of the two
  // bytes is invalid by itself and becomes one U+FFFD in the JSON.
  const std::string path = f.write("Downloads/bad\xE9\xE9.com", eicar_text());
  auto alerts = handled(*f.agent, file_event(EventKind::FileCreate, path, signed_process("/bin/cp", 700), kNow));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].action, Action::Quarantined);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The verdict keeps the raw bytes, and so does the quarantine entry below; the restore depends
  // on that to recreate the same name.
  EXPECT_EQ(std::get<events::FileSubject>(alerts[0].verdict.subject).path, path);
  auto json = events::alert_to_json(alerts[0]);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("bad\uFFFD\uFFFD.com"), std::string::npos) << *json;

  auto entries = f.agent->quarantine_list(10);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at(0).original_path, path);
  ASSERT_TRUE(f.agent->quarantine_restore(entries->at(0).id).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(HandleEvent, RevokedSigningRaisesSeverityAndIsAskedOncePerPeriod) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  struct Row {
    const char* assessment;
    Severity severity;
    float confidence;
  };
  // Only the revoked form changes the verdict, from Medium and 0.7 to High and 0.85. A plain
  // rejection is noted in the details but weighs no more than an accepted signature.
  for (const Row& r : {Row{"rejected:revoked", Severity::High, 0.85f}, Row{"rejected", Severity::Medium, 0.7f},
                       Row{"accepted:notarized", Severity::Medium, 0.7f}}) {
    SCOPED_TRACE(r.assessment);
    AgentFixture f;
    f.platform->set_assessment(r.assessment);
    // The last argument differs in each of the three calls (one, two, three), so that the Sigma
    // cooldown does not swallow the later alerts and the assessment can be read from them.
    auto a = handled(*f.agent, csrutil_disable(kNow, 4242, "one"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].verdict.severity, r.severity);
    EXPECT_FLOAT_EQ(a[0].verdict.confidence, r.confidence);
    EXPECT_EQ(a[0].verdict.details["signing_assessment"], r.assessment);
    EXPECT_FALSE(a[0].verdict.details.contains("auto_kill"));
    // The same executable within the period: the cached text, no new call.
    auto b = handled(*f.agent, csrutil_disable(kNow.plus_seconds(21'599), 4243, "two"), kNow.plus_seconds(21'599));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].verdict.details["signing_assessment"], r.assessment);
    // The second event comes 21'599 seconds after the first, one short of six hours (6 * 3'600 =
    // 21'600).
    EXPECT_EQ(f.platform->calls_of("assess_signature").size(), 1u);
    // Once the period has passed the platform is asked again.
    handled(*f.agent, csrutil_disable(kNow.plus_seconds(21'600), 4244, "three"), kNow.plus_seconds(21'600));
    // At exactly 21'600 seconds the cached text has already expired, so the period does not
    // include its end.
    EXPECT_EQ(f.platform->calls_of("assess_signature").size(), 2u);
  }
}

TEST(HandleEvent, NoAssessmentForPlatformUnsignedTeamlessOrAdHocProcesses) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  struct Row {
    const char* name;
    void (*change)(events::ProcessInfo&);
  };
  // Each row changes one property of a process that would otherwise be assessed, so the missing
  // assessment is due to that property alone.
  const Row rows[] = {
      {"platform binary", [](events::ProcessInfo& p) { p.platform_binary = true; }},
      {"no team", [](events::ProcessInfo& p) { p.team_id.reset(); }},
      {"ad hoc", [](events::ProcessInfo& p) { p.cs_flags = events::kCsValid | events::kCsAdhoc; }},
      {"invalid", [](events::ProcessInfo& p) { p.cs_flags = 0x4; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AgentFixture f;
    // The strongest answer is set on purpose: if the platform were asked, the severity would rise
    // to High and the detail would appear.
    f.platform->set_assessment("rejected:revoked");
    auto p = signed_process("/usr/bin/csrutil", 4242, {"csrutil", "disable"});
    r.change(p);
    auto a = handled(*f.agent, exec_of(p, kNow));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].verdict.details.contains("signing_assessment"));
    EXPECT_EQ(a[0].verdict.severity, Severity::Medium);
    EXPECT_TRUE(f.platform->calls_of("assess_signature").empty());
  }
}

TEST(HandleEvent, FirewallRegressionOnlyWhenOnTurnsOff) {
  AgentFixture f;
  struct Step {
    const char* name;
    const char* control;
    bool on;
    size_t alerts;
  };
  // The rows share one agent and build on each other. A first report of off is no regression, as
  // there was no on before it, and staying off does not alert again.
  const Step steps[] = {
      {"first report off", "filevault", false, 0}, {"first report on", "firewall", true, 0},
      {"stays on", "firewall", true, 0},           {"on to off", "firewall", false, 1},
      {"stays off", "firewall", false, 0},         {"back on", "firewall", true, 0},
      {"off again", "firewall", false, 1},
  };
  int64_t t = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto a = handled(*f.agent, control_event(s.control, s.on, kNow.plus_seconds(t)), kNow.plus_seconds(t));
    // With 30 seconds per step, the firewall goes off at 90 and again at 180 seconds. Both raise
    // an alert, so a regression is not held back by one 90 seconds earlier.
    t += 30;
    ASSERT_EQ(a.size(), s.alerts);
    if (!a.empty()) {
      EXPECT_EQ(a[0].verdict.rule_id, "posture.firewall.regressed");
    }
  }
  auto states = f.agent->protection_states();
  ASSERT_EQ(states.size(), 2u);
  // Filevault was reported once, in the first step, so its state still carries the time of that
  // report.
  EXPECT_EQ(states[0], (ProtectionState{"filevault", "off", false, kNow.unix_seconds()}));
  EXPECT_EQ(states[1].control, "firewall");
  EXPECT_FALSE(states[1].compliant);
}

TEST(HandleEvent, RepeatedPersistenceIsSuppressedAndSummarisedLater) {
  Policy policy = Policy::make_default();
  policy.response.kill_min_severity = Severity::Info;  // the gate holds persistence even so
  AgentFixture f(policy);
  const std::string plist = f.write("Library/LaunchAgents/com.example.agent.plist",
                                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Program</key>"
                                    "<string>/tmp/x</string></dict></plist>");
  auto writer = signed_process("/Users/a/dropper", 3100);
  auto first = handled(*f.agent, file_event(EventKind::FileWrite, plist, writer, kNow));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].verdict.detector, Detector::Persistence);
  // Even with the lowest kill severity the writer is left alone; the check for kill_process below
  // confirms it for the repeat as well.
  EXPECT_EQ(first[0].action, Action::None);
  // The same write ten minutes later is counted but gives no alert, row or outbox entry of its
  // own.
  auto second = handled(*f.agent, file_event(EventKind::FileWrite, plist, writer, kNow.plus_seconds(600)),
                        kNow.plus_seconds(600));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(f.stored_alerts(), 1u);
  EXPECT_EQ(f.outbox_rows(), 1u);
  EXPECT_TRUE(f.platform->calls_of("kill_process").empty());

  // The hour runs from the last repeat, at 600 seconds, not from the first alert. At 4'199 seconds
  // more than an hour has passed since the first alert and still nothing is sent; at 4'200 the
  // summary is due.
  f.agent->flush_repeats(kNow.plus_seconds(600 + 3'599));
  EXPECT_EQ(f.outbox_rows(), 1u);
  f.agent->flush_repeats(kNow.plus_seconds(600 + 3'600));
  auto rows = f.state->outbox_pending(10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE(rows->back().body.find("\"repeat\""), std::string::npos);
  EXPECT_EQ(f.stored_alerts(), 1u);  // the summary goes to the outbox only
}

TEST(HandleEvent, OwnProcessesAndRealTimeOffHandleNothing) {
  {
    AgentFixture f;
    const std::string path = f.write("own/eicar", eicar_text());
    // The event carries the pid of the test process, which is the agent's own process here.
    auto own = signed_process("/usr/local/bin/velko-esd", static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(handled(*f.agent, file_event(EventKind::FileWrite, path, own, kNow)).empty());
    // The path is that of csrutil this time, so the pid alone is enough for the event to be passed
    // over.
    EXPECT_TRUE(handled(*f.agent, csrutil_disable(kNow, static_cast<uint32_t>(::getpid()))).empty());
    // No platform call at all means that the event was dropped before any assessment or response.
    EXPECT_TRUE(f.platform->calls().empty());
    EXPECT_EQ(f.stored_alerts(), 0u);
  }
  {
    Policy off = Policy::make_default();
    off.realtime_protection = false;
    AgentFixture f(off);
    const std::string path = f.write("x/eicar", eicar_text());
    EXPECT_TRUE(handled(*f.agent, csrutil_disable(kNow)).empty());
    EXPECT_TRUE(handled(*f.agent, file_event(EventKind::FileWrite, path, signed_process("/bin/cp", 5), kNow)).empty());
    EXPECT_EQ(f.stored_alerts(), 0u);
    // With real-time protection off the known-bad file is neither reported nor moved.
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

TEST(HandleEvent, HostFlagDoesNotGateHandling) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  // The flag only changes what realtime_active() reports. An event that arrives is still handled,
  // unlike with the policy's realtime_protection switched off in the test above.
  f.agent->set_es_active(false);
  EXPECT_FALSE(f.agent->realtime_active());
  EXPECT_EQ(handled(*f.agent, csrutil_disable(kNow)).size(), 1u);
  f.agent->set_es_active(true);
  EXPECT_TRUE(f.agent->realtime_active());
}

}  // namespace
}  // namespace velko::core::agent::test
