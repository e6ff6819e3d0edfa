// The agent log: the core's records, one text line each, in "agent.log"
// beside the state database, kept below 20 MiB by rotating it into
// "agent.log.1" (newer) and "agent.log.2" (older).
//
// `init_logging` installs, once per process, the default spdlog logger
// ("velko_core") over an `AgentLogSink`, with the level filter of
// `VELKO_LOG`. Records name their target by the logger's name; `logger_for`
// gives a logger of another target over the same sink.
//
// Line layout: "<RFC 3339 UTC time with microseconds> <LEVEL> <target>:
// <message>", the level right-aligned in five columns; the message carries
// the record's named fields as "key=value".
// A line feed or carriage return in the message is written as a backslash
// followed by "n" or "r", so every record is one line.
//
// Thread rules: every function may be called from any thread; one lock
// serialises writes and rotations, so a record is never split between two
// files and lines never interleave.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "error.h"
#include "util/unique_fd.h"
#include "velko/version.h"

namespace velko::ffi {

inline constexpr uint64_t kAgentLogLimit = 20'971'520;
inline constexpr std::string_view kAgentLogName = "agent.log";
inline constexpr std::string_view kAgentVersion = velko::kVersion;
// The state folder used when the database path has no parent.
inline constexpr std::string_view kDefaultLogDir = "/var/db/velko";

// The live file and its two rotated generations.
class RotatingLog {
 public:
  // Opens (creating) `path` for appending without following a link, mode
  // 0600 (also set on an existing file). Io error when it cannot be opened.
  static core::Result<std::unique_ptr<RotatingLog>> open(std::string path);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Writes `bytes` with one write call, first rotating when the live file
  // would grow past the limit (reaching it exactly is allowed). Returns the
  // count written, or the write's error (the record is then lost).
  core::Result<size_t> write(std::string_view bytes);
  uint64_t written() const;
  const std::string& path() const { return path_; }

 private:
  RotatingLog(int fd, std::string path, uint64_t written) : fd_(fd), path_(std::move(path)), written_(written) {}
  void rotate();  // with mu_ held

  mutable std::mutex mu_;  // guards fd_ and written_
  core::util::UniqueFd fd_;
  std::string path_;
  uint64_t written_;
};

// The level filter in directive syntax: comma-separated directives, each a
// level ("info"), a target with a level ("velko_core::respond=debug") or a
// bare target (all its levels). Levels: trace, debug, info, warn, error, off.
// The most specific target wins (a target covers itself and the modules
// below it); a record no target matches takes the bare level (default
// "error" when only targets are given).
class LevelFilter {
 public:
  static core::Result<LevelFilter> parse(std::string_view directives);
  // The filter of `VELKO_LOG`, "info" when unset or unparsable.
  static LevelFilter from_env_value(const std::optional<std::string>& value);

  bool enabled(spdlog::level::level_enum level, std::string_view target) const;
  // The most verbose level any directive enables.
  spdlog::level::level_enum most_verbose() const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  spdlog::level::level_enum base_ = spdlog::level::info;
  std::vector<Directive> targets_;
};

// Formats one record as its line, line feed included.
std::string format_log_line(const spdlog::details::log_msg& msg);

// Sets up the agent log for the process on its first call (later calls do
// nothing): the file beside `state_db`, the filter, the default logger, the
// termination hook and the first record "velko agent logging started"
// (target "velko_ffi", version). Never fails: when the file cannot be
// opened, the core's records are discarded.
void init_logging(const std::string& state_db);

// A logger of `target` over the agent log's sink (after `init_logging`),
// or over no sink (records discarded).
std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

// Records a failure that escaped a core thread: ERROR, target "velko_ffi",
// "PANIC in agent" with the field `panic`. Called by the core's job
// runners for an exception that escapes a job, and by the termination hook.
void log_panic(std::string_view what);
// `log_panic` for the exception that ended a spawned task; nothing for none.
void log_panic(std::exception_ptr e);

}  // namespace velko::ffi
