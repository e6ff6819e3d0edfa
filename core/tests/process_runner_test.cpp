/*
 * Runs real programs through PosixProcessRunner and checks the result handed back: exit code,
 * captured output, the timeout and truncation flags, or an error when nothing could be started.
 * Each test fills a ProcessRequest, by hand or through make, and passes it to run, so the tests
 * need a POSIX host with the usual shell tools.
 */
#include "process_runner.h"

#include <gtest/gtest.h>

namespace velko::core {
namespace {

TEST(PosixProcessRunner, CapturesOutputExitAndInput) {
  PosixProcessRunner runner;
  ProcessRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "read line; echo \"got $line $FOO\"; echo oops >&2; exit 3"};
  req.stdin_data = "hello\n";
  req.env = {{"FOO", "bar"}};
  auto out = runner.run(req);
  // A non-zero exit is still an ok result; the code 3 is reported in exit_code.
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "got hello bar\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_FALSE(out->timed_out);
}

TEST(PosixProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  PosixProcessRunner runner;
  auto out = runner.run(ProcessRequest::make("/bin/echo", {"$HOME", "; rm -rf /", "`id`"}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "$HOME ; rm -rf / `id`\n");
}

TEST(PosixProcessRunner, KillsAtTheTimeLimitAndBoundsOutput) {
  PosixProcessRunner runner;
  // The sleep is a child of the shell and inherits its output, so killing the shell alone could
  // leave those descriptors open for 30 seconds.
  auto slow = ProcessRequest::make("/bin/sh", {"-c", "sleep 30 & wait"});
  slow.timeout = std::chrono::milliseconds(100);
  auto out = runner.run(slow);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->success());

  auto loud = ProcessRequest::make("/bin/sh", {"-c", "head -c 100000 /dev/zero"});
  loud.max_output = 1000;
  out = runner.run(loud);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->truncated);
  // Exit code 0 means head could write all 100000 bytes although 1000 were kept, so output past
  // the cap must not stop the program.
  EXPECT_EQ(out->exit_code, 0);
}

// A limit beyond the clock's range (no limit at all) used to overflow the
// deadline into the past, so the program was killed at once.
TEST(PosixProcessRunner, NoTimeLimitWaitsForTheProgram) {
  PosixProcessRunner runner;
  for (auto limit : {ProcessRequest::kNoTimeLimit, std::chrono::milliseconds(std::chrono::hours(24 * 365 * 1000))}) {
    SCOPED_TRACE(limit.count());
    auto req = ProcessRequest::make("/bin/echo", {"done"});
    req.timeout = limit;
    auto out = runner.run(req);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->timed_out);
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->out, "done\n");
  }
}

TEST(PosixProcessRunner, MissingProgramIsAnIoError) {
  PosixProcessRunner runner;
  auto out = runner.run(ProcessRequest::make("/nonexistent/tool", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Io);
  EXPECT_NE(out.error().text().find("cannot start /nonexistent/tool"), std::string::npos);
}

}  // namespace
}  // namespace velko::core
