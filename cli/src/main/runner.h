// Carries out one parsed subcommand.
#pragma once

#include <optional>

#include "main/cli_error.h"
#include "main/command_tree.h"

namespace velko::cli {

// Runs the subcommand of `cli`; nothing on success.
std::optional<CliError> run_command(const Cli& cli);

}  // namespace velko::cli

namespace velko::core {
class ProcessRunner;
namespace ipc {
struct Response;
}
}  // namespace velko::core

namespace velko::cli {
// The reply envelope as two-space indented JSON ("data" and "error" only
// when present).
std::string json_reply_text(const core::ipc::Response& r);
// Prints the Full Disk Access guidance and opens the settings pane.
void grant_fda(core::ProcessRunner& runner);
}  // namespace velko::cli
