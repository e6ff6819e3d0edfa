// Claude Code's two additions in the invoking person's home: the hook entry
// in ".claude/settings.json" that runs "/usr/local/bin/velko hook" around
// every tool call, and the skill file ".claude/skills/velko/SKILL.md" that
// teaches Claude Code the "/velko" command. Also the one way this program
// runs Claude Code's `claude` program.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "main/cli_error.h"
#include "process_runner.h"

namespace velko::cli::assistants {

inline constexpr std::string_view kHookCommand = "/usr/local/bin/velko hook";
inline constexpr std::string_view kClaudeSettings = ".claude/settings.json";
inline constexpr std::string_view kSkillFolder = ".claude/skills/velko";

// The built-in skill text.
std::string_view skill_text();

// Adds the hook entry to "PreToolUse" and "PostToolUse" where it is missing
// and prints what it did to `out`. Errors: the home folder's, the settings'
// read error, "~/.claude/settings.json is not a JSON object", "writing
// <path>".
std::optional<CliError> install_hook(std::ostream& out);

// Removes every hook element that carries the product's command; prints a
// line to `out` when it removed something. A missing settings file, or one
// that holds JSON other than an object, is left alone.
std::optional<CliError> remove_hook(std::ostream& out);

// Writes the skill file when its content differs from the built-in text.
std::optional<CliError> install_skill();

// The `skill-install` command: install_skill when "~/.claude" is a folder,
// otherwise nothing.
std::optional<CliError> skill_install_command();

// Runs `claude` (found at `program`) with `args`, the environment variable
// CLAUDECODE removed (a `claude` started from inside a Claude Code session
// otherwise refuses to run), output captured. Fails only when it cannot be
// started.
core::Result<core::ProcessOutput> run_claude(core::ProcessRunner& runner, const std::string& program,
                                             std::vector<std::string> args);

}  // namespace velko::cli::assistants
