#include "tui/clipboard.h"

#include <chrono>

namespace velko::cli::tui {

namespace {

// The clipboard tool takes its input and ends at once; the limit only keeps
// a stuck tool from freezing the console.
constexpr std::chrono::seconds kClipboardTimeout{10};

}  // namespace

std::optional<CliError> copy_to_clipboard(const std::string& text, core::ProcessRunner& runner) {
  auto request = core::ProcessRequest::make(std::string(kPbcopyPath), {});
  request.stdin_data = text;
  request.timeout = kClipboardTimeout;
  request.max_output = 4096;
  auto result = runner.run(request);
  if (!result.ok()) return CliError(result.error().text()).context("pbcopy not available");
  if (result->timed_out) return CliError("pbcopy did not finish");
  return std::nullopt;
}

std::optional<CliError> copy_to_clipboard(const std::string& text) {
  core::PosixProcessRunner runner;
  return copy_to_clipboard(text, runner);
}

}  // namespace velko::cli::tui
