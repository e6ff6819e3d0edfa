// `disconnect`: removes the product's MCP connector from every assistant,
// with the Claude Code hook entry and skill file; with --keep-chats keeps
// the assistants connected and points Claude Desktop's bridge at a private
// copy of this program that outlives an uninstall.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli_error.h"
#include "process_runner.h"

namespace velko::cli::assistants {

// The kept copy of the program, relative to the home folder.
inline constexpr std::string_view kKeptProgram = ".config/velko/bin/velko";
inline constexpr std::string_view kKeptProgramFolder = ".config/velko/bin";

// Removes what `connect` set up and prints one report line to `out` (after
// the hook removal's own line). Never fails: a failure only leaves that
// assistant out of the report.
void disconnect_assistants(core::ProcessRunner& runner, std::ostream& out);

// Removes the hook entry, copies the running program (`self`, the path of
// its executable) to the kept copy unless it is that copy, and points
// Claude Desktop's bridge entry at the copy. Errors: the home folder's,
// creating the folder, "copying the bridge to <path>", writing Claude
// Desktop's configuration.
std::optional<CliError> keep_chat_connections(const std::string& self, std::ostream& out);

// The path of the running program's executable.
CliResult<std::string> own_executable();

}  // namespace velko::cli::assistants
