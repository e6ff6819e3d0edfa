/*
 * Checks the two watches the daemon keeps on its core: the gate that asks for room before an event
 * is taken in, and the repeated look at the count of alerts that could not be stored. A scripted
 * core supplies the answers and the count, a recording log collects the lines, and a manual queue
 * moves time forward without waiting. Both watches are expected to speak on a change of state and
 * stay quiet while nothing changes.
 */
#include "daemon/core_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "daemon/daemon_host.h"

namespace velko::host::daemon {
namespace {

using std::chrono::milliseconds;

// A core whose intake answers come from a list, and whose failed-alert
// count the test sets.
class ScriptedCore final : public CoreBoundary {
 public:
  std::optional<Report> start(const HostConfig&, const velko_platform_callbacks&) override { return Report{}; }
  bool start_control_socket(const std::string&) override { return true; }
  void push_exec(const ExecRecord&) override {}
  void push_file(const FileRecord&) override {}
  void push_control(const std::string&, const std::string&, bool) override {}
  void set_es_active(bool) override {}
  bool wait_for_intake(milliseconds limit) override {
    limits.push_back(limit);
    // An exhausted list means there is room, so a test without a script sees every event admitted.
    // The front is read before it is popped.
    const bool room = answers.empty() || answers.front();
    if (!answers.empty()) answers.pop_front();
    return room;
  }
  uint64_t alert_write_failures() override { return failures; }

  std::deque<bool> answers;
  std::vector<milliseconds> limits;
  uint64_t failures = 0;
};

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(IntakeGate, RefusalsAreAnsweredCountedAndReportedOncePerEpisode) {
  ScriptedCore core;
  RecordingHostLog log;
  IntakeGateState gate(core, log, milliseconds(250));
  // The script holds two full spells, one of three refusals and one of a single refusal, separated
  // by an admitted event.
  core.answers = {true, false, false, false, true, false};
  const std::vector<bool> expected = {true, false, false, false, true, false};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate.admit(), expected[i]);
  }
  EXPECT_EQ(gate.refused(), 4u);
  // Each call asks the core once with the limit given to the gate, during a full spell as well.
  EXPECT_EQ(core.limits, std::vector<milliseconds>(expected.size(), milliseconds(250)));
  // One error line at the start of each full spell, one line when it ends.
  ASSERT_EQ(log.err.size(), 3u);
  EXPECT_EQ(log.err[0].rfind("[velko] error: event intake refused an event", 0), 0u) << log.err[0];
  EXPECT_NE(log.err[0].find("(1 refused since start)"), std::string::npos) << log.err[0];
  // The closing line counts the spell that just ended, here 3, whereas the refusal lines give the
  // total since start: 1 at the first spell and 3 + 1 = 4 at the second.
  EXPECT_EQ(log.err[1], "[velko] event intake resumed; 3 events were refused while the agent's road was full");
  EXPECT_NE(log.err[2].find("(4 refused since start)"), std::string::npos) << log.err[2];
}

TEST(IntakeGate, TheDefaultLimitIsTheOneTheSourcesGet) {
  ScriptedCore core;
  RecordingHostLog log;
  auto gate = make_intake_gate(core, log);
  EXPECT_TRUE(gate());
  EXPECT_EQ(core.limits, std::vector<milliseconds>{kIntakeWaitLimit});
  EXPECT_TRUE(log.err.empty());
}

TEST(AlertWriteWatch, GrowthOfTheFailedWritesIsReportedAtErrorLevel) {
  ScriptedCore core;
  RecordingHostLog log;
  ManualQueue queue;
  watch_alert_writes(core, queue, log);
  EXPECT_TRUE(log.err.empty());
  // The count rises from 0 to 7 before the first check is due, so growth and total are both 7 in
  // the line.
  core.failures = 7;
  queue.advance(kAlertFailureCheck);
  ASSERT_EQ(log.err.size(), 1u);
  EXPECT_EQ(log.err[0],
            "[velko] error: 7 alerts could not be stored in the state database (7 since start); "
            "their detections will be raised again");
  queue.advance(kAlertFailureCheck);
  EXPECT_EQ(log.err.size(), 1u);  // no growth, no line
  // Growth is measured from the last reported count: 9 - 7 = 2 new failures, with 9 in total.
  core.failures = 9;
  queue.advance(kAlertFailureCheck);
  ASSERT_EQ(log.err.size(), 2u);
  EXPECT_TRUE(mentions(log.err, "2 alerts could not be stored in the state database (9 since start)"));
}

}  // namespace
}  // namespace velko::host::daemon
