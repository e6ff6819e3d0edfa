// The whole program: velko-esd started as it is installed, inside a private
// mount namespace in which /var (state folder and sockets) is a fresh tmpfs.
// The content (one Sigma rule, one YARA rule) lies in a temporary folder
// named by VELKO_CONTENT; the live source watches a tmpfs of its own. Needs
// root; skips otherwise.
//
// The host's filters and the replay source's muting are covered by the
// library tests with a recording sink; these tests cover what only the
// assembled program does: the start-up, the control socket over the real
// core, records reaching the core's store, the mode changes as exits, and
// the live source's events ending in a quarantine.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bound of every wait for the daemon: its start, a reply, an exit. The mode
// timers fire after 5 (probe) and 10 (revocation) seconds.
constexpr auto kWait = std::chrono::seconds(30);
// How long one wait for the daemon's output lasts before the condition is
// looked at again.
constexpr int kPumpMillis = 20;

constexpr const char* kControlSocket = "/var/run/velko.sock";
constexpr const char* kReplaySocket = "/var/run/velko-replay.sock";

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

constexpr const char* kExecRule =
    "title: Evil tool started\n"
    "id: 5d0c6a3e-1f53-4d61-9a2b-7c1e0f4b9a10\n"
    "logsource:\n  product: macos\n  category: process_creation\n"
    "detection:\n  selection:\n    Image|endswith: '/evil-tool'\n  condition: selection\n"
    "level: high\n";

constexpr const char* kEicarRule =
    "rule eicar_test_file {\n"
    "  meta:\n    score = 95\n    description = \"EICAR test file\"\n"
    "  strings:\n    $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\"\n"
    "  condition:\n    $a\n}\n";

// A running velko-esd with its standard error on a pipe.
class Daemon {
 public:
  Daemon(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {}) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {VELKO_ESD};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execve(VELKO_ESD, argv.data(), envp.data());
      _exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Standard error so far.
  const std::string& err() const { return err_text_; }
  pid_t pid() const { return pid_; }

  // Waits until standard error holds `needle`.
  bool wait_for_line(const std::string& needle) {
    return wait_until([&] { return err_text_.find(needle) != std::string::npos; });
  }
  // Waits for the exit; its status, or none when it did not end in time or
  // was killed by a signal.
  std::optional<int> wait_exit() {
    wait_until([&] { return reap(); });
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  // Waits until `done` holds, reading standard error meanwhile.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kWait;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pump();
    }
    return true;
  }

 private:
  void pump() {
    if (err_ < 0) return;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, kPumpMillis) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n > 0) {
      err_text_.append(buf, static_cast<size_t>(n));
    } else {
      ::close(err_);
      err_ = -1;
    }
  }
  bool reap() {
    if (status_) return true;
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_text_;
  std::optional<int> status_;
};

// The core's log, for failure messages.
std::string agent_log() {
  std::ifstream in("/var/db/velko/agent.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One request line to a Unix socket and its one reply line (without the
// line feed); none when the socket cannot be reached.
std::optional<std::string> request(const char* path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  return reply;
}

class DaemonProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon program tests need root (a private mount namespace)";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "private mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char tmpl[] = "/tmp/velko-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    watch_ = dir_ + "/watch";
    fs::create_directories(watch_);
    for (const std::string& m : {std::string("/var"), watch_}) {
      ASSERT_EQ(::mount("tmpfs", m.c_str(), "tmpfs", 0, "size=32m,mode=0755"), 0) << m;
    }
    fs::create_directories("/var/db");
    fs::create_directories("/var/run");
    fs::create_directories(dir_ + "/content/sigma/macos");
    fs::create_directories(dir_ + "/content/yara");
    std::ofstream(dir_ + "/content/sigma/macos/evil_tool.yml") << kExecRule;
    std::ofstream(dir_ + "/content/yara/eicar.yar") << kEicarRule;
    env_ = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", "/var/root"},
            {"VELKO_CONTENT", dir_ + "/content"},
            {"VELKO_EVENT_SOURCE", "replay"},
            {"VELKO_REPLAY_GRANT", dir_ + "/grant"}};
  }
  void TearDown() override {
    if (!watch_.empty()) ::umount2(watch_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void grant() { std::ofstream(dir_ + "/grant") << ""; }
  void revoke() { fs::remove(dir_ + "/grant"); }

  // The control socket's reply to `line` once the socket answers.
  std::optional<std::string> ask(Daemon& d, const std::string& line) {
    std::optional<std::string> reply;
    d.wait_until([&] { return (reply = request(kControlSocket, line)).has_value(); });
    return reply;
  }

  std::string dir_;
  std::string watch_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonProgram, ReplayStartAnswersPingAndStoresAnExecAlert) {
  grant();
  // Started under umask 000, the daemon runs under 077 all the same.
  const mode_t old_mask = ::umask(0);
  Daemon d(env_);
  ::umask(old_mask);
  ASSERT_TRUE(d.wait_for_line("[velko] Full Disk Access present — watching EXEC + CREATE.\n")) << d.err();
  EXPECT_NE(d.err().find("[velko] core started: 1 sigma rules, self-test "), std::string::npos) << d.err();
  EXPECT_NE(d.err().find("[velko] control socket at /var/run/velko.sock (root or root-owned installed client gated)\n"),
            std::string::npos)
      << d.err();
  struct stat st {};
  ASSERT_EQ(::stat("/var/db/velko", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists("/var/db/velko/state.db"));

  EXPECT_EQ(ask(d, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"pong":true}})");
  std::ifstream status("/proc/" + std::to_string(d.pid()) + "/status");
  std::string status_text((std::istreambuf_iterator<char>(status)), {});
  EXPECT_NE(status_text.find("Umask:\t0077\n"), std::string::npos) << status_text;

  // A pid no process has: the replayed execution must not touch a real one.
  const std::string exec =
      R"({"type":"exec","time":1700000000,"process":{"pid":4190001,"ppid":1,"euid":501,"path":"/bin/zsh"},)"
      R"("target":{"pid":4190002,"ppid":4190001,"euid":501,"path":"/Users/ann/Downloads/evil-tool"},)"
      R"("args":["evil-tool","--now"]})";
  EXPECT_EQ(request(kReplaySocket, exec), "ok");
  std::string alerts;
  EXPECT_TRUE(d.wait_until([&] {
    alerts = request(kControlSocket, R"({"cmd":"alerts","limit":10})").value_or("");
    return alerts.find("Evil tool started") != std::string::npos;
  })) << alerts;
  EXPECT_NE(alerts.find("/Users/ann/Downloads/evil-tool"), std::string::npos) << alerts;
}

TEST_F(DaemonProgram, AccessLifeCycleEndsWithStatusZero) {
  {
    Daemon waiting(env_);
    ASSERT_TRUE(waiting.wait_for_line(
        "[velko] online. Control socket up. Real-time protection is WAITING for Full Disk Access (run: velko "
        "grant-fda) and activates automatically once granted.\n"))
        << waiting.err();
    EXPECT_EQ(ask(waiting, R"({"cmd":"ping"})"), R"({"ok":true,"data":{"pong":true}})");
    grant();
    EXPECT_EQ(waiting.wait_exit(), 0) << waiting.err();
    EXPECT_NE(waiting.err().find("[velko] Full Disk Access granted — restarting to activate protection.\n"),
              std::string::npos)
        << waiting.err();
  }
  Daemon active(env_);
  ASSERT_TRUE(active.wait_for_line("[velko] Full Disk Access present")) << active.err();
  revoke();
  EXPECT_EQ(active.wait_exit(), 0) << active.err();
  EXPECT_NE(active.err().find("[velko] Full Disk Access was turned off — restarting to report it.\n"),
            std::string::npos)
      << active.err();
}

TEST_F(DaemonProgram, ProbeAnswersForEachSource) {
  struct Row {
    const char* name;
    const char* source;
    bool granted;
    bool capabilities;
    int expected;
  };
  const Row rows[] = {{"live as root", "live", true, true, 0},
                      {"live without capabilities", "live", true, false, 1},
                      {"replay granted", "replay", true, true, 0},
                      {"replay not granted", "replay", false, true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.granted) grant(); else revoke();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Still root, but with every capability out of the bounding set, so
      // the program runs without them (and the build folder need not be
      // reachable by another user).
      if (!row.capabilities) {
        for (int cap = 0; cap < 64; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
      }
      std::string source = std::string("VELKO_EVENT_SOURCE=") + row.source;
      std::string grant_file = "VELKO_REPLAY_GRANT=" + dir_ + "/grant";
      char* envp[] = {source.data(), grant_file.data(), nullptr};
      char* argv[] = {const_cast<char*>(VELKO_ESD), const_cast<char*>("--es-probe"), nullptr};
      ::execve(VELKO_ESD, argv, envp);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.expected);
  }
}

TEST_F(DaemonProgram, LiveSourceQuarantinesAnEicarFileEndToEnd) {
  env_["VELKO_EVENT_SOURCE"] = "live";
  env_["VELKO_WATCH_ROOTS"] = watch_;
  // This machine has no /Users, so the file goes where the host's filters
  // take a modified close under any root: a launch-agent folder.
  const std::string folder = watch_ + "/Users/ann/Library/LaunchAgents";
  fs::create_directories(folder);
  Daemon d(env_);
  ASSERT_TRUE(d.wait_for_line("[velko] Full Disk Access present")) << d.err();

  // Written by this process: it is still running when the daemon reads
  // its event, so the acting process can be described (the core drops file
  // records whose actor has no executable).
  const std::string path = folder + "/eicar.plist";
  std::ofstream(path, std::ios::binary) << kEicar;

  std::string list;
  EXPECT_TRUE(d.wait_until([&] {
    list = request(kControlSocket, R"({"cmd":"quarantine_list"})").value_or("");
    return list.find("eicar.plist") != std::string::npos;
  })) << list << "\n" << d.err() << agent_log();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(list.find(path), std::string::npos) << list;
  std::string alerts = request(kControlSocket, R"({"cmd":"alerts"})").value_or("");
  EXPECT_NE(alerts.find("eicar_test_file"), std::string::npos) << alerts;
}

// Runs `argv` (argv[0] a path) to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The quarantine entries of a list reply, each as its own JSON text.
std::vector<std::string> entries_of(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = list.find("{\"id\":"); at != std::string::npos; at = list.find("{\"id\":", at + 1)) {
    out.push_back(list.substr(at, list.find('}', at) - at + 1));
  }
  return out;
}

// Programs that end at once (cp, ln, a shell redirection, a write under a
// temporary name renamed into place) had ended before the daemon read their
// events, which the core then dropped: the known-bad files stayed. And the
// whole file system of a watched folder was watched, so a file beside it
// was quarantined too. Each file below is now quarantined under its final
// name, the one outside the watched folder is left alone, and a name that
// is not UTF-8 is quarantined and restored under its own bytes.
TEST_F(DaemonProgram, LiveSourceQuarantinesShortLivedWritersOnlyUnderItsRoots) {
  env_["VELKO_EVENT_SOURCE"] = "live";
  const std::string in = watch_ + "/in", out = watch_ + "/out";
  fs::create_directories(in);
  fs::create_directories(out);
  env_["VELKO_WATCH_ROOTS"] = in;
  // The known-bad file lies beside the watched folder, on its file system.
  const std::string src = out + "/eicar.src";
  std::ofstream(src, std::ios::binary) << kEicar;
  Daemon d(env_);
  ASSERT_TRUE(d.wait_for_line("[velko] Full Disk Access present")) << d.err();

  // Written by this process, which is still there to be described when
  // its events are read: only the roots keep the daemon away from it.
  std::ofstream(out + "/outside", std::ios::binary) << kEicar;
  const std::string odd = in + "/bad\xE9\xE9.bin";
  ASSERT_EQ(run({"/bin/cp", src, in + "/copied"}), 0);
  ASSERT_EQ(run({"/bin/ln", src, in + "/linked"}), 0);
  ASSERT_EQ(run({"/bin/sh", "-c", "cat '" + src + "' > '" + in + "/redirected'"}), 0);
  // Written under a temporary name and renamed into place: quarantined
  // under the name it has when its event is read, the final one, or the
  // temporary one when the scan comes first (the rename then fails, which
  // leaves nothing behind either).
  run({"/bin/sh", "-c", "cat '" + src + "' > '" + in + "/.part' && mv '" + in + "/.part' '" + in + "/renamed'"});
  // Written beside the watched folder and renamed into it: a new file there.
  ASSERT_EQ(run({"/bin/sh", "-c", "cat '" + src + "' > '" + out + "/.part' && mv '" + out + "/.part' '" + in + "/moved-in'"}),
            0);
  ASSERT_EQ(run({"/bin/cp", src, odd}), 0);

  const std::vector<std::vector<std::string>> expected = {{in + "/copied"},
                                                          {in + "/linked"},
                                                          {in + "/redirected"},
                                                          {in + "/renamed", in + "/.part"},
                                                          {in + "/moved-in"},
                                                          {in + "/bad\uFFFD\uFFFD.bin"}};
  std::string list;
  std::vector<std::string> entries;
  EXPECT_TRUE(d.wait_until([&] {
    list = request(kControlSocket, R"({"cmd":"quarantine_list"})").value_or("");
    entries = entries_of(list);
    return entries.size() >= expected.size();
  })) << list << "\n" << d.err() << agent_log();
  for (const auto& names : expected) {
    SCOPED_TRACE(names[0]);
    bool found = false;
    for (const auto& name : names) {
      found = found || list.find("\"original_path\":\"" + name + "\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << list;
  }
  EXPECT_EQ(entries.size(), expected.size()) << list;
  for (const char* name : {"/copied", "/linked", "/redirected", "/renamed", "/.part", "/moved-in"}) {
    EXPECT_FALSE(fs::exists(in + name)) << name;
  }
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_TRUE(fs::exists(out + "/outside"));

  std::string odd_entry;
  for (const auto& e : entries) {
    if (e.find("bad\uFFFD\uFFFD.bin") != std::string::npos) odd_entry = e;
  }
  ASSERT_FALSE(odd_entry.empty()) << list;
  const std::string id = odd_entry.substr(7, 36);
  const std::string restored =
      request(kControlSocket, R"({"cmd":"quarantine_restore","id":")" + id + "\"}").value_or("");
  EXPECT_NE(restored.find("\"ok\":true"), std::string::npos) << restored;
  EXPECT_TRUE(fs::exists(odd)) << restored;
}

}  // namespace
