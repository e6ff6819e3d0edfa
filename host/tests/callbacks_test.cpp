/*
 * Runs the platform callbacks against the real system: scratch files under /tmp for the file
 * operations and forked children for the kill. The callbacks are called directly, with a null
 * context or with one that carries a recording log, and are judged by their return code and by
 * what they leave behind. The kill tests first read the child's start time and hand it back to
 * cb_kill unchanged or shifted, which is how a reused pid is imitated. The final test compares the
 * entries of the callback table with the functions exercised above it.
 */
#include "callbacks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/host_log.h"
#include "host_context.h"

namespace velko::host {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, so fixed names such as "f" or "stored" cannot collide between
// tests or parallel runs.
class HostCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/velko-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write_file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the mode is set and the path is returned.
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string read_file(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask keeps the set-id and sticky bits beside the nine permission bits, so a test also
    // notices when one of those is lost. After a failed stat the zeroed struct gives 0.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(HostCallbacks, StripExecClearsOnlyExecuteBits) {
  struct Row {
    mode_t before;
    mode_t after;
  };
  // 04711 is the telling row: dropping 0111 leaves 04600, so the set-user-ID bit has to survive.
  // 0600 has nothing to clear and still counts as success.
  const Row rows[] = {{0755, 0644}, {04711, 04600}, {0600, 0600}, {0777, 0666}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.before);
    std::string p = write_file("f", "x", 0600);
    // write_file does not look at the result of its own chmod, so the starting mode is set here
    // with a check; otherwise a row could pass or fail for the wrong reason.
    ASSERT_EQ(::chmod(p.c_str(), r.before), 0);
    EXPECT_EQ(cb_strip_exec(nullptr, p.c_str()), 0);
    EXPECT_EQ(mode_of(p), r.after);
  }
  EXPECT_EQ(cb_strip_exec(nullptr, (dir_ + "/missing").c_str()), 1);
}

TEST_F(HostCallbacks, SetXattrInUserNamespace) {
  std::string p = write_file("f", "x");
  // 15 is the length of "signature.match" without its terminator; the value is read back below by
  // length too.
  int rc = cb_setxattr(nullptr, p.c_str(), "user.com.velko.quarantined", "signature.match", 15);
  if (rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
    GTEST_SKIP() << "the file system of /tmp has no user extended attributes";
  ASSERT_EQ(rc, 0);
  char buf[64] = {};
  ssize_t n = ::getxattr(p.c_str(), "user.com.velko.quarantined", buf, sizeof buf);
  // getxattr returns -1 on failure; the clamp to 0 then compares an empty string instead of
  // converting -1 to a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "signature.match");
  EXPECT_EQ(cb_setxattr(nullptr, (dir_ + "/missing").c_str(), "user.a", "v", 1), 1);
}

TEST_F(HostCallbacks, DeleteRemovesTheFile) {
  std::string p = write_file("f", "x");
  EXPECT_EQ(cb_delete(nullptr, p.c_str()), 0);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(cb_delete(nullptr, p.c_str()), 1);
}

TEST_F(HostCallbacks, RestoreNeverReplacesAFile) {
  std::string stored = write_file("stored", "quarantined");
  std::string original = write_file("original", "newer file");
  // A taken destination is refused with 1 and both files keep their content. The same call
  // succeeds below once the destination is gone, so its presence was the only obstacle.
  EXPECT_EQ(cb_restore(nullptr, stored.c_str(), original.c_str()), 1);
  EXPECT_EQ(read_file(original), "newer file");
  EXPECT_EQ(read_file(stored), "quarantined");

  fs::remove(original);
  EXPECT_EQ(cb_restore(nullptr, stored.c_str(), original.c_str()), 0);
  EXPECT_EQ(read_file(original), "quarantined");
  EXPECT_FALSE(fs::exists(stored));
}

// With a context that names the host's line writer, every line of the
// callbacks goes through it, with the text it has on standard error.
TEST_F(HostCallbacks, LinesGoThroughTheContextsHostLog) {
  daemon::RecordingHostLog log;
  HostContext ctx;
  ctx.log = &log;
  std::string stored = write_file("stored", "quarantined");
  std::string original = write_file("original", "newer file");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cb_restore(&ctx, stored.c_str(), original.c_str()), 1);
  // Pid 1 is refused although a start time is given, and this refusal goes to the error lines
  // only. The refusal for the missing start time below is expected in both logs.
  EXPECT_EQ(cb_kill(&ctx, 1, 1000), 2);
  EXPECT_EQ(cb_kill(&ctx, 2, 0), 2);  // no start time: refused, and kept in the system log
  cb_notify(&ctx, "Threat detected", "EICAR test file");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<std::string> err = {
      "[velko] restore failed: File exists (os error 17)",
      "[velko] kill refused: pid 1 is protected",
      "[velko] kill refused: pid 2 has no start time to check against",
      "[velko] Threat detected \u2014 EICAR test file",
  };
  EXPECT_EQ(log.err, err);
  // The system log keeps the refusal without the prefix and the notice as an
  // alert record, as the callbacks always wrote them.
  const std::vector<std::string> sys = {
      "kill refused: pid 2 has no start time to check against",
      "ALERT: Threat detected \u2014 EICAR test file",
  };
  EXPECT_EQ(log.sys, sys);
}

TEST_F(HostCallbacks, NotifyWritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  cb_notify(nullptr, "Threat detected", "EICAR test file");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[velko] Threat detected \u2014 EICAR test file\n");
}

// A child that waits to be killed; reaped by the fixture.
class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      // pause returns when a signal handler has run, so the loop keeps the child from ever leaving
      // SetUp and running the tests a second time.
      for (;;) ::pause();
    }
  }
  void TearDown() override {
    // The check matters because kill with pid -1 would signal every process the user may signal.
    // Code that has reaped the child sets child_ to -1 to skip this cleanup.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  // Waits for the child; true when SIGKILL ended it.
  bool reaped_by_sigkill() {
    int status = 0;
    pid_t r = ::waitpid(child_, &status, 0);
    // Once waited for, the pid may be given to another process, so it is forgotten before TearDown
    // could signal it.
    child_ = -1;
    return r > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  pid_t child_ = -1;
};

TEST_F(KillTest, KillsWithMatchingStartTime) {
  auto start = process_start_unix(child_);
  ASSERT_TRUE(start.has_value());
  // Two seconds of difference are still accepted as the same process, while the test with three
  // seconds expects a refusal.
  EXPECT_EQ(cb_kill(nullptr, child_, *start + 2), 0);
  EXPECT_TRUE(reaped_by_sigkill());
}

TEST_F(KillTest, KillWithoutAStartTimeIsRefusedAndLogged) {
  // Zero and negative values both count as no start time, so neither may let the kill through
  // unchecked.
  for (int64_t start : {int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(start);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cb_kill(nullptr, child_, start), 2);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("kill refused: pid " + std::to_string(child_) + " has no start time to check against"),
              std::string::npos)
        << log;
    EXPECT_EQ(::kill(child_, 0), 0);  // still alive
  }
}

TEST_F(KillTest, RefusesADifferentStartTime) {
  auto start = process_start_unix(child_);
  ASSERT_TRUE(start.has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cb_kill(nullptr, child_, *start - 3), 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kill refused: pid " + std::to_string(child_) + " start " + std::to_string(*start) +
                     " != expected " + std::to_string(*start - 3) + " (pid reused)"),
            std::string::npos)
      << log;
  // Still alive: a signal 0 reaches it.
  EXPECT_EQ(::kill(child_, 0), 0);
}

TEST_F(KillTest, ExitedProcessIsUnavailable) {
  // The start time has to be read while the child exists; after the wait below there is no process
  // left to ask. With a valid time in hand, the 3 can only come from the missing process.
  auto start = process_start_unix(child_);
  ASSERT_TRUE(start.has_value());
  pid_t gone = child_;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  EXPECT_EQ(cb_kill(nullptr, gone, *start), 3);
}

TEST(HostKill, RefusesProtectedPids) {
  struct Row {
    const char* name;
    int pid;
  };
  // To kill itself, 0 means the caller's process group, -1 every reachable process and other
  // negative values a group. INT_MIN is the extreme case, since its negation does not fit in an
  // int.
  const Row rows[] = {{"zero", 0}, {"init", 1}, {"minus one", -1}, {"negative", INT_MIN}, {"self", ::getpid()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::testing::internal::CaptureStderr();
    // The result is 2 with and without a start time, so the protection of these pids does not
    // depend on the time check.
    EXPECT_EQ(cb_kill(nullptr, r.pid, 0), 2);
    EXPECT_EQ(cb_kill(nullptr, r.pid, 1000), 2);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(HostCallbackTable, FillsTheImplementedOperations) {
  velko_platform_callbacks cb = linux_callbacks();
  EXPECT_EQ(cb.ctx, nullptr);
  EXPECT_EQ(cb.cb_move, nullptr);  // the core moves files into the quarantine itself
  EXPECT_EQ(cb.cb_restore, &cb_restore);
  EXPECT_EQ(cb.cb_delete, &cb_delete);
  EXPECT_EQ(cb.cb_setxattr, &cb_setxattr);
  EXPECT_EQ(cb.cb_strip_exec, &cb_strip_exec);
  EXPECT_EQ(cb.cb_kill, &cb_kill);
  EXPECT_EQ(cb.cb_notify, &cb_notify);
}

}  // namespace
}  // namespace velko::host
