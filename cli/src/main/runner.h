// Carries out one parsed subcommand.
#pragma once

#include <optional>

#include "main/cli_error.h"
#include "main/command_tree.h"

namespace velko::cli {

// Runs the subcommand of `cli`; nothing on success.
std::optional<CliError> run_command(const Cli& cli);

}  // namespace velko::cli
