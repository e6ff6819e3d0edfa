// The built `velko` console in a real terminal: tmux runs it against a
// scripted daemon socket, sends keys and reads the screen.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns what it wrote to standard output. A command that cannot be
// started gives an empty string, and the exit status is not looked at, so callers judge by the
// text alone.
std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A daemon stand-in: answers each connection's request line by its "cmd".
class FakeDaemon {
 public:
  // The socket is listening before the constructor returns, so a console started right afterwards
  // can connect even if the thread has not reached accept yet. The path must not exist beforehand,
  // or bind fails; the fixture's new folder sees to that.
  explicit FakeDaemon(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last, when the descriptor is ready and the mutex, the condition variable and the
    // list, which are declared after the thread, have all been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown is meant to end the accept that the thread waits in, which makes serve return and
  // lets the join finish. The descriptor is closed only after the join, while no other thread can
  // still be using it.
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, because the serving thread may add a request at any time.
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  // True once `n` requests have come, within five seconds.
  bool wait_for_requests(size_t n) {
    std::unique_lock l(m_);
    // The condition is checked before waiting too, so requests that came earlier count.
    return cv_.wait_for(l, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
  }

 private:
  // Matches the command with its closing quote, so the whole name has to agree. It also relies on
  // the request being written without spaces around the colon.
  std::string reply_for(const std::string& line) {
    auto has = [&](const char* cmd) { return line.find(std::string("\"cmd\":\"") + cmd + "\"") != std::string::npos; };
    if (has("status"))
      return R"({"ok":true,"data":{"realtime_protection":true,"security_profile":"balanced","yara_rules":3,)"
             R"("sigma_rules":120,"sigma_self_test_ok":true,"recent_alerts":false,"version":"0.3.84"}})";
    if (has("quarantine_list"))
      return R"({"ok":true,"data":[{"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","original_path":"/Users/a/evil.dmg",)"
             R"("stored_path":"/q/1","reason":"yara","quarantined_at":[2026,353,14,3,7,0,0,0,0],"status":"quarantined"}]})";
    // Refused on purpose: the test needs an error from the daemon that it can find on the screen.
    if (has("quarantine_restore")) return R"({"ok":false,"error":"needs root"})";
    if (has("alerts")) return R"({"ok":true,"data":[]})";
    return R"({"ok":false,"error":"not here"})";
  }
  // Serves one connection at a time: one line in, one line out, then close. A failed accept ends
  // the thread.
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard l(m_);
        // Recorded before the reply is sent. Once a test sees the effect of a reply on the screen,
        // the request is sure to be in the list, so it can be read without another wait.
        requests_.push_back(line);
        cv_.notify_all();
      }
      std::string reply = reply_for(line) + "\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;  // guarded by m_
};

// One tmux server of its own running the console in a 100 by 30 terminal.
// Whatever the console writes to the terminal, and the shell's word that the
// console has ended, arrive as bytes on a FIFO, so that a test waits for a
// change instead of looking again and again.
class ConsoleInTmux {
 public:
  // Each early return leaves started_ false, which the tests check before anything else.
  ConsoleInTmux(const fs::path& dir, const std::string& socket) : dir_(dir) {
    // A server name with the process id keeps this tmux apart from one the user is running, so
    // ending the server touches nothing else.
    server_ = "velko-console-test-" + std::to_string(::getpid());
    fs::create_directories(dir / "home");
    const std::string notify = (dir / "notify").string();
    // The test holds both ends: the FIFO never reads as ended.
    if (::mkfifo(notify.c_str(), 0600) != 0) return;
    // The reading end has to be opened first: a non-blocking open for writing fails while the FIFO
    // has no reader, whereas one for reading succeeds without a writer.
    notify_rd_ = ::open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    notify_wr_ = ::open(notify.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (notify_rd_ < 0 || notify_wr_ < 0) return;
    // The home folder is empty, so the console finds no key files. The exit status goes to its
    // file before the FIFO is written, so a test woken by the FIFO finds it there. The sleep keeps
    // the pane open, so that its screen can still be read after the console has ended.
    std::string inner = "env HOME=" + (dir / "home").string() + " TERM=xterm-256color LANG=C.UTF-8 " VELKO_BIN
                        " --socket " + socket + "; echo EXIT=$? > " + (dir / "exit").string() + "; echo > " + notify +
                        "; sleep 30";
    // The empty configuration keeps the user's tmux settings out of the test. With -d the command
    // returns at once and leaves the session running in the background.
    std::string cmd = "tmux -L " + server_ + " -f /dev/null new-session -d -x 100 -y 30 '" + inner +
                      "' \\; pipe-pane 'cat > " + notify + "'";
    started_ = std::system(cmd.c_str()) == 0;
  }
  // Ending the server also ends the console and whatever still writes to the FIFO; then the
  // descriptors that were opened are closed.
  ~ConsoleInTmux() {
    (void)!std::system(("tmux -L " + server_ + " kill-server 2>/dev/null").c_str());
    if (notify_rd_ >= 0) ::close(notify_rd_);
    if (notify_wr_ >= 0) ::close(notify_wr_);
  }
  bool started() const { return started_; }

  // Waits until `done` holds, looking again at each change of the screen
  // and when the console has ended; false after thirty seconds.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return done();
      pollfd change{notify_rd_, POLLIN, 0};
      if (::poll(&change, 1, int(left.count())) > 0) {
        char bytes[4096];
        // Empties the FIFO before the screen is looked at again, so one burst of output causes one
        // check and not many. The descriptor is non-blocking, so the loop stops when there is
        // nothing left to read.
        while (::read(notify_rd_, bytes, sizeof bytes) > 0) {
        }
      }
    }
    return true;
  }

  std::string screen() { return run_capture("tmux -L " + server_ + " capture-pane -p"); }
  // The console's process id: the child of the pane's shell.
  std::string console_pid() {
    // tmux knows only the shell it started. The env command replaces itself with the console and
    // keeps its process id, so the shell's child is the console. The line end is cut off before
    // the id goes into the next command.
    std::string shell = run_capture("tmux -L " + server_ + " display-message -p '#{pane_pid}'");
    while (!shell.empty() && shell.back() == '\n') shell.pop_back();
    std::string pid = run_capture("pgrep -P " + shell);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }
  // The text is passed to the shell unquoted, so "j Enter" is sent as two keys.
  void keys(const std::string& keys) { (void)!std::system(("tmux -L " + server_ + " send-keys " + keys).c_str()); }
  // Empty while the file does not exist or has not been written, which is how the tests tell that
  // the console is still running.
  std::string exit_line() {
    std::ifstream in(dir_ / "exit");
    std::string s;
    std::getline(in, s);
    return s;
  }

 private:
  fs::path dir_;
  std::string server_;
  int notify_rd_ = -1;
  int notify_wr_ = -1;
  bool started_ = false;
};

class ConsoleProgram : public ::testing::Test {
 protected:
  // When the test is skipped, dir_ stays empty and TearDown removes nothing. Otherwise a folder
  // left by an earlier run with the same process id is cleared first.
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("velko-console-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// The daemon is declared before the terminal, so it is destroyed after it and the console never
// loses its daemon while the test is ending.
TEST_F(ConsoleProgram, RunsAgainstTheDaemonAndRestoresTheTerminalOnQuit) {
  FakeDaemon daemon(dir_ / "d.sock");
  ConsoleInTmux t(dir_, (dir_ / "d.sock").string());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("● Protected") != std::string::npos; })) << t.screen();
  EXPECT_NE(t.screen().find("  Startup items"), std::string::npos);
  EXPECT_EQ(t.screen().find("FLEET"), std::string::npos);  // no admin key in this home

  // Moves one entry down from the Dashboard, to Alerts.
  t.keys("j");
  ASSERT_TRUE(daemon.wait_for_requests(3));
  // The launch's organisation check and the Dashboard each asked for the
  // status; the Alerts view then loads.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{R"({"cmd":"status"})", R"({"cmd":"status"})",
                                                         R"({"cmd":"alerts","limit":100})"}));
  // One more step down reaches Quarantine, and Enter on its single entry opens the question, which
  // names the original path.
  t.keys("j Enter");
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("Restore quarantined file to /Users/a/evil.dmg ?") != std::string::npos; }))
      << t.screen();
  t.keys("y");
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("error: needs root") != std::string::npos; }))
      << t.screen();
  EXPECT_EQ(daemon.requests().back(), R"({"cmd":"quarantine_restore","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})");

  t.keys("C-q");  // Control with a letter acts as the letter
  ASSERT_TRUE(t.eventually([&] { return !t.exit_line().empty(); })) << t.screen();
  EXPECT_EQ(t.exit_line(), "EXIT=0");
  // The word is part of the console's own display, so its absence shows that the terminal has gone
  // back to the ordinary screen.
  EXPECT_EQ(t.screen().find("menu"), std::string::npos) << "still on the console's screen:\n" << t.screen();
}

// A terminal sends Alt with a key as an escape character followed by that key. The steps here
// would fail if the escape were taken as a key of its own or the pair were ignored.
TEST_F(ConsoleProgram, AltWithAKeyActsAsTheKeyAlone) {
  FakeDaemon daemon(dir_ / "d.sock");
  ConsoleInTmux t(dir_, (dir_ / "d.sock").string());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("● Protected") != std::string::npos; })) << t.screen();
  t.keys("M-j M-j");  // to Quarantine
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("/Users/a/evil.dmg") != std::string::npos; })) << t.screen();
  t.keys("M-Enter");
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("Restore quarantined file to /Users/a/evil.dmg ?") != std::string::npos; }))
      << t.screen();
  // Any restore would have led to "needs root" from the daemon; "cancelled" shows that Backspace
  // answered the question with no.
  t.keys("M-BSpace");
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("cancelled") != std::string::npos; })) << t.screen();
  t.keys("M-q");
  ASSERT_TRUE(t.eventually([&] { return !t.exit_line().empty(); })) << t.screen();
  EXPECT_EQ(t.exit_line(), "EXIT=0");
}

// No daemon is created, so nothing listens at this path. The console must still start, show the
// error and respond to keys.
TEST_F(ConsoleProgram, ADaemonThatIsNotRunningIsShownInTheStatusLine) {
  ConsoleInTmux t(dir_, (dir_ / "missing.sock").string());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.eventually([&] {
    return t.screen().find("error: agent not reachable (is it running?)") != std::string::npos;
  })) << t.screen();
  EXPECT_NE(t.screen().find("… connecting"), std::string::npos);
  t.keys("q");
  ASSERT_TRUE(t.eventually([&] { return !t.exit_line().empty(); }));
  EXPECT_EQ(t.exit_line(), "EXIT=0");
}

// The console has to leave its screen and end with a failure status, not simply be killed by the
// signal, which the shell would report as 143 (128 + 15).
TEST_F(ConsoleProgram, ATerminationSignalRestoresTheTerminalAndFails) {
  ConsoleInTmux t(dir_, (dir_ / "missing.sock").string());
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.eventually([&] { return t.screen().find("… connecting") != std::string::npos; })) << t.screen();
  std::string pid = t.console_pid();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(std::system(("kill -TERM " + pid).c_str()), 0);
  ASSERT_TRUE(t.eventually([&] { return !t.exit_line().empty(); })) << t.screen();
  EXPECT_EQ(t.exit_line(), "EXIT=1");
  // The message is readable after the console has ended, so it was printed on the ordinary screen.
  // Text written before the terminal was restored would have disappeared with the console's
  // display.
  EXPECT_NE(t.screen().find("Error: interrupted by a signal"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("menu"), std::string::npos) << t.screen();
}

}  // namespace
