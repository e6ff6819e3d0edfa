// Runs external programs: an argument vector (never a shell), an optional
// standard input, a time limit, captured and bounded output. Every system
// tool the product drives (packet filter, posture scripts, installers, the
// desktop tools) goes through one `ProcessRunner`, so tests can put a
// recording runner or stand-in scripts in its place.
//
// Thread-safety: `run` may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace velko::core {

struct ProcessRequest {
  std::string program;             // absolute path of the executable
  std::vector<std::string> args;   // arguments after argv[0] (which is `program`)
  std::optional<std::string> stdin_data;  // written to standard input, then closed
  // Added to (or replacing in) the runner's inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  // The time limit; `kNoTimeLimit` (or any limit past the clock's range)
  // waits for the program however long it runs.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bytes kept of standard output and of standard error each; the rest is
  // read and dropped so the child never blocks on a full pipe.
  size_t max_output = 4 * 1024 * 1024;
  // Names removed from the inherited environment (secrets a child must not
  // see). A name also listed in `env` is set to that value.
  std::vector<std::string> env_remove;
  // When set: once the program itself has exited, its output is read for at
  // most this long more; descendants still holding the pipes open are then
  // killed with the process group and the program's own exit status is
  // returned. Unset: the output is read until it closes or the time limit.
  std::optional<std::chrono::milliseconds> output_grace;
  // Called on the calling thread right after the program has started, with
  // its process id (for example to mark the child as one of the agent's own).
  std::function<void(int pid)> on_start;

  static constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

  static ProcessRequest make(std::string program, std::vector<std::string> args) {
    ProcessRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    return r;
  }
};

struct ProcessOutput {
  int exit_code = -1;             // -1 when the child ended by a signal
  std::optional<int> term_signal;  // the signal that ended it
  bool timed_out = false;          // the time limit ran out and the child was killed
  std::string out;
  std::string err;
  bool truncated = false;          // output went past max_output

  bool success() const { return !timed_out && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end or to the time limit (then its process group
  // is killed). Fails (Io error) only when the program cannot be started.
  virtual Result<ProcessOutput> run(const ProcessRequest& req) = 0;
};

// The real runner: posix_spawn in a new process group, pipes read with poll.
class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest& req) override;
};

}  // namespace velko::core
