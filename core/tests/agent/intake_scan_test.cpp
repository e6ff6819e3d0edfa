/*
 * Drives an agent built by ServicesFixture along two paths: AI tool calls that are judged, stored
 * and published on the bus, and scans that run on a background thread or on the caller's. The
 * intake tests subscribe to the bus before they ingest, then compare the returned alerts, the bus
 * and the stored rows. The background tests use the fixture's platform as a gate: scan_start
 * launches the thread, wait_entered waits until it is held, open lets it walk, and wait_finished
 * polls the recorded progress.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "services_fixture.h"

namespace velko::core::agent::test {
namespace {

// The timestamp equals kNow, so the call has no age when it is judged. The default session lets an
// attempted and a completed call with the same tool and summary pair up.
state::AiAction action(std::string tool, std::string summary, std::string phase,
                       std::optional<std::string> session = "s1") {
  state::AiAction a;
  a.ts = 1766300000;
  a.agent = "claude-code";
  a.tool = std::move(tool);
  a.summary = std::move(summary);
  a.cwd = "/Users/dev/repo";
  a.session = std::move(session);
  a.phase = std::move(phase);
  return a;
}

const util::DateTime kNow = util::DateTime::from_unix(1766300000);

TEST(AiIntake, SecretReadAlertWithActionNoneThenCompletedMarksIt) {
  ServicesFixture f;
  auto verdicts = f.bus.verdicts();
  auto alerts = f.bus.alerts();
  auto raised = f.agent->ingest_ai_action(action("Read", "/Users/dev/repo/.env", "attempted"), kNow);
  ASSERT_TRUE(raised.ok()) << raised.error().text();
  ASSERT_EQ(raised->size(), 1u);
  const events::Alert& alert = raised->front();
  EXPECT_EQ(alert.verdict.rule_id, "ai_secret_file_access");
  EXPECT_EQ(alert.action, events::Action::None);
  EXPECT_TRUE(verdicts.try_recv().has_value());
  EXPECT_TRUE(alerts.try_recv().has_value());
  EXPECT_TRUE(f.platform->calls().empty());  // no responder: nothing killed, moved or notified

  // The attempt alone does not count as completion. The completed call raises no new alert; it
  // changes the phase in the details of the alert already stored, so one row remains.
  EXPECT_FALSE(f.agent->ai_action_completed("Read", "/Users/dev/repo/.env", "s1"));
  auto completed = f.agent->ingest_ai_action(action("Read", "/Users/dev/repo/.env", "completed"), kNow);
  ASSERT_TRUE(completed.ok());
  EXPECT_TRUE(completed->empty());
  EXPECT_TRUE(f.agent->ai_action_completed("Read", "/Users/dev/repo/.env", "s1"));
  // A missing session is no wildcard: the call completed under s1 does not match.
  EXPECT_FALSE(f.agent->ai_action_completed("Read", "/Users/dev/repo/.env", std::nullopt));
  auto stored = f.state->recent_alerts(10).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].verdict.details["phase"], "completed");
}

TEST(AiIntake, DeferredVerdictOnlyForAttemptedCalls) {
  ServicesFixture f;
  const std::string cmd = "cat ~/.ssh/id_rsa";
  auto held = f.agent->deferred_ai_verdict(action("Bash", cmd, "attempted"), kNow);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->second, "secret");
  EXPECT_FALSE(f.agent->deferred_ai_verdict(action("Bash", cmd, "completed"), kNow).has_value());
  EXPECT_FALSE(f.agent->deferred_ai_verdict(action("Bash", cmd, "running"), kNow).has_value());
  // Another phase is recorded and judged like an attempted call.
  auto other = f.agent->ingest_ai_action(action("Read", "/x/.env", "running"), kNow);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->size(), 1u);

  EXPECT_FALSE(f.agent->sigma_covered("secret"));
  auto emitted = f.agent->emit_ai_alert(held->first);
  ASSERT_TRUE(emitted.ok());
  EXPECT_EQ(emitted->action, events::Action::None);
  // One row comes from the ingested Read and one from emit_ai_alert. The three deferred_ai_verdict
  // calls stored nothing, or the count would be higher.
  EXPECT_EQ(f.state->recent_alerts(10).value().size(), 2u);
}

TEST(AiIntake, StoreFailureAfterTheVerdictWasPublished) {
  ServicesFixture f;
  auto verdicts = f.bus.verdicts();
  auto alerts = f.bus.alerts();
  // With the table gone the insert fails. The bus then shows the order of steps: the verdict goes
  // out before the insert, the alert would follow it and is not sent.
  ASSERT_TRUE(f.state->conn().value()->execute("DROP TABLE alerts").ok());
  auto r = f.agent->ingest_ai_action(action("Read", "/x/.env", "attempted"), kNow);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(verdicts.try_recv().has_value());
  EXPECT_FALSE(alerts.try_recv().has_value());
}

// Waits, at most ten seconds, until the background scan has recorded its end.
void wait_finished(Agent& agent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto p = agent.scan_progress();
    // Missing progress counts as not finished, so the loop goes on until a scan has been recorded
    // and has ended.
    if (p && !p->running) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the background scan did not end within 10 s";
      return;
    }
    std::this_thread::yield();
  }
}

TEST(AgentScans, OneBackgroundScanAtATimeAndProgress) {
  ServicesFixture f;
  EXPECT_EQ(f.agent->scan_progress(), std::nullopt);
  const std::string home = f.dir.file("home");
  f.dir.write("home/a.txt", "a");
  f.dir.write("home/b/eicar.com", eicar_text());

  ASSERT_TRUE(Agent::scan_start(f.agent, "quick", home));
  f.platform->wait_entered(1);  // the thread runs, held before its walk
  // The first scan is still held, so this start surely meets a running one. It is refused although
  // its profile differs, and the progress below still names quick.
  EXPECT_FALSE(Agent::scan_start(f.agent, "full", home));
  auto running = f.agent->scan_progress();
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->running);
  EXPECT_EQ(running->profile, "quick");
  EXPECT_EQ(running->finished_at, std::nullopt);
  f.platform->open();
  wait_finished(*f.agent);
  auto done = f.agent->scan_progress().value();
  // a.txt and eicar.com are scanned; the second is the one detection and the one stored alert.
  EXPECT_EQ(done.scanned, 2u);
  EXPECT_EQ(done.detections, 1u);
  EXPECT_GE(done.finished_at.value(), done.started_at);
  EXPECT_EQ(f.state->recent_alerts(10).value().size(), 1u);

  // The gate must close before the next start, or the new thread could walk on and move the
  // counters that are expected to be zero below.
  f.platform->close();
  ASSERT_TRUE(Agent::scan_start(f.agent, "deep", home));
  f.platform->wait_entered(2);
  auto next = f.agent->scan_progress().value();
  // The start time comes from the result itself because it is not known beforehand. The rest must
  // be reset: the 2 scanned and 1 detection of the first scan do not carry over.
  EXPECT_EQ(next, (ScanProgress{true, "deep", 0, 0, 0, next.started_at, std::nullopt}));
  f.platform->open();
  wait_finished(*f.agent);
}

// At the core's stop the background scan is ended, so that its thread calls
// nothing of a host that is going away.
TEST(AgentScans, EndingTheBackgroundScanCancelsItAndWaitsForItsThread) {
  ServicesFixture f;
  EXPECT_TRUE(f.agent->end_background_scan(std::chrono::milliseconds(0)));  // none running
  const std::string home = f.dir.file("home");
  f.dir.write("home/eicar.com", eicar_text());
  ASSERT_TRUE(Agent::scan_start(f.agent, "quick", home));
  f.platform->wait_entered(1);
  // The wait runs out after 20 ms, but the cancellation it requested stays in force, so the scan
  // ends without visiting a path once the gate opens.
  EXPECT_FALSE(f.agent->end_background_scan(std::chrono::milliseconds(20)));  // held before its walk
  f.platform->open();
  EXPECT_TRUE(f.agent->end_background_scan(std::chrono::seconds(5)));
  auto done = f.agent->scan_progress().value();
  EXPECT_FALSE(done.running);
  EXPECT_EQ(done.scanned, 0u);  // cancelled before its first path
  EXPECT_TRUE(f.state->recent_alerts(10).value().empty());
}

TEST(AgentScans, ProfileScanOnTheCallersThread) {
  ServicesFixture f;
  const std::string home = f.dir.file("home");
  f.dir.write("home/a.txt", "a");
  f.dir.write("home/empty", "");
  f.dir.write("home/x/eicar.com", eicar_text());
  auto report = f.agent->scan_profile("quick", home, detect::scanner::ScanHandle{});
  ASSERT_TRUE(report.ok());
  // The empty file is counted as skipped, which leaves a.txt and eicar.com.
  EXPECT_EQ(report->scanned, 2u);
  EXPECT_EQ(report->skipped, 1u);
  ASSERT_EQ(report->verdicts.size(), 1u);
  EXPECT_EQ(f.agent->scan_progress(), std::nullopt);  // not the background scan
  EXPECT_TRUE(f.platform->calls_of("prepare_scan_thread").empty());
}

}  // namespace
}  // namespace velko::core::agent::test
