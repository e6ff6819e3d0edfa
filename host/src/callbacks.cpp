#include "callbacks.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "daemon/host_log.h"
#include "host_context.h"
#include "proc_reader.h"
#include "respond/safe_move.h"
#include "util/unique_fd.h"

namespace velko::host {
namespace {

// A start within this many seconds of the expected one is the same process
// (the two clocks round differently).
constexpr int64_t kStartToleranceSeconds = 2;
// The callback context's line writer; without a context or a writer in it,
// `fallback` (the program's own: standard error and the system log).
daemon::HostLog& log_of(void* ctx, daemon::StdHostLog& fallback) {
  auto* host = static_cast<HostContext*>(ctx);
  return host && host->log ? *host->log : fallback;
}

// One "[velko] " line of the host on standard error; the callbacks write
// the system-log records they keep themselves.
void host_line(void* ctx, const std::string& line) {
  daemon::StdHostLog fallback;
  log_of(ctx, fallback).stderr_only("[velko] " + line);
}

// A refusal line that the system log keeps too (without the prefix).
void refusal(void* ctx, const std::string& line) {
  daemon::StdHostLog fallback;
  daemon::HostLog& log = log_of(ctx, fallback);
  log.stderr_only("[velko] " + line);
  log.system(line);
}

std::optional<int64_t> boot_time_unix() {
  auto stat = read_bounded("/proc/stat", kMaxProcRecord);
  if (!stat) return std::nullopt;
  return parse_boot_time(*stat);
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Sends SIGKILL through `pidfd` when there is one, else by pid.
int send_kill(int pid, int pidfd) {
  if (pidfd >= 0) return pidfd_send_signal(pidfd, SIGKILL) == 0 ? 0 : 1;
  return ::kill(pid, SIGKILL) == 0 ? 0 : 1;
}

int kill_guarded(void* ctx, int pid, int64_t expected_start) {
  if (pid <= 1 || pid == ::getpid()) {
    host_line(ctx, fmt::format("kill refused: pid {} is protected", pid));
    return 2;
  }
  if (expected_start <= 0) {
    // Nothing tells this process from a later one that got the same pid.
    refusal(ctx, fmt::format("kill refused: pid {} has no start time to check against", pid));
    return 2;
  }
  // The pidfd pins the process: once it is open, the pid cannot be handed
  // to another process while we check and signal.
  const core::util::UniqueFd owned(pidfd_open(pid));
  const int pidfd = owned.get();
  if (pidfd < 0 && errno != ENOSYS) return 3;

  auto actual = process_start_unix(pid);
  if (!actual) return 3;
  // The start was read by pid; the process the pidfd holds must still be
  // alive for that read to have been about it.
  if (pidfd >= 0 && pidfd_send_signal(pidfd, 0) != 0) return 3;
  int64_t diff = *actual - expected_start;
  if (diff >= -kStartToleranceSeconds && diff <= kStartToleranceSeconds) return send_kill(pid, pidfd);
  refusal(ctx, fmt::format("kill refused: pid {} start {} != expected {} (pid reused)", pid, *actual, expected_start));
  return 2;
}

}  // namespace

std::optional<int64_t> parse_boot_time(std::string_view proc_stat) {
  std::istringstream in{std::string(proc_stat)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      char* end = nullptr;
      long long v = std::strtoll(line.c_str() + 6, &end, 10);
      if (end == line.c_str() + 6) return std::nullopt;
      return static_cast<int64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<unsigned long long> stat_start_ticks(std::string_view stat) {
  // The command name may hold spaces and parentheses: fields resume after
  // the last ')'. The start time (clock ticks after boot) is field 22.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(stat.substr(close + 1))};
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(in >> field)) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return ticks;
}

std::optional<int64_t> process_start_unix(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_bounded(fmt::format("/proc/{}/stat", pid), kMaxProcRecord);
  if (!stat) return std::nullopt;
  auto ticks = stat_start_ticks(*stat);
  if (!ticks) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  auto boot = boot_time_unix();
  if (hz <= 0 || !boot) return std::nullopt;
  return *boot + static_cast<int64_t>(*ticks / static_cast<unsigned long long>(hz));
}

extern "C" {

int cb_restore(void* ctx, const char* from, const char* to) {
  if (!from || !to) return 1;
  try {
    auto r = core::respond::move_back(from, to);
    if (r.ok()) return 0;
    host_line(ctx, fmt::format("restore failed: {}", r.error().text()));
    return 1;
  } catch (...) {
    return 1;
  }
}

int cb_delete(void*, const char* path) {
  if (!path) return 1;
  return ::unlink(path) == 0 ? 0 : 1;
}

int cb_setxattr(void*, const char* path, const char* name, const void* value, size_t size) {
  if (!path || !name || (!value && size > 0)) return 1;
  return ::setxattr(path, name, value, size, 0) == 0 ? 0 : 1;
}

int cb_strip_exec(void*, const char* path) {
  if (!path) return 1;
  struct stat st;
  if (::stat(path, &st) != 0) return 1;
  return ::chmod(path, (st.st_mode & 07777) & ~static_cast<mode_t>(0111)) == 0 ? 0 : 1;
}

int cb_kill(void* ctx, int pid, int64_t expected_start) {
  try {
    return kill_guarded(ctx, pid, expected_start);
  } catch (...) {
    return 1;
  }
}

void cb_notify(void* ctx, const char* title, const char* body) {
  if (!title || !body) return;
  try {
    daemon::StdHostLog fallback;
    daemon::HostLog& log = log_of(ctx, fallback);
    log.system(fmt::format("ALERT: {} \u2014 {}", title, body));
    log.stderr_only(fmt::format("[velko] {} \u2014 {}", title, body));
  } catch (...) {
  }
}

}  // extern "C"

velko_platform_callbacks linux_callbacks() {
  velko_platform_callbacks cb{};
  cb.ctx = nullptr;
  // The core moves files into the quarantine itself (`respond::move_file`).
  cb.cb_move = nullptr;
  cb.cb_restore = &cb_restore;
  cb.cb_delete = &cb_delete;
  cb.cb_setxattr = &cb_setxattr;
  cb.cb_strip_exec = &cb_strip_exec;
  cb.cb_kill = &cb_kill;
  cb.cb_notify = &cb_notify;
  return cb;
}

}  // namespace velko::host
