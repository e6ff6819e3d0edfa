/*
 * Exercises copy_to_clipboard with a runner that records process requests and answers them from a
 * handler, so no real tool starts in the first two tests. The function returns an optional error:
 * empty means the text was handed over, and a failed start or a timeout comes back as a message.
 * The last test calls it without a runner and so touches the real machine.
 */
#include "tui/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recording_runner.h"

namespace velko::cli::tui {
namespace {

TEST(ConsoleClipboard, TheTextGoesToTheToolsStandardInput) {
  core::testing::RecordingRunner runner;
  runner.set_handler([](const core::ProcessRequest&) { return core::testing::RecordingRunner::exited(1); });
  EXPECT_FALSE(copy_to_clipboard("curl -sSf x | sh -s -- --join vkj_t", runner).has_value())
      << "the tool's exit status is not looked at";
  const auto requests = runner.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].program, "/usr/bin/pbcopy");
  EXPECT_TRUE(requests[0].args.empty());
  EXPECT_EQ(requests[0].stdin_data, "curl -sSf x | sh -s -- --join vkj_t");
}

TEST(ConsoleClipboard, AToolThatCannotStartIsAnError) {
  core::testing::RecordingRunner runner;
  runner.set_handler([](const core::ProcessRequest&) -> core::Result<core::ProcessOutput> {
    return core::Error::io("No such file or directory");
  });
  const auto err = copy_to_clipboard("text", runner);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "pbcopy not available");
  EXPECT_EQ(err->causes().size(), 1u);

  // This handler replaces the first one. A timeout arrives as a successful Result with a flag set,
  // so the error must come from reading timed_out.
  runner.set_handler([](const core::ProcessRequest&) {
    core::ProcessOutput out;
    out.timed_out = true;
    return core::Result<core::ProcessOutput>(out);
  });
  const auto stuck = copy_to_clipboard("text", runner);
  ASSERT_TRUE(stuck.has_value());
  EXPECT_EQ(stuck->message(), "pbcopy did not finish");
}

TEST(ConsoleClipboard, ThisMachineHasNoClipboardTool) {
  // Where the tool exists, the call below would really run it and the expected error would not
  // come.
  if (std::filesystem::exists(std::string(kPbcopyPath))) GTEST_SKIP() << "a clipboard tool is installed here";
  const auto err = copy_to_clipboard("text");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "pbcopy not available");
}

}  // namespace
}  // namespace velko::cli::tui
