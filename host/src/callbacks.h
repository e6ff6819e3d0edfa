// The host's system actions behind the core's platform callbacks, on Linux:
// restore and delete, extended attributes (in the "user." namespace; the
// core passes full attribute names), execute bits, the kill guarded against
// reused pids, and the user notice (a "[velko] " line on standard error:
// there is no desktop notification service here). There is no move into the
// quarantine: the core does it itself, through its guarded walk.
//
// Each function has the C shape of its callback in velko.h, takes as context
// NULL or a `HostContext*` (whose `log` writes the host lines below; without
// one they go to standard error and the system log), never throws and may
// run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velko.h"

namespace velko::host {

extern "C" {
// Moves a stored file back through the guarded walk, never replacing an
// existing file. 0 or 1; a failure is the host line "[velko] restore
// failed: <error>".
int cb_restore(void* ctx, const char* from, const char* to);
// unlink(2). 0 or 1.
int cb_delete(void* ctx, const char* path);
// setxattr(2), following links, no flags. 0 or 1.
int cb_setxattr(void* ctx, const char* path, const char* name, const void* value, size_t size);
// Clears 0111 of the file's mode, keeping every other bit. 0 or 1.
int cb_strip_exec(void* ctx, const char* path);
// SIGKILL through a pidfd where the kernel has them. Every refusal is the host
// line "[velko] kill refused: pid <pid> ...". Refuses (2) pid 0 and 1,
// negative pids and the calling process's own pid; refuses (2) a
// kill without an expected start (`expected_start` <= 0), as nothing then
// tells the process from a later one with the same pid; refuses (2) a
// process whose start differs by more than 2 seconds, and answers 3 when the
// process's start cannot be read (it has exited).
// 1 when the signal cannot be sent, 0 when it was.
int cb_kill(void* ctx, int pid, int64_t expected_start);
// Writes "[velko] <title> — <body>" as a host line and "ALERT: <title> —
// <body>" to the system log.
void cb_notify(void* ctx, const char* title, const char* body);
}

// The start of process `pid` in Unix seconds, read from /proc; nothing when
// the process does not exist or its record cannot be read.
std::optional<int64_t> process_start_unix(int pid);
// The boot time ("btime" line, Unix seconds) of a /proc/stat text.
std::optional<int64_t> parse_boot_time(std::string_view proc_stat);
// The start time (clock ticks after boot, field 22) of a /proc/<pid>/stat
// record; nothing when the record has fewer fields or it is not a number.
std::optional<unsigned long long> stat_start_ticks(std::string_view stat);

// The table of the callbacks above with a NULL context; the operations this
// host does not implement here stay NULL, and so does `cb_move`, which the
// core never calls.
velko_platform_callbacks linux_callbacks();

}  // namespace velko::host
