// Process entry of `velko`: parse, dispatch, and turn the outcome into
// output and an exit status (0 success, 1 command failure, 2 usage error).
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "main/command_tree.h"
#include "main/output.h"
#include "main/runner.h"
#include "tui/console.h"

namespace {

int main_entry(int argc, char** argv) {
  // A reader that closes our output early makes writes fail instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  std::string out, err;
  auto parsed = velko::cli::parse_command_line(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  std::fflush(stdout);
  if (!parsed.cli) return parsed.exit_status;
  const velko::cli::Cli& cli = *parsed.cli;
  if (cli.command) {
    if (auto e = velko::cli::run_command(cli)) {
      std::fflush(stdout);
      // The message may carry text of the daemon's or the backend's.
      std::fprintf(stderr, "error: %s\n", velko::cli::terminal_text(e->short_text()).c_str());
      return 1;
    }
    return 0;
  }
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    int status = 0;
    if (auto e = velko::cli::tui::run_console_command(cli)) {
      std::fprintf(stderr, "Error: %s\n", velko::cli::terminal_lines(e->full_text()).c_str());
      status = 1;
    }
    // A fleet worker may still be inside a backend request; ending without
    // the exit handlers keeps them from tearing down the TLS library under
    // it.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  std::string help = velko::cli::top_level_help(args.empty() ? "velko" : args[0].substr(args[0].rfind('/') + 1));
  help += "\n";
  if (std::fwrite(help.data(), 1, help.size(), stdout) != help.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "Error: failed to write the help\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_entry(argc, argv); }
