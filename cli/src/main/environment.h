// The invoking person's environment: their home (also under sudo), the
// one-line setting files in "~/.config/velko", and yes/no prompts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "main/cli_error.h"

namespace velko::cli {

// The home directory of the invoking person: under sudo, the home of
// SUDO_USER from the user database (unless that is root); else HOME.
// Fails with "HOME is not set".
CliResult<std::string> home_dir();

// The home folder named in the output of a directory-service read of
// NFSHomeDirectory ("NFSHomeDirectory: /Users/alice"): everything after the
// label, trimmed, so a path with spaces is kept whole. Nothing when there is
// no value.
std::optional<std::string> parse_directory_home(std::string_view output);

// "$HOME/.config/velko/<name>"; relative to the working directory when HOME
// is not set.
std::string config_file_path(std::string_view name);
// The trimmed content of that file, or nothing when the file is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_config_file(std::string_view name);

// Asks on the terminal; the default answers an empty reply and every
// non-interactive use (standard input not a terminal).
bool confirm(std::string_view prompt, bool default_yes);
// The answer to one reply line, as confirm reads it.
bool confirm_answer(std::string_view reply, bool default_yes);
// The answer to a "[y/N]" question that has no default: yes only for a
// reply that is, trimmed, exactly "y", "Y" or "yes".
bool is_yes_answer(std::string_view reply);

CliError missing_admin_key_error();
inline constexpr const char* kAgentErrorText = "agent error";
inline std::string agent_error_text() { return kAgentErrorText; }

}  // namespace velko::cli
