/*
 * Tests the way from the assessment callback through an external command to a short verdict text,
 * and also the contents of the callback table and the scan thread's priority. The command tests
 * write a small shell script into a fresh temporary directory and run that in place of a real
 * assessment tool. The script logs its arguments, so a test can check both what was asked and what
 * came back.
 */
#include "assess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host_context.h"

namespace velko::host {
namespace {

namespace fs = std::filesystem;

// Status 0 accepts, and any other status here rejects. The error text only refines the verdict: a
// notarized source or either spelling of a revocation adds a suffix.
TEST(Assessment, VerdictTable) {
  struct Row {
    int status;
    const char* err;
    const char* want;
  };
  const Row rows[] = {
      {0, "/bin/x: accepted\nsource=Notarized Developer ID", "accepted:notarized"},
      {0, "/bin/x: accepted\nsource=Developer ID", "accepted"},
      {3, "/bin/x: CSSMERR_TP_CERT_REVOKED", "rejected:revoked"},
      {3, "/bin/x: REVOKED", "rejected:revoked"},
      {3, "/bin/x: rejected", "rejected"},
      {-1, "", "rejected"},  // ended by a signal
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(assessment_verdict(r.status, r.err), r.want);
  }
}

class AssessCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/velko-assess-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A stand-in tool: logs its arguments, prints `err` on standard error and
  // exits with `status`.
  std::string tool(const std::string& err, int status) {
    // `err` is placed between single quotes in the script, so it must not contain one. The line
    // "out" goes to standard output to show that this stream does not end up in the verdict. The
    // temporary stream closes the file at the end of its statement, before the script is made
    // executable and run.
    std::string p = dir_ + "/spctl";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << dir_ << "/args\nprintf '%s' '" << err << "' >&2\necho out\nexit "
                     << status << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string dir_;
  core::PosixProcessRunner runner_;
};

TEST_F(AssessCommand, RunsTheCommandAndWritesTheVerdict) {
  HostContext ctx{tool("source=Notarized Developer ID", 0), &runner_};
  auto cb = host_callbacks(&ctx);
  ASSERT_NE(cb.cb_assess_signature, nullptr);
  char out[64];
  EXPECT_EQ(cb.cb_assess_signature(cb.ctx, "/Applications/X.app", out, sizeof out), 0);
  EXPECT_STREQ(out, "accepted:notarized");
  std::ifstream args(dir_ + "/args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "--assess -vv --type exec /Applications/X.app");

  // Cut to the capacity, NUL-terminated.
  char small[8];
  EXPECT_EQ(cb_assess_signature(&ctx, "/x", small, sizeof small), 0);
  // Seven characters of "accepted:notarized" and the NUL fill the eight bytes.
  EXPECT_STREQ(small, "accepte");
}

TEST_F(AssessCommand, FailuresAndBadArguments) {
  // No file of this name exists in the directory, so the launch fails. The callback then returns
  // -1 but still writes the reason into the buffer.
  HostContext missing{dir_ + "/none", &runner_};
  char out[64] = "untouched";
  EXPECT_EQ(cb_assess_signature(&missing, "/x", out, sizeof out), -1);
  EXPECT_STREQ(out, "error:launch");

  char keep[64] = "untouched";
  // A missing path, a missing buffer and a capacity of 7 are each refused before anything is
  // written, so `keep` retains its text. The capacity of 8 used in the test above is accepted.
  EXPECT_EQ(cb_assess_signature(&missing, nullptr, keep, sizeof keep), -1);
  EXPECT_EQ(cb_assess_signature(&missing, "/x", nullptr, 64), -1);
  EXPECT_EQ(cb_assess_signature(&missing, "/x", keep, 7), -1);
  EXPECT_STREQ(keep, "untouched");

  // A rejection is still a completed assessment: the tool exits with 3, yet the callback returns 0
  // and the verdict carries the outcome.
  HostContext rejected{tool("CSSMERR_TP_CERT_REVOKED", 3), &runner_};
  EXPECT_EQ(cb_assess_signature(&rejected, "/x", out, sizeof out), 0);
  EXPECT_STREQ(out, "rejected:revoked");
}

TEST(HostCallbackTable, AssessmentAbsentWithoutCommand) {
  HostContext ctx;
  auto cb = host_callbacks(&ctx);
  // The entry is null rather than a callback that fails, while the other callbacks are present
  // without any setting.
  EXPECT_EQ(cb.cb_assess_signature, nullptr);
  EXPECT_NE(cb.cb_isolate, nullptr);
  EXPECT_NE(cb.cb_prepare_scan_thread, nullptr);
  EXPECT_NE(cb.cb_kill, nullptr);
  EXPECT_EQ(cb.ctx, &ctx);
  EXPECT_EQ(cb.cb_isolate(cb.ctx, 1), 0);
}

TEST(ScanThread, LowersOnlyTheCallingThread) {
  // Linux keeps the nice value per thread, so the thread id is passed here instead of the process
  // id.
  int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int scan_nice = 0;
  long scan_ioprio = 0;
  // The new thread measures itself, since its priorities can no longer be read once it has ended.
  // The results are read after `join`, which makes the plain variables sound to share.
  std::thread t([&] {
    cb_prepare_scan_thread(nullptr);
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    scan_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    scan_ioprio = ::syscall(SYS_ioprio_get, 1, tid);
  });
  t.join();
  EXPECT_EQ(scan_nice, 19);
  // The I/O priority class sits above the low 13 bits, so the shift drops the level within the
  // class.
  EXPECT_EQ(scan_ioprio >> 13, 3);  // the idle class
  // The main thread's nice value must be what it was, which shows that the change did not reach
  // the whole process.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), before);
}

}  // namespace
}  // namespace velko::host
