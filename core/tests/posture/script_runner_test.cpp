/*
 * Tests the helpers that read and log script output, then SubprocessRunner, which runs a bash
 * script and folds the result into a code and a trimmed text. The runner first gets canned answers
 * from a RecordingRunner, so that the request it builds can be inspected, and then runs real
 * scripts through PosixProcessRunner. Scripts are written into a ScriptTree, and tests that need
 * one are skipped when no trusted folder can be made.
 */
#include "posture/script_runner.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "detect/self_identity.h"
#include "posture_fixture.h"
#include "recording_runner.h"

namespace velko::core::posture {
namespace {

using core::testing::RecordingRunner;
using testing::LogCapture;
using testing::ScriptTree;

// Repeats whole byte sequences: "é" taken 301 times is 301 characters but 602 bytes, which lets
// the table below tell the two counts apart.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Trimming comes before counting. One space, 300 letters and two spaces make 303 characters, but
// 300 remain after trimming, so nothing is cut. A cut text holds 300 characters plus the ellipsis,
// 301 in all.
TEST(Truncate, CutsAtThreeHundredCharacters) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"trimmed", "  ok \n", "ok"},
      {"exactly 300", repeat("a", 300), repeat("a", 300)},
      {"301 cut with ellipsis", repeat("a", 301), repeat("a", 300) + "\u2026"},
      {"counts characters, not bytes", repeat("\u00e9", 301), repeat("\u00e9", 300) + "\u2026"},
      {"trimmed before counting", " " + repeat("b", 300) + "  ", repeat("b", 300)},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(truncate(row.input), row.expected);
  }
}

// The first line that begins with the marker decides alone. If its value is blank after trimming,
// the result is none, even when a later marker line has a value.
TEST(BaselineValue, TakesTheFirstLineThatStartsWithTheMarker) {
  struct Row {
    const char* name;
    const char* output;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"plain", "BASELINE:1", "1"},
      {"trimmed value", "BASELINE:   on \t", "on"},
      {"second line", "checking\nBASELINE:off", "off"},
      {"carriage return removed", "x\r\nBASELINE:42\r\nmore", "42"},
      {"first marker wins", "BASELINE:a\nBASELINE:b", "a"},
      {"indented marker does not count", "  BASELINE:1", std::nullopt},
      {"case matters", "baseline:1", std::nullopt},
      {"empty rest means none", "BASELINE:", std::nullopt},
      {"blank rest means none, later lines not read", "BASELINE:  \nBASELINE:x", std::nullopt},
      {"no marker", "nothing here", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(baseline_value(row.output), row.expected);
  }
}

// A non-zero code or a marker in the text gives a warning that includes the code. Other text gives
// an info line without the code, and exit 0 with no text stays silent. Case counts, so "an error"
// warns while "ERROR" is only info.
TEST(LogAction, WarnsOnFailuresAndMarkersInformsOnOutput) {
  struct Row {
    const char* name;
    ScriptOutcome outcome;
    std::string expected;  // the captured log text
  };
  const Row rows[] = {
      {"exit 0 with nothing printed logs nothing", {0, ""}, ""},
      {"exit 0 with output is info", {0, "done"}, "info cis action rule=\"r1\" action=\"apply\" out=\"done\"\n"},
      {"non-zero code is a warning with the code",
       {3, "bad"},
       "warning cis action rule=\"r1\" action=\"apply\" code=3 out=\"bad\"\n"},
      {"MANUAL_REQUIRED with exit 0 is a warning",
       {0, "MANUAL_REQUIRED: reboot"},
       "warning cis action rule=\"r1\" action=\"apply\" code=0 out=\"MANUAL_REQUIRED: reboot\"\n"},
      {"lower-case error marker", {0, "an error"}, "warning cis action rule=\"r1\" action=\"apply\" code=0 out=\"an error\"\n"},
      {"markers are case-sensitive", {0, "ERROR"}, "info cis action rule=\"r1\" action=\"apply\" out=\"ERROR\"\n"},
      {"timeout", {kTimedOut, "timeout"}, "warning cis action rule=\"r1\" action=\"apply\" code=-2 out=\"timeout\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    log_action("r1", "apply", row.outcome);
    EXPECT_EQ(log.text(), row.expected);
  }
}

TEST(SubprocessRunner, BuildsTheBashCommandAndFoldsEveryResultIntoAnOutcome) {
  auto processes = std::make_shared<RecordingRunner>();
  SubprocessRunner runner(processes);
  ScriptTree tree;
  if (!tree.ok()) GTEST_SKIP() << "no trusted folder for scripts: " << tree.why();
  // No process starts in this test, but as root the runner checks the path before it asks for one,
  // so the file must really exist in a trusted folder.
  const std::string script = tree.script("r.sh", "exit 0\n");

  struct Row {
    const char* name;
    Result<ProcessOutput> answer;
    ScriptOutcome expected;
  };
  ProcessOutput timed_out;
  timed_out.timed_out = true;
  // A signal and a failed start share one code. The text tells them apart: the first keeps the
  // script's own output, the second begins with "spawn failed:".
  ProcessOutput signalled = RecordingRunner::exited(-1, "  partial \n");
  signalled.term_signal = 9;
  const Row rows[] = {
      {"compliant, output trimmed", RecordingRunner::exited(101, "\n all good \n"), {101, "all good"}},
      {"not compliant", RecordingRunner::exited(102), {102, ""}},
      {"other status", RecordingRunner::exited(7, "x"), {7, "x"}},
      {"invalid UTF-8 output counts as empty", RecordingRunner::exited(0, "\xff\xfe"), {0, ""}},
      {"time limit", timed_out, {kTimedOut, "timeout"}},
      {"signal keeps what it printed", signalled, {kFailedOrSignalled, "partial"}},
      {"start failure", Error::io("cannot start /bin/bash: No such file or directory"),
       {kFailedOrSignalled, "spawn failed: cannot start /bin/bash: No such file or directory"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer comes from the current row, so the handler is set again on each pass and cleared
    // after the loop.
    processes->set_handler([&](const ProcessRequest&) { return row.answer; });
    EXPECT_EQ(runner.run(script, "scan", std::nullopt, std::chrono::seconds(300)), row.expected);
  }

  processes->set_handler({});
  (void)runner.run_env(script, "revert", std::string("$(id) ; x"), std::chrono::milliseconds(1500),
                       {{"VELKO_PROFILE", "essential"}});
  ProcessRequest req = processes->requests().back();
  EXPECT_EQ(req.program, "/bin/bash");
  // Path, action and argument are separate items and there is no -c, so bash runs the file and
  // hands it "$(id) ; x" as plain text in $2.
  EXPECT_EQ(req.args, (std::vector<std::string>{script, "revert", "$(id) ; x"}));
  EXPECT_EQ(req.env, (EnvPairs{{"VELKO_PROFILE", "essential"}}));
  EXPECT_EQ(req.env_remove, secret_env_names());
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(req.stdin_data.has_value());
  EXPECT_TRUE(req.output_grace.has_value());
}

class RealScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.ok()) GTEST_SKIP() << "no trusted folder for scripts: " << tree_.why();
  }
  ScriptTree tree_;
  SubprocessRunner runner_{std::make_shared<PosixProcessRunner>()};
};

TEST_F(RealScripts, ExitStatusesOutputSignalsAndArguments) {
  struct Row {
    const char* name;
    const char* body;
    std::optional<std::string> arg;
    ScriptOutcome expected;
  };
  // Scripts see the action as $1 and the argument as $2. In the standard input row, read meets end
  // of file at once and leaves the variable empty, so the script prints "[]" instead of waiting.
  const Row rows[] = {
      {"compliant", "echo \"  mode=$1 \"; exit 101", std::nullopt, {101, "mode=scan"}},
      {"not compliant", "exit 102", std::nullopt, {102, ""}},
      {"standard error is not output", "echo oops >&2; exit 5", std::nullopt, {5, ""}},
      {"killed by a signal", "echo before; kill -9 $$", std::nullopt, {kFailedOrSignalled, "before"}},
      {"argument is data, never evaluated", "printf '%s' \"$2\"; exit 0", std::string("$(echo pwned); `id`"),
       {0, "$(echo pwned); `id`"}},
      {"standard input is empty", "read -r line; echo \"[$line]\"; exit 0", std::nullopt, {0, "[]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = tree_.script("s.sh", row.body);
    EXPECT_EQ(runner_.run(script, "scan", row.arg, std::chrono::seconds(30)), row.expected);
  }
}

// Output that is not valid UTF-8 counts as empty, so a cut through a character would lose the
// baseline line too if the partial character were kept.
TEST_F(RealScripts, OutputCutAtTheBoundStaysText) {
  // 12 bytes of baseline line, then "é\n" (3 bytes) repeated: the bound falls
  // after the first byte of an "é".
  static_assert((kMaxScriptOutput - 12) % 3 == 1);
  // The 12 in the check above is the length of "BASELINE:on" and its line feed; change both
  // together. After it, a remainder of 0 would cut behind a line feed and 2 behind a whole "é",
  // and the size expected below would no longer fit.
  std::string script = tree_.script("big.sh", "printf 'BASELINE:on\\n'; yes 'é' | head -c 2000000; exit 0");
  auto out = runner_.run(script, "baseline", std::nullopt, std::chrono::seconds(30));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.output.size(), kMaxScriptOutput - 1 - 1);  // partial "é" and the last line feed gone
  EXPECT_EQ(baseline_value(out.output), "on");
}

TEST_F(RealScripts, TheWatchHoldsItsGuardForTheScriptsRun) {
  std::vector<std::string> events;
  SubprocessRunner watched(std::make_shared<PosixProcessRunner>(), [&](int pid) -> std::shared_ptr<void> {
    events.push_back("start " + std::to_string(pid));
    // A shared_ptr made from nullptr and a deleter still calls the deleter when its last owner
    // lets go, so the release can be recorded without a real object.
    return std::shared_ptr<void>(nullptr, [&](void*) { events.push_back("released"); });
  });
  std::string script = tree_.script("pid.sh", "echo $$; exit 101");
  auto out = watched.run(script, "scan", std::nullopt, std::chrono::seconds(30));
  ASSERT_EQ(out.code, kCompliant);
  // The script prints its own process id, so this shows that the watch was given the id of that
  // bash process and that the guard was released before run returned.
  EXPECT_EQ(events, (std::vector<std::string>{"start " + out.output, "released"}));
}

TEST_F(RealScripts, ScriptsAreTheAgentsOwnWhileTheyRun) {
  std::string script = tree_.script("own.sh", "echo $$; exit 0");
  bool own_during_run = false;
  SubprocessRunner runner(std::make_shared<PosixProcessRunner>(), [&](int pid) {
    // The guard must be alive while the next line asks about the process. It is then returned to
    // the runner, which holds it for the rest of the run.
    auto guard = SubprocessRunner::own_child_watch()(pid);
    own_during_run = detect::selfid::spawned_is_ours(uint32_t(pid));
    return guard;
  });
  auto out = runner.run(script, "scan", std::nullopt, std::chrono::seconds(30));
  ASSERT_EQ(out.code, 0);
  EXPECT_TRUE(own_during_run);
  // Released into its grace period, still own.
  EXPECT_TRUE(detect::selfid::spawned_is_ours(uint32_t(std::stoul(out.output))));
}

TEST_F(RealScripts, SecretsAreRemovedFromTheEnvironmentAndTheRestStays) {
  ::setenv("VELKO_JOIN_TOKEN", "secret-token", 1);
  ::setenv("VELKO_BACKEND", "https://backend.invalid", 1);
  ::setenv("VELKO_OWNER", "owner@example.invalid", 1);
  ::setenv("VELKO_TEST_KEPT", "kept", 1);
  // ${NAME-unset} prints "unset" only when the variable does not exist; an empty one would print
  // nothing. This tells a removed secret from a blanked one.
  std::string script = tree_.script(
      "env.sh", "echo \"${VELKO_JOIN_TOKEN-unset},${VELKO_BACKEND-unset},${VELKO_OWNER-unset},"
                "${VELKO_TEST_KEPT},${VELKO_PROFILE}\"; exit 0");
  auto out = runner_.run_env(script, "apply", std::nullopt, std::chrono::seconds(30), {{"VELKO_PROFILE", "fortress"}});
  ::unsetenv("VELKO_JOIN_TOKEN");
  ::unsetenv("VELKO_BACKEND");
  ::unsetenv("VELKO_OWNER");
  ::unsetenv("VELKO_TEST_KEPT");
  EXPECT_EQ(out, (ScriptOutcome{0, "unset,unset,unset,kept,fortress"}));
}

TEST_F(RealScripts, EndsAtTheLimitAndDoesNotWaitForLeftoverChildren) {
  // Bounds only: a run that hung would take the scripts' sleep time.
  const auto bound = std::chrono::seconds(60);

  std::string sleeper = tree_.script("sleep.sh", "sleep 600; exit 101");
  auto start = std::chrono::steady_clock::now();
  // The 60 s bound lies far above the 300 ms limit and far below the 600 s sleep, so a slow
  // machine passes and a runner that ignores the limit does not.
  EXPECT_EQ(runner_.run(sleeper, "scan", std::nullopt, std::chrono::milliseconds(300)),
            (ScriptOutcome{kTimedOut, "timeout"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);

  // The script exits at once but leaves a child holding its output open: its
  // own status counts, and the child goes with its process group.
  std::string leaver = tree_.script("leave.sh", "echo started; sleep 600 & exit 101");
  start = std::chrono::steady_clock::now();
  // The limit is 300 s here, so a runner that waited for the child to close the output would
  // overrun the 60 s bound.
  EXPECT_EQ(runner_.run(leaver, "scan", std::nullopt, std::chrono::seconds(300)), (ScriptOutcome{101, "started"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
}

TEST_F(RealScripts, RootRefusesScriptsOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the trust check applies only when running as root";
  std::string good = tree_.script("good.sh", "exit 101");
  EXPECT_EQ(trusted_script(good), std::nullopt);

  auto open_dir = tree_.scripts() / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0775);
  // The script itself gets mode 0644, so only the folder above it is at fault.
  std::string in_open_dir = tree_.script("open/r.sh", "exit 101");
  std::string group_writable = tree_.script("gw.sh", "exit 101");
  ::chmod(group_writable.c_str(), 0664);
  std::string foreign = tree_.script("foreign.sh", "exit 101");
  ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
  std::string link = (tree_.scripts() / "link.sh").string();
  std::filesystem::create_symlink(good, link);

  struct Row {
    const char* name;
    std::string path;
    std::string why;
  };
  // The folders above a script are checked too: for the script in the open folder, the reason
  // names the folder. The link is refused although its target passes.
  const Row rows[] = {
      {"relative path", "cis/scripts/good.sh", "path is not absolute"},
      {"folder writable by its group", in_open_dir, open_dir.string() + " is writable by group or others"},
      {"script writable by its group", group_writable, group_writable + " is writable by group or others"},
      {"script of another owner", foreign, foreign + " is not owned by root"},
      {"symbolic link to a trusted script", link, link + " is a symbolic link"},
      {"missing script", tree_.scripts().string() + "/none.sh",
       tree_.scripts().string() + "/none.sh: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trusted_script(row.path), row.why);
    if (row.path.front() != '/') continue;
    LogCapture log;
    // The scripts that exist would exit with 101, so kRefused shows they were not run. The caller
    // gets only the code; the reason goes to the log.
    EXPECT_EQ(runner_.run(row.path, "scan", std::nullopt, std::chrono::seconds(30)), (ScriptOutcome{kRefused, ""}));
    EXPECT_NE(log.text().find("error refusing to run CIS script script="), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(row.why), std::string::npos) << log.text();
  }
  EXPECT_EQ(runner_.run(good, "scan", std::nullopt, std::chrono::seconds(30)), (ScriptOutcome{101, ""}));
}

}  // namespace
}  // namespace velko::core::posture
