// The console: its launch (settings, the organisation check that decides
// whether the fleet views exist), its event loop, and the whole run between
// terminal set-up and restore.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli_error.h"
#include "main/command_tree.h"
#include "tui/app.h"
#include "tui/terminal.h"

namespace velko::cli::tui {

// How long the loop waits for a key before it draws again.
inline constexpr std::chrono::milliseconds kKeyWait{120};

// What the launch reads and writes; `default_launch_io` gives the real ones.
struct LaunchIo {
  // The trimmed one-line file "~/.config/velko/<name>" under HOME, or none.
  std::function<std::optional<std::string>(std::string_view name)> read_config;
  // An environment variable, when set and valid UTF-8.
  std::function<std::optional<std::string>(const char* name)> env;
  // The daemon's organisation id from a "status" exchange, none when the
  // exchange fails or carries no status.
  std::function<std::optional<std::string>(const std::string& socket_path)> daemon_org_id;
  // GET of a full URL with the admin key.
  std::function<CliResult<Json>(const std::string& url, const std::string& key)> backend_get;
  // Keeps the confirmed organisation id in "~/.config/velko/org_id";
  // failures are ignored.
  std::function<void(const std::string& org_id)> write_org_id;
};

LaunchIo default_launch_io();

// The admin key goes only over TLS, or in plain HTTP to this machine: the
// failure for a backend URL (VELKO_BACKEND) that would send it in the clear
// to another host, else none.
std::optional<CliError> key_transport_error(std::string_view url);

// Launch steps up to the `App`: the admin key (kept only when the fleet
// views are enabled), the backend base, the join token.
ConsoleSettings launch_settings(const std::string& socket_path, const LaunchIo& io);

// Applies waiting worker messages, draws, reads one key, until q or a
// terminal failure.
std::optional<CliError> run_console(ConsoleTerminal& terminal, App& app);

// The console branch of the entry: launch, full-screen mode, the loop,
// restore. Fails only on a terminal failure.
std::optional<CliError> run_console_command(const Cli& cli);

}  // namespace velko::cli::tui
