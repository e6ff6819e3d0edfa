// The console's copy keys put their commands on the system clipboard
// through the Mac's clipboard tool, run as a child process with the text on
// its standard input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/cli_error.h"
#include "process_runner.h"

namespace velko::cli::tui {

// Where the Mac keeps its clipboard tool.
inline constexpr std::string_view kPbcopyPath = "/usr/bin/pbcopy";

// Runs the clipboard tool with `text` on its standard input and waits for it
// to end; its exit status is not looked at. The error, when the tool cannot
// be started, is "pbcopy not available" with the system error as its cause;
// a tool that has not ended within the time limit is killed and reported.
// Blocks the caller until the tool has ended.
std::optional<CliError> copy_to_clipboard(const std::string& text, core::ProcessRunner& runner);

// The same through the real process runner.
std::optional<CliError> copy_to_clipboard(const std::string& text);

}  // namespace velko::cli::tui
