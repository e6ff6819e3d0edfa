#include "main/runner.h"

namespace velko::cli {

std::optional<CliError> run_command(const Cli& cli) {
  (void)cli;
  return CliError("this command is not available in this build yet");
}

}  // namespace velko::cli
