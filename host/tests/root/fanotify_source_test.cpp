// The live event source against a tmpfs in a private mount namespace.
// Needs root (fanotify filesystem marks); skips otherwise.
#include "es/fanotify_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/config.h"
#include "daemon/event_modes.h"
#include "daemon/host_log.h"
#include "daemon/recording_sink.h"

namespace velko::host::es {
namespace {

namespace fs = std::filesystem;

// Bound of the wait for the kernel's events to be read; they normally
// arrive within milliseconds.
constexpr auto kEventWait = std::chrono::seconds(20);

// Writes the host's lines as the daemon does (standard error and the system
// log) and lets a test wait for them.
class WaitableHostLog final : public daemon::HostLog {
 public:
  void stderr_line(std::string_view text) override {
    out_.stderr_line(text);
    {
      std::lock_guard lock(mu_);
      ++lines_;
    }
    cv_.notify_all();
  }
  void system(std::string_view text) override { out_.system(text); }
  // Waits until `n` lines were written, at most `limit`.
  void wait_for_lines(size_t n, std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return lines_ >= n; });
  }

 private:
  daemon::StdHostLog out_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t lines_ = 0;  // guarded by mu_
};

class LiveSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the live event source needs root (fanotify filesystem marks)";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "private mount namespace";
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char tmpl[] = "/tmp/velko-live-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    if (!root_.empty()) ::rmdir(root_.c_str());
  }

  // Runs `body` in a child process (the source ignores the test's own
  // process) and waits for it.
  static void in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }

  std::string root_;
  bool mounted_ = false;
};

// A program started with `argv` (argv[0] its path) whose standard input is
// a pipe held open here: it stays alive, so /proc still describes it, until
// this goes, which closes the pipe and reaps the program.
class HeldOnStdin {
 public:
  explicit HeldOnStdin(const std::vector<std::string>& argv) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::close(in[0]);
    if (pid_ > 0) {
      fd_ = in[1];
    } else {
      ::close(in[1]);
    }
  }
  HeldOnStdin(const HeldOnStdin&) = delete;
  HeldOnStdin& operator=(const HeldOnStdin&) = delete;
  ~HeldOnStdin() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> got;

  Handler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
      cv.notify_all();
    };
  }
  // Waits until some message satisfies `pred`; the one found.
  std::optional<Message> wait_for(const std::function<bool(const Message&)>& pred) {
    std::unique_lock lock(mu);
    std::optional<Message> found;
    cv.wait_for(lock, kEventWait, [&] {
      for (const auto& m : got) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(LiveSource, FileOperationsAndExecutionsArrive) {
  FanotifySource source({{root_}});
  Inbox inbox;
  auto client = source.new_client(inbox.handler());
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->subscribe({EventType::exec, EventType::create, EventType::rename, EventType::unlink,
                                    EventType::close})
                  .ok());

  std::string a = root_ + "/a.txt", b = root_ + "/b.txt", prog = root_ + "/prog";
  fs::copy_file("/bin/cat", prog);
  ::chmod(prog.c_str(), 0755);
  in_child([&] {
    int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, "hello", 5);
    ::close(fd);
    ::rename(a.c_str(), b.c_str());
    ::unlink(b.c_str());
  });
  // The program stays alive, reading its standard input, until its image
  // has been read; /proc describes only running processes.
  HeldOnStdin running({prog, "-", "second"});
  ASSERT_TRUE(running.started());

  auto created = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<CreateEvent>(&m.event);
    return e && destination_path(e->destination) == a;
  });
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->process.has_value());
  EXPECT_NE(created->process->pid, static_cast<int32_t>(::getpid()));

  // The closed file is named as it is when the event is read: by then it
  // was renamed and removed, so its last name.
  auto written = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<CloseEvent>(&m.event);
    return e && (e->target == a || e->target == b) && e->modified;
  });
  EXPECT_TRUE(written.has_value());

  auto renamed = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<RenameEvent>(&m.event);
    return e && e->source == a && destination_path(e->destination) == b;
  });
  EXPECT_TRUE(renamed.has_value());

  auto unlinked = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<UnlinkEvent>(&m.event);
    return e && e->target == b;
  });
  EXPECT_TRUE(unlinked.has_value());

  auto exec = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<ExecEvent>(&m.event);
    return e && e->target.executable == prog;
  });
  ASSERT_TRUE(exec.has_value()) << "unresolved " << source.counters().unresolved.load();
  const auto& e = std::get<ExecEvent>(exec->event);
  EXPECT_EQ(e.args, (std::vector<std::string>{prog, "-", "second"}));
  EXPECT_EQ(e.target.pid, static_cast<int32_t>(running.pid()));
  EXPECT_FALSE(e.target.signing_id.has_value());
  ASSERT_TRUE(exec->process.has_value());  // the parent: this test
  EXPECT_EQ(exec->process->pid, static_cast<int32_t>(::getpid()));
}

// A writer that has ended by the time its file event is read is still
// named by the image its execution showed: the reading thread is held at
// the writer's execution (the handler runs on it) until the writer has
// written its file and exited.
TEST_F(LiveSource, WriterEndedBeforeItsEventIsReadKeepsItsImage) {
  FanotifySource source({{root_}});
  const std::string prog = root_ + "/writer", out = root_ + "/out.txt";
  fs::copy_file("/bin/cp", prog);
  ::chmod(prog.c_str(), 0755);
  std::mutex mu;
  std::condition_variable cv;
  bool exec_seen = false, writer_gone = false;
  Inbox inbox;
  auto inner = inbox.handler();
  auto client = source.new_client([&](const Message& m) {
    auto* e = std::get_if<ExecEvent>(&m.event);
    if (e && e->target.executable == prog) {
      std::unique_lock lock(mu);
      exec_seen = true;
      cv.notify_all();
      cv.wait_for(lock, kEventWait, [&] { return writer_gone; });
    }
    inner(m);
  });
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->subscribe({EventType::exec, EventType::close}).ok());

  // The writer copies its standard input, a pipe that stays empty until
  // its execution has been read, so that it is alive then.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    const char* argv[] = {prog.c_str(), "/dev/stdin", out.c_str(), nullptr};
    ::execv(prog.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(in[0]);
  {
    std::unique_lock lock(mu);
    bool seen = cv.wait_for(lock, kEventWait, [&] { return exec_seen; });
    lock.unlock();
    (void)!::write(in[1], "x", 1);
    ::close(in[1]);
    ASSERT_TRUE(seen) << "unresolved " << source.counters().unresolved.load();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    std::lock_guard lock(mu);
    writer_gone = true;
  }
  cv.notify_all();

  auto written = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<CloseEvent>(&m.event);
    return e && e->target == out && e->modified;
  });
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(written->process.has_value());
  EXPECT_EQ(written->process->pid, static_cast<int32_t>(writer));
  EXPECT_EQ(written->process->executable, prog);
}

// A script's opening is not its process's image: the interpreter's opening
// that follows is the execution. When the process already runs that
// interpreter (a shell running a script of its own shell, the usual case),
// its image never changes to the script; the opening is passed over at once
// instead of holding the reading thread for the whole settle time.
TEST_F(LiveSource, ScriptRunByItsOwnInterpreterDoesNotHoldTheReader) {
  FanotifySource source({{root_}});
  Inbox inbox;
  auto client = source.new_client(inbox.handler());
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->subscribe({EventType::exec}).ok());

  const std::string sh = root_ + "/sh", script = root_ + "/script.sh";
  fs::copy_file("/bin/sh", sh);
  ::chmod(sh.c_str(), 0755);
  {
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    std::string text = "#!" + sh + "\nread x\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  // The shell forks a child for the script (more follows it), so the
  // process that executes the script already runs the interpreter; the
  // script waits on its standard input so that /proc still describes it.
  HeldOnStdin shell({sh, "-c", script + "; true"});
  ASSERT_TRUE(shell.started());

  auto exec = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<ExecEvent>(&m.event);
    return e && e->target.executable == sh && std::find(e->args.begin(), e->args.end(), script) != e->args.end();
  });
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(source.counters().unresolved.load(), 0u) << "the script's opening waited out the settle time";
  EXPECT_GE(source.counters().not_executions.load(), 1u);
}

// Events the kernel could not queue are lost; the daemon says so instead
// of only counting them. The reading thread is held at the first creation
// (the handler runs on it) while a child creates more files than the
// kernel's queue holds.
TEST_F(LiveSource, QueueOverflowIsReported) {
  WaitableHostLog log;
  FanotifySource source({{root_}, &log});
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false, flood_done = false;
  auto client = source.new_client([&](const Message&) {
    std::unique_lock lock(mu);
    if (first_seen) return;
    first_seen = true;
    cv.notify_all();
    cv.wait_for(lock, kEventWait, [&] { return flood_done; });
  });
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->subscribe({EventType::create}).ok());

  testing::internal::CaptureStderr();
  in_child([&] {
    int fd = ::open((root_ + "/first").c_str(), O_WRONLY | O_CREAT, 0600);
    ::close(fd);
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kEventWait, [&] { return first_seen; });
  }
  // Beyond the kernel's default queue of 16384 events.
  in_child([&] {
    for (int i = 0; i < 20000; ++i) {
      int fd = ::open((root_ + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
      ::close(fd);
    }
  });
  {
    std::lock_guard lock(mu);
    flood_done = true;
  }
  cv.notify_all();
  // The overflow is counted before its line is written.
  log.wait_for_lines(1, kEventWait);
  client->reset();  // the reading thread has ended: its lines are written
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first_seen);
  ASSERT_GE(source.counters().overflows.load(), 1u);
  EXPECT_NE(err.find("[velko] warning: event queue overflowed; events were lost"), std::string::npos) << err;
}

// The roots' whole file system is marked; only messages about files under
// the roots arrive (a file beside the watched folder was quarantined). A
// file renamed in from beside them is new to them: it arrives as created.
TEST_F(LiveSource, OnlyFilesUnderTheRootsArrive) {
  const std::string in = root_ + "/in", out = root_ + "/inner";  // a sibling sharing the prefix
  fs::create_directories(in);
  fs::create_directories(out);
  FanotifySource source({{in}});
  Inbox inbox;
  auto client = source.new_client(inbox.handler());
  ASSERT_TRUE(client.ok()) << client.error().text();
  ASSERT_TRUE((*client)->subscribe({EventType::create, EventType::rename, EventType::unlink, EventType::close}).ok());
  in_child([&] {
    for (const std::string& p : {out + "/x", out + "/moved-in", in + "/y"}) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
    ::rename((out + "/moved-in").c_str(), (in + "/moved-in").c_str());
    ::rename((in + "/y").c_str(), (out + "/y").c_str());
    ::unlink((out + "/x").c_str());
    int fd = ::open((in + "/last").c_str(), O_WRONLY | O_CREAT, 0600);
    ::close(fd);
  });
  // The name events arrive in order: once the last creation is there, the
  // others have been judged.
  auto last = inbox.wait_for([&](const Message& m) {
    auto* e = std::get_if<CreateEvent>(&m.event);
    return e && destination_path(e->destination) == in + "/last";
  });
  ASSERT_TRUE(last.has_value());
  std::lock_guard lock(inbox.mu);
  bool moved_in = false;
  for (const auto& m : inbox.got) {
    for (const auto& path : target_paths(m)) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(path == in || path.rfind(in + "/", 0) == 0);
    }
    EXPECT_FALSE(std::holds_alternative<RenameEvent>(m.event));  // neither rename is one inside the root
    if (const auto* c = std::get_if<CreateEvent>(&m.event)) {
      moved_in = moved_in || destination_path(c->destination) == in + "/moved-in";
    }
  }
  EXPECT_TRUE(moved_in);
}

// Keeps the pushed file records and wakes a waiter.
class WaitingSink final : public daemon::RecordSink {
 public:
  void push_exec(const daemon::ExecRecord&) override {}
  void push_file(const daemon::FileRecord& r) override {
    std::lock_guard lock(mu_);
    files_.push_back(r);
    cv_.notify_all();
  }
  void push_control(const std::string&, const std::string&, bool) override {}
  void set_es_active(bool) override {}
  // The records once one has `path`.
  std::vector<daemon::FileRecord> wait_for_path(const std::string& path) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kEventWait, [&] {
      for (const auto& f : files_) {
        if (f.path == path) return true;
      }
      return false;
    });
    return files_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<daemon::FileRecord> files_;
};

TEST_F(LiveSource, CredentialClientSeesOnlyOpeningsUnderItsDirectories) {
  FanotifySource source({{root_}});
  WaitingSink sink;
  fs::create_directories(root_ + "/Users/ann/.ssh");
  fs::create_directories(root_ + "/other");
  const char* files[] = {"/other/id_rsa", "/Users/ann/.ssh/id_ed25519.pub", "/Users/ann/.ssh/id_ed25519",
                         "/Users/ann/.ssh/id_zzz"};
  for (const char* f : files) {
    int fd = ::open((root_ + f).c_str(), O_WRONLY | O_CREAT, 0600);
    ::close(fd);
  }
  auto cred = daemon::start_credential_client(source, sink, {root_ + "/Users/ann/.ssh"}, daemon::argv_from_pid);
  ASSERT_EQ(cred.outcome, daemon::CredentialStart::Outcome::attached);
  in_child([&] {
    for (const char* f : files) {
      int fd = ::open((root_ + f).c_str(), O_RDONLY);
      ::close(fd);
    }
  });
  // The openings arrive in order: once the last key's is there, the others
  // have been judged.
  auto got = sink.wait_for_path(root_ + "/Users/ann/.ssh/id_zzz");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, root_ + "/Users/ann/.ssh/id_ed25519");
  EXPECT_EQ(got[0].kind, daemon::FileKind::opened);
  EXPECT_NE(got[0].actor.pid, static_cast<int32_t>(::getpid()));
}

TEST(LiveProbe, SucceedsAsRootAndFailsWithoutCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "the probe's success needs root";
  FanotifySource source;
  EXPECT_EQ(daemon::run_probe_mode(source), 0);
  EXPECT_EQ(source.check_access(), Access::granted);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) _exit(3);
    FanotifySource unprivileged;
    if (unprivileged.check_access() != Access::revoked) _exit(4);
    _exit(daemon::run_probe_mode(unprivileged));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace velko::host::es
