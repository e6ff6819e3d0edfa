// Process facts from /proc, as event-source values: the live source's
// process fields, and the argument vector of a running process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "es/event_source.h"

namespace velko::host::es {

// Bound of one command-line area read: the kernel's own argument limit is a
// few megabytes at most.
inline constexpr size_t kMaxCmdlineBytes = 1024 * 1024;

// The argument vector in a process's command-line area (NUL-separated
// strings, the last one possibly unterminated), at most `max_args` of them.
std::vector<std::string> parse_cmdline(std::string_view data, size_t max_args);
// `parse_cmdline` of /proc/<pid>/cmdline; empty when it cannot be read.
std::vector<std::string> read_cmdline(int32_t pid, size_t max_args);

// Fields 4 and 5 of a /proc/<pid>/stat record.
struct StatFields {
  int32_t ppid = 0;
  int32_t pgid = 0;
};
// The parent and process group of a stat record; nothing when the record
// does not hold them. The command name (field 2) may hold any bytes.
std::optional<StatFields> parse_stat(std::string_view stat);
// The effective user id of a /proc/<pid>/status record (the second number
// of its first "Uid:" line); nothing when that line is missing or short.
std::optional<uint32_t> parse_status_euid(std::string_view status);

// The process's fields: executable, parent, group, effective user, start.
// None when the process no longer exists. Signing fields stay empty: this
// system has no code signatures.
std::optional<Process> read_process(int32_t pid);

}  // namespace velko::host::es
