// Running one CIS rule script.
//
// Protocol: "/bin/bash" <script> <mode> [argument], standard input empty,
// standard error discarded, standard output captured. Modes: "scan" (exit
// 101 compliant, 102 not compliant, anything else unknown), "apply" (with
// VELKO_PROFILE), "revert" (argument: the baseline value; VELKO_PROFILE
// "essential") and "baseline" (prints "BASELINE:<value>" on a line of its
// own). Scripts run as the daemon's user, in a process group of their own
// that is killed at the time limit, with the daemon's environment minus its
// secrets plus the pairs the caller passes.
//
// Every outcome, failures included, is a (code, text) pair: 126 for a
// refused script (running as root and the script or a folder above it could
// be changed by someone else), -1 for a script that could not start or was
// ended by a signal, -2 with "timeout" at the time limit, else the exit
// status with the trimmed output.
//
// Thread-safety: `run` and `run_env` may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths.h"
#include "process_runner.h"

namespace velko::core::posture {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ScriptOutcome {
  int32_t code = 0;
  std::string output;  // trimmed; empty when it was not valid UTF-8
  bool operator==(const ScriptOutcome&) const = default;
};

inline constexpr int32_t kCompliant = 101;
inline constexpr int32_t kNotCompliant = 102;
inline constexpr int32_t kRefused = 126;
inline constexpr int32_t kFailedOrSignalled = -1;
inline constexpr int32_t kTimedOut = -2;

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // `run_env` with no added environment.
  virtual ScriptOutcome run(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                            std::chrono::nanoseconds limit) = 0;
  // Runs `script` in `mode` (with `arg` when given) within `limit`, with
  // `env` added to the environment. Never fails other than by its outcome.
  virtual ScriptOutcome run_env(const std::string& script, std::string_view mode,
                                const std::optional<std::string>& arg, std::chrono::nanoseconds limit,
                                const EnvPairs& env) = 0;
};

// The daemon's settings that no script may see.
inline const std::vector<std::string>& secret_env_names() {
  static const std::vector<std::string> kNames = {"VELKO_JOIN_TOKEN", "VELKO_BACKEND", "VELKO_OWNER"};
  return kNames;
}

// How long a script's output is still read after the script itself has
// exited; a process it left behind holding the output is killed then.
inline constexpr std::chrono::milliseconds kOutputGrace{2000};
// Output kept of one script run; more is read and dropped.
inline constexpr size_t kMaxScriptOutput = 1024 * 1024;

// Runs scripts with bash through a `ProcessRunner`. Holds no state of its own
// beyond its collaborators; one instance serves every engine.
class SubprocessRunner final : public ScriptRunner {
 public:
  // Called with the process id of each script right after it started; the
  // returned guard is held until the script has ended (the daemon passes one
  // that marks the script and what it does as the agent's own).
  using ChildWatch = std::function<std::shared_ptr<void>(int pid)>;

  // By default each script is registered as the agent's own child in the
  // process-wide spawn registry (`own_child_watch`).
  explicit SubprocessRunner(std::shared_ptr<ProcessRunner> processes, ChildWatch watch = own_child_watch(),
                            std::string bash = std::string(paths::kBash));

  // A watch that holds a `SpawnGuard` of the process-wide registry, so the
  // detectors treat the script and what it does as the agent's own (and for
  // a grace period after it ended).
  static ChildWatch own_child_watch();

  ScriptOutcome run(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                    std::chrono::nanoseconds limit) override;
  ScriptOutcome run_env(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                        std::chrono::nanoseconds limit, const EnvPairs& env) override;

 private:
  std::shared_ptr<ProcessRunner> processes_;
  ChildWatch watch_;
  std::string bash_;
};

// Nothing when `path` is absolute and it and every folder above it, up to
// "/", is no symbolic link, owned by root and not writable by group or
// others; otherwise the reason, naming the first path that fails.
std::optional<std::string> trusted_script(const std::string& path);

// Trimmed text, cut to 300 characters followed by "…" when longer.
std::string truncate(std::string_view text);

// The baseline value of a "baseline" run's output: the rest of the first
// line that starts with "BASELINE:", trimmed; nothing when there is no such
// line or the rest is empty.
std::optional<std::string> baseline_value(std::string_view output);

// Logs the outcome of an "apply", "repair" or "revert" run: a warning when the
// code is not 0 or the output reports a problem, info when it printed
// something, nothing otherwise.
void log_action(std::string_view rule, std::string_view action, const ScriptOutcome& outcome);

}  // namespace velko::core::posture
