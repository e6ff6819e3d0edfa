/*
 * Checks the daemon's start-up and polling helpers against canned inputs, with real processes or
 * files only where the outcome depends on them. The polling tests pass tool output through a
 * recording runner, whose handler answers by program, and read the parsed states back from a
 * recording sink. The configuration tests share a fixture that keeps files in a temporary
 * directory and variables in a map, so a test fills both before it gathers a configuration. The
 * remaining tests cover version parsing, start-up lines, probe mode and the removal of the join
 * token from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "recording_runner.h"
#include "daemon/config.h"
#include "daemon/polls.h"
#include "daemon/recording_sink.h"
#include "es/replay_source.h"

namespace velko::host::daemon {
namespace {

namespace fs = std::filesystem;
using core::testing::RecordingRunner;

TEST(ProtectionPolls, ParseTables) {
  struct Row {
    const char* output;
    std::optional<ControlState> firewall;
    std::optional<ControlState> disk;
  };
  const ControlState fw_on{"firewall", "on", true}, fw_off{"firewall", "off", false};
  const ControlState fv_on{"filevault", "on", true}, fv_off{"filevault", "off", false};
  // A state number other than 0 means on, so 1 and 2 both give "on". For the disk, the word
  // straight after "is" decides: "Off, but will be enabled" is still off, and "encrypting" is
  // neither on nor off, so it yields no state.
  const Row rows[] = {
      {"Firewall is enabled. (State = 1)", fw_on, std::nullopt},
      {"Firewall is enabled. (State = 2)", fw_on, std::nullopt},
      {"Firewall is disabled. (State = 0)", fw_off, std::nullopt},
      {"State = x", fw_off, std::nullopt},                       // no digits: 0
      {"State = 00000000000000000000001", fw_on, std::nullopt},  // no wrap to zero
      {"Firewall unknown", std::nullopt, std::nullopt},
      {"FileVault is On.", std::nullopt, fv_on},
      {"FileVault is Off, but will be enabled after the next restart.", std::nullopt, fv_off},
      {"FileVault is encrypting", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Both parsers read every row, so a firewall line must give nothing from the disk parser and the
  // other way round.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    EXPECT_EQ(parse_firewall_state(r.output), r.firewall);
    EXPECT_EQ(parse_disk_encryption_status(r.output), r.disk);
  }
}

TEST(ProtectionPolls, RunTheToolsWithoutAShellAndPushEveryTick) {
  RecordingRunner runner;
  runner.set_handler([](const core::ProcessRequest& r) -> core::Result<core::ProcessOutput> {
    if (r.program == kFirewallTool) return RecordingRunner::exited(0, "Firewall is enabled. (State = 1)\n");
    return RecordingRunner::exited(1, "FileVault is Off.\n");  // a non-zero status still reports
  });
  RecordingSink sink;
  // Nothing changes between the two polls, yet each one pushes both states again, which makes four
  // controls. A poll that dropped unchanged states would leave two.
  poll_protection(runner, sink);
  poll_protection(runner, sink);
  // A recorded command line is the program and its arguments joined by spaces. The firewall tool
  // runs first in each poll, which fixes the order of the controls below.
  EXPECT_EQ(runner.command_lines(),
            (std::vector<std::string>{std::string(kFirewallTool) + " --getglobalstate",
                                      std::string(kDiskEncryptionTool) + " status",
                                      std::string(kFirewallTool) + " --getglobalstate",
                                      std::string(kDiskEncryptionTool) + " status"}));
  auto c = sink.controls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (ControlState{"firewall", "on", true}));
  EXPECT_EQ(c[1], (ControlState{"filevault", "off", false}));
}

TEST(ProtectionPolls, MissingOrHangingToolsPushNothing) {
  RecordingRunner runner;
  runner.set_handler([](const core::ProcessRequest& r) -> core::Result<core::ProcessOutput> {
    if (r.program == kFirewallTool) return core::Error::io("No such file or directory (os error 2)");
    // The text alone would parse as "on", so it is the timeout flag that must discard this output.
    // The firewall branch covers the other kind of failure, where the runner returns an error and
    // there is no output to parse.
    auto out = RecordingRunner::exited(-1, "FileVault is On.");
    out.timed_out = true;
    return out;
  });
  RecordingSink sink;
  poll_protection(runner, sink);
  EXPECT_TRUE(sink.controls().empty());

  // The real tools do not exist on this system: nothing is pushed.
  core::PosixProcessRunner real;
  poll_protection(real, sink, PollTools{"/nonexistent/socketfilterfw", "/nonexistent/fdesetup"});
  EXPECT_TRUE(sink.controls().empty());
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/velko-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  // The lookup reads vars_ when it is called, so a test can change the map and gather again. A
  // name that is absent gives nullopt, which is different from a name set to an empty string.
  EnvLookup env() {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }
  // No test creates the no-console file, so the home directory here comes from HOME or, without
  // it, is "/".
  HostConfig gather() { return gather_config(env(), ConfigPaths{dir_, dir_ + "/no-console"}); }

  std::string dir_;
  std::map<std::string, std::string> vars_;
};

TEST_F(Config, EnvironmentWinsEvenWhenEmptyAndFilesNeedAFirstLine) {
  // The first line ends before the carriage return, so a file with Windows line endings gives the
  // same URL as one without.
  write("backend_url", "https://files.example\r\nsecond\n");
  write("join_token", "\nlater-line");
  write("owner", "ann@example.com");
  auto c = gather();
  EXPECT_EQ(c.backend_url, std::optional<std::string>("https://files.example"));
  EXPECT_EQ(c.join_token, std::nullopt);  // empty first line
  EXPECT_EQ(c.owner, std::optional<std::string>("ann@example.com"));

  // Both files are still in place. The variable that is set but empty hides the URL file, and the
  // token comes from the environment because its file has an empty first line.
  vars_["VELKO_BACKEND"] = "";
  vars_["VELKO_JOIN_TOKEN"] = "tok";
  c = gather();
  EXPECT_EQ(c.backend_url, std::optional<std::string>(""));
  EXPECT_EQ(c.join_token, std::optional<std::string>("tok"));
}

TEST_F(Config, FirstLinesAreBounded) {
  // Values that are too long are cut to the limit and kept, not refused. The first file has no
  // newline at all, so the bound must also hold when no line end is found.
  write("backend_url", std::string(600, 'u'));
  write("owner", std::string(300, 'o') + "\n");
  auto c = gather();
  EXPECT_EQ(c.backend_url->size(), kBackendUrlMax);
  EXPECT_EQ(c.owner->size(), kOwnerMax);
}

TEST_F(Config, PathsAndDefaults) {
  // The YARA directory and the signature file are created, but the Sigma directory is not. Its
  // path is reported all the same.
  fs::create_directories(dir_ + "/content/yara");
  write("content/signatures.csig", "x");
  vars_["VELKO_CONTENT"] = dir_ + "/content";
  vars_["VELKO_SOCKET"] = dir_ + "/s.sock";
  auto c = gather();
  EXPECT_EQ(c.sigma_dir, dir_ + "/content/sigma/macos");
  EXPECT_EQ(c.signatures, std::optional<std::string>(dir_ + "/content/signatures.csig"));
  EXPECT_EQ(c.yara_dir, std::optional<std::string>(dir_ + "/content/yara"));
  EXPECT_EQ(c.state_db, dir_ + "/state.db");
  EXPECT_EQ(c.socket_path, dir_ + "/s.sock");
  EXPECT_EQ(c.home, "/");  // no console, no HOME

  vars_.clear();
  c = gather();
  EXPECT_EQ(c.content_root, "/usr/local/share/velko");
  EXPECT_EQ(c.signatures, std::nullopt);
  EXPECT_EQ(c.socket_path, "/var/run/velko.sock");
}

TEST_F(Config, ConsoleOwnedBySystemUserLeavesHome) {
  write("console", "");
  // The file belongs to the test's user; as root (uid 0) or any user up to
  // 499 the home comes from HOME.
  if (::geteuid() > kMaxSystemUid) GTEST_SKIP() << "runs as a user above the system range";
  vars_["HOME"] = "/home/tester";
  EXPECT_EQ(resolve_home(env(), dir_ + "/console"), "/home/tester");
  vars_.clear();
  EXPECT_EQ(resolve_home(env(), dir_ + "/console"), "/");
  // Changing the owner needs root. The uid 499 is the upper edge of the system range, and HOME was
  // cleared above, so the expected answer is "/" and not a home taken from the account.
  if (::geteuid() == 0) {
    // A console owned by uid 499 is still a system account.
    ASSERT_EQ(::chown((dir_ + "/console").c_str(), 499, 0), 0);
    EXPECT_EQ(resolve_home(env(), dir_ + "/console"), "/");
  }
}

TEST_F(Config, StateDirIs0700) {
  // Neither a nor b exists yet, so the call has to create the whole chain.
  std::string state = dir_ + "/a/b/velko";
  prepare_state_dir(state);
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of these may
  // be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod(state.c_str(), 0755);
  // A directory that already exists is tightened too: the 0755 set just above goes back to 0700.
  prepare_state_dir(state);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ReleaseVersion, Table) {
  struct Row {
    const char* release;
    std::optional<std::string> want;
  };
  // The result has three numbers: missing ones are filled with 0, so "14" becomes "14.0.0", and
  // the text after the third is cut. Input with no leading number gives nullopt.
  const Row rows[] = {{"6.18.44-fc-v4990", "6.18.44"}, {"6.1", "6.1.0"}, {"14", "14.0.0"}, {"x", std::nullopt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.release);
    EXPECT_EQ(parse_release_version(r.release), r.want);
  }
  EXPECT_NE(os_version(), "");
}

TEST(StartLines, ControlSocketAndProbe) {
  EXPECT_EQ(control_socket_line(false, "/var/run/velko.sock", kPeerGate),
            "[velko] warning: control socket failed to start");
  EXPECT_EQ(control_socket_line(true, "/var/run/velko.sock", "root only"),
            "[velko] control socket at /var/run/velko.sock (root only)");
  auto started = core_started_lines(12, 3, -1, false);
  // The signature count of -1 is printed as it stands. The line for standard error carries only
  // the Sigma count and the self-test result.
  EXPECT_EQ(started.system, "velko core started: sigma=12 yara=3 sigs=-1 selftest=0");
  EXPECT_EQ(started.err, "[velko] core started: 12 sigma rules, self-test FAILED");
  EXPECT_EQ(core_started_lines(1, 0, 5, true).err, "[velko] core started: 1 sigma rules, self-test OK");
  EXPECT_EQ(core_start_failure_line("/c/sigma/macos"), "velko: failed to start core (check sigma dir: /c/sigma/macos)");
  const char* probe[] = {"velko-esd", "--es-probe"};
  const char* other[] = {"velko-esd", "--other", "--es-probe"};
  // The argument counts only in position 1, so the list with --other before it is refused. With a
  // count of 1 the array still holds --es-probe, but the function must not look past the count.
  EXPECT_TRUE(is_probe_mode(2, probe));
  EXPECT_FALSE(is_probe_mode(3, other));
  EXPECT_FALSE(is_probe_mode(1, probe));

  // Access is granted in both sources, so the exit code depends only on the first callback, the
  // answer to the probe.
  es::ReplaySource yes({[] { return true; }, [] { return es::Access::granted; }});
  es::ReplaySource no({[] { return false; }, [] { return es::Access::granted; }});
  EXPECT_EQ(run_probe_mode(yes), 0);
  EXPECT_EQ(run_probe_mode(no), 1);
}

TEST(SecretEnvironment, IsRemoved) {
  ::setenv("VELKO_JOIN_TOKEN", "secret", 1);
  ::setenv("VELKO_BACKEND", "https://b", 1);
  // Only the join token goes; the backend URL is not a secret and must stay readable.
  scrub_secret_environment();
  EXPECT_EQ(::getenv("VELKO_JOIN_TOKEN"), nullptr);
  EXPECT_NE(::getenv("VELKO_BACKEND"), nullptr);
  ::unsetenv("VELKO_BACKEND");
}

}  // namespace
}  // namespace velko::host::daemon

namespace velko::host::daemon {
namespace {

TEST(ProbeChild, RunsSelfWithTheProbeArgument) {
  core::testing::RecordingRunner runner;
  runner.set_handler([](const core::ProcessRequest&) -> core::Result<core::ProcessOutput> {
    return core::testing::RecordingRunner::exited(1);
  });
  EXPECT_FALSE(run_probe_child(runner, "./velko-esd"));
  EXPECT_EQ(runner.command_lines(), std::vector<std::string>{"./velko-esd --es-probe"});
  core::PosixProcessRunner real;
  // /bin/true ignores the extra argument and exits with 0. A non-zero exit and a program that
  // cannot be started both count as a failed probe.
  EXPECT_TRUE(run_probe_child(real, "/bin/true"));
  EXPECT_FALSE(run_probe_child(real, "/bin/false"));
  EXPECT_FALSE(run_probe_child(real, "/nonexistent/velko-esd"));
}

}  // namespace
}  // namespace velko::host::daemon
