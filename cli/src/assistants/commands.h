// The runner's entries for the assistant commands: `connect`, `disconnect`,
// `assistants`, `hooks install|uninstall` and `skill-install`.
#pragma once

#include <optional>

#include "main/cli_error.h"
#include "main/command_tree.h"

namespace velko::cli::assistants {

// Resolves the key and connects (the global --json picks the report form).
std::optional<CliError> run_connect(const cmd::Connect& c, bool json);
std::optional<CliError> run_disconnect(const cmd::Disconnect& d);
std::optional<CliError> run_assistants();
std::optional<CliError> run_hooks(const cmd::Hooks& h);
std::optional<CliError> run_skill_install();

}  // namespace velko::cli::assistants
