// The records the host hands to the core for every observed execution and
// file operation, as owned C++ values. They mirror the C records of the
// boundary field for field (`velko_proc_record`, `velko_exec_record`,
// `velko_file_record`); where the program is put together they are turned
// into those records for the push calls. A missing text is an empty optional
// (NULL in the C record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velko::host::daemon {

// File record kinds, as the boundary numbers them.
enum class FileKind : int32_t { created = 0, written = 1, renamed = 2, unlinked = 3, opened = 4 };

struct ProcRecord {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t euid = 0;
  // None: the record describes no usable process. Empty: a file record's
  // actor that had ended before it could be described.
  std::optional<std::string> path;
  std::vector<std::string> argv;    // empty: no argument vector (NULL, argc 0)
  std::optional<std::string> signing_id;
  std::optional<std::string> team_id;
  int32_t platform_binary = 0;
  uint32_t cs_flags = 0;
  int64_t start_time = 0;
  int32_t pgid = 0;

  bool operator==(const ProcRecord&) const = default;
};

struct ExecRecord {
  ProcRecord target;
  ProcRecord instigator;
  bool has_instigator = false;
  int64_t time = 0;

  bool operator==(const ExecRecord&) const = default;
};

struct FileRecord {
  FileKind kind = FileKind::created;
  std::string path;                  // the source of a rename
  std::optional<std::string> path2;  // the destination of a rename
  ProcRecord actor;
  int64_t time = 0;

  bool operator==(const FileRecord&) const = default;
};

using HostRecord = std::variant<ExecRecord, FileRecord>;

}  // namespace velko::host::daemon
