/*
 * Starts the whole daemon host in a temporary directory, with a recording core, a manual queue and
 * a command runner that answers only the access probe. Settings come from a map in place of the
 * environment, and the grant is a file that tests create or remove. Each test arranges these
 * first, calls start, and then reads what reached the core, the log and the queue. Active runs are
 * fed through the real replay socket, so messages take the full way through the host's filters.
 */
#include "daemon/daemon_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "daemon/recording_sink.h"
#include "recording_runner.h"

namespace velko::host::daemon {
namespace {

namespace fs = std::filesystem;
using core::testing::RecordingRunner;
using std::chrono::seconds;

// Keeps what the host hands over for later inspection. report_ and socket_ok_ decide how the start
// goes and have to be set before it.
class FakeCore final : public CoreBoundary {
 public:
  std::optional<Report> start(const HostConfig& config, const velko_platform_callbacks& cb) override {
    config_ = config;
    callbacks_ = cb;
    return report_;
  }
  bool start_control_socket(const std::string& path) override {
    socket_path_ = path;
    return socket_ok_;
  }
  void push_exec(const ExecRecord& r) override { sink_.push_exec(r); }
  void push_file(const FileRecord& r) override { sink_.push_file(r); }
  void push_control(const std::string& n, const std::string& v, bool e) override { sink_.push_control(n, v, e); }
  void set_es_active(bool a) override { sink_.set_es_active(a); }

  // These values come back in the system log line as sigs=-1, yara=2, sigma=30 and selftest=1.
  std::optional<Report> report_ = Report{-1, 2, 30, true};
  bool socket_ok_ = true;
  HostConfig config_;
  velko_platform_callbacks callbacks_{};
  std::string socket_path_;
  RecordingSink sink_;
};

class DaemonStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velko-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The paths all lie under dir_, so a run leaves nothing outside the directory that TearDown
    // removes.
    vars_ = {{"VELKO_CONTENT", dir_ + "/content"},
             {"VELKO_SOCKET", dir_ + "/velko.sock"},
             {"VELKO_EVENT_SOURCE", "replay"},
             {"VELKO_REPLAY_SOCKET", dir_ + "/replay.sock"},
             {"VELKO_REPLAY_GRANT", dir_ + "/grant"}};
    runner_.set_handler([this](const core::ProcessRequest& r) -> core::Result<core::ProcessOutput> {
      // Only this exact argument list is answered, with the status the test holds at the time of
      // the call, so a test can change it between two probes. Other commands fail as if their tool
      // were missing.
      if (r.args == std::vector<std::string>{"--es-probe"}) return RecordingRunner::exited(probe_status_);
      return core::Error::io("No such file or directory (os error 2)");
    });
  }
  void TearDown() override {
    // The host goes first because its replay socket lives in dir_ and because it was given
    // references to the core, log, queue and runner of this fixture.
    host_.reset();
    fs::remove_all(dir_);
  }
  // Gives the exit status when the start has failed for good, and nothing when the host is left
  // running in host_, be it active or waiting.
  std::optional<int> start() {
    EntryOptions o;
    o.env = [this](const char* n) -> std::optional<std::string> {
      auto it = vars_.find(n);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    o.paths = ConfigPaths{dir_ + "/state", dir_ + "/no-console"};
    o.users_root = dir_ + "/Users";
    o.library = dir_ + "/Library";
    o.peer_gate = "root or installed client";
    return DaemonHost::start(host_, "/opt/velko/velko-esd", core_, log_, queue_, runner_, o);
  }
  // The file is empty: its presence alone is the grant.
  void grant() { std::ofstream(dir_ + "/grant") << ""; }
  void revoke() { fs::remove(dir_ + "/grant"); }
  // Sends one line, closes the sending half so that the reader sees the end of the input, and
  // collects the reply until the other side closes. The test thread blocks here without running
  // queue_, so the source has to answer from a thread of its own.
  std::string feed(const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux; with the 24 characters of dir_ and the 12
    // of "/replay.sock" it takes 37 with its terminator.
    std::strcpy(addr.sun_path, (dir_ + "/replay.sock").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string l = line + "\n";
    EXPECT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char c[256];
    for (ssize_t n; (n = ::read(fd, c, sizeof c)) > 0;) reply.append(c, static_cast<size_t>(n));
    ::close(fd);
    return reply;
  }

  std::string dir_;
  std::map<std::string, std::string> vars_;
  FakeCore core_;
  RecordingHostLog log_;
  ManualQueue queue_;
  RecordingRunner runner_;
  int probe_status_ = 1;
  std::unique_ptr<DaemonHost> host_;
};

TEST_F(DaemonStart, CoreFailureEndsWithStatusOne) {
  core_.report_.reset();
  EXPECT_EQ(start(), std::optional<int>(1));
  EXPECT_EQ(log_.err, std::vector<std::string>{"velko: failed to start core (check sigma dir: " + dir_ +
                                                "/content/sigma/macos)"});
  // The control socket is not even requested once the core has failed.
  EXPECT_TRUE(core_.socket_path_.empty());
}

TEST_F(DaemonStart, ActiveWithTheReplaySourceUntilRevoked) {
  // The grant has to exist before the start, because the choice between active and waiting is made
  // there.
  grant();
  vars_["VELKO_JOIN_TOKEN"] = "join-secret";
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(host_->active());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  // The start creates the state directory itself, open to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(core_.config_.join_token, std::optional<std::string>("join-secret"));
  EXPECT_EQ(core_.config_.state_db, dir_ + "/state/state.db");
  EXPECT_EQ(core_.socket_path_, dir_ + "/velko.sock");
  EXPECT_NE(core_.callbacks_.cb_kill, nullptr);
  EXPECT_EQ(core_.callbacks_.cb_assess_signature, nullptr);  // no assessment command set
  EXPECT_EQ(log_.err, (std::vector<std::string>{
                          "[velko] core started: 30 sigma rules, self-test OK",
                          "[velko] control socket at " + dir_ + "/velko.sock (root or installed client)",
                          "[velko] Full Disk Access present \u2014 watching EXEC + CREATE.",
                          "[velko] watching credential access (keychain, browser logins, SSH).",
                      }));
  EXPECT_EQ(log_.sys.front(), "velko core started: sigma=30 yara=2 sigs=-1 selftest=1");
  // The host first reports false and turns it to true once events flow; the waiting test sees the
  // false alone.
  EXPECT_EQ(core_.sink_.es_active(), (std::vector<bool>{false, true}));

  // Replayed messages reach the core through the host's filters.
  EXPECT_EQ(feed(R"({"type":"close","path":"/Users/ann/Documents/report.docx","modified":true,"process":{"pid":3,"path":"/bin/cp"}})"),
            "ok\n");
  // The reply is "ok" here too, although the filters drop the message: it confirms the delivery,
  // not that a record was pushed. Hence the count of one file after two messages.
  EXPECT_EQ(feed(R"({"type":"close","path":"/Users/ann/Library/x","modified":true,"process":{"pid":3,"path":"/bin/cp"}})"),
            "ok\n");
  ASSERT_EQ(core_.sink_.files().size(), 1u);
  EXPECT_EQ(core_.sink_.files()[0].kind, FileKind::written);

  // The polls ran their (missing) tools: nothing pushed.
  queue_.run_due();
  EXPECT_TRUE(core_.sink_.controls().empty());
  // Two commands were tried, and the failure of both leaves the host running without a control
  // state.
  EXPECT_EQ(runner_.command_lines().size(), 2u);

  revoke();
  // Access is checked again after 10 seconds; the revocation ends the queue with status 0, an
  // orderly exit.
  queue_.advance(seconds(10));
  EXPECT_EQ(queue_.status(), std::optional<int>(0));
}

TEST_F(DaemonStart, StoppedEventsPushNothingMore) {
  grant();
  ASSERT_EQ(start(), std::nullopt);
  ASSERT_TRUE(fs::exists(dir_ + "/replay.sock"));
  host_->stop_events();
  // The source is gone with its socket: nothing can reach the core any more.
  EXPECT_FALSE(fs::exists(dir_ + "/replay.sock"));
  EXPECT_FALSE(host_->active());
  EXPECT_TRUE(core_.sink_.files().empty());
}

TEST_F(DaemonStart, WaitingUntilTheProbeSucceeds) {
  // A control socket that cannot be opened costs a warning only; the start goes on to waiting
  // mode.
  core_.socket_ok_ = false;
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_FALSE(host_->active());
  EXPECT_EQ(log_.err[1], "[velko] warning: control socket failed to start");
  EXPECT_EQ(log_.err.back().rfind("[velko] online. Control socket up.", 0), 0u);
  EXPECT_EQ(core_.sink_.es_active(), std::vector<bool>{false});
  // The first probe, at 5 seconds, exits with 1 and changes nothing. The second, at 10 seconds,
  // exits with 0 and finishes the queue.
  queue_.advance(seconds(5));
  EXPECT_EQ(runner_.command_lines(), std::vector<std::string>{"/opt/velko/velko-esd --es-probe"});
  EXPECT_FALSE(queue_.status());
  probe_status_ = 0;
  queue_.advance(seconds(5));
  EXPECT_EQ(queue_.status(), std::optional<int>(0));
}

TEST_F(DaemonStart, AssessmentCommandSettingProvidesTheCallback) {
  vars_["VELKO_ASSESS_COMMAND"] = "/opt/test/assess";
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_NE(core_.callbacks_.cb_assess_signature, nullptr);
  EXPECT_NE(core_.callbacks_.ctx, nullptr);
}

TEST_F(DaemonStart, UnusableSourceSettingWaits) {
  // A value that is neither `live` nor `replay` does not stop the daemon: it warns and waits, so
  // the core and its control socket stay up.
  vars_["VELKO_EVENT_SOURCE"] = "endpoint";
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_FALSE(host_->active());
  EXPECT_NE(std::find(log_.err.begin(), log_.err.end(),
                      "[velko] warning: platform: unknown event source `endpoint` (expected `live` or `replay`)"),
            log_.err.end());
}

}  // namespace
}  // namespace velko::host::daemon
