/*
 * Turns text records under /proc into process values. The readers fetch a bounded record by pid
 * and hand it to parsers that work on plain text, so the parsing rules need no running process.
 * `read_process` needs the stat record and gives nothing without it; start time, user and
 * executable are filled in when they can be read and otherwise keep their defaults.
 */
#include "es/proc.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "callbacks.h"
#include "proc_reader.h"

namespace velko::host::es {


std::vector<std::string> parse_cmdline(std::string_view data, size_t max_args) {
  std::vector<std::string> out;
  size_t pos = 0;
  // A terminator ends its string and starts no further one: "a\0\0b\0" gives "a", "" and "b",
  // because after the last NUL `pos` equals the size. Empty arguments in the middle are kept.
  while (pos < data.size() && out.size() < max_args) {
    size_t nul = data.find('\0', pos);
    if (nul == std::string_view::npos) nul = data.size();
    out.emplace_back(data.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return out;
}

std::vector<std::string> read_cmdline(int32_t pid, size_t max_args) {
  if (pid <= 0) return {};
  auto data = read_bounded(fmt::format("/proc/{}/cmdline", pid), kMaxCmdlineBytes);
  if (!data) return {};
  return parse_cmdline(*data, max_args);
}

std::optional<StatFields> parse_stat(std::string_view stat) {
  // The command name may hold spaces and parentheses: fields resume after
  // the last ')'. Field 4 is the parent, 5 the process group.
  size_t close = stat.rfind(')');
  // For "7 (a) b) S 1 7" the text after the last parenthesis is " S 1 7", giving parent 1 and
  // group 7.
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(stat.substr(close + 1))};
  std::string state;
  long long ppid = 0, pgrp = 0;
  if (!(in >> state >> ppid >> pgrp)) return std::nullopt;
  return StatFields{static_cast<int32_t>(ppid), static_cast<int32_t>(pgrp)};
}

std::optional<uint32_t> parse_status_euid(std::string_view status) {
  std::istringstream lines{std::string(status)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uint32_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Process> read_process(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_bounded(fmt::format("/proc/{}/stat", pid), kMaxProcRecord);
  if (!stat) return std::nullopt;
  auto fields = parse_stat(*stat);
  if (!fields) return std::nullopt;
  Process p;
  p.pid = pid;
  p.ppid = fields->ppid;
  p.pgid = fields->pgid;
  if (auto start = process_start_unix(pid)) p.start_time = *start;
  if (auto status = read_bounded(fmt::format("/proc/{}/status", pid), kMaxProcRecord)) {
    if (auto euid = parse_status_euid(*status)) p.euid = *euid;
  }
  char exe[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe, sizeof exe);
  // `readlink` cuts a long target silently and adds no NUL, so a result that fills the buffer may
  // be incomplete and is dropped.
  if (n > 0 && static_cast<size_t>(n) < sizeof exe) p.executable = std::string(exe, static_cast<size_t>(n));
  return p;
}

}  // namespace velko::host::es
