// One process as the host describes it, with the texts detectors derive from
// it and the quality of its code signature. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/datetime.h"

namespace velko::core::events {

// Code-signing status flag bits as the operating system reports them.
inline constexpr uint32_t kCsValid = 0x1;
inline constexpr uint32_t kCsAdhoc = 0x2;

enum class SigningGrade { Invalid = 0, Unsigned = 1, AdHoc = 2, SignedNoTeam = 3, Developer = 4, Platform = 5 };

// The variant name ("SignedNoTeam"), as written into verdict details.
std::string_view signing_grade_name(SigningGrade g);

struct Signing {
  std::optional<std::string> signing_id;
  std::optional<std::string> team_id;
  uint32_t cs_flags = 0;
  bool platform_binary = false;

  SigningGrade grade() const;
  // A platform binary, or a team identifier backed by a signature that is
  // valid and not ad hoc (flags 0 mean the host reported none).
  bool trusted_identity() const;
};

struct ProcessInfo {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> signing_id;
  std::optional<std::string> team_id;
  uint32_t cs_flags = 0;
  bool platform_binary = false;
  std::optional<util::DateTime> start_time;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t euid = 0;
  uint32_t pgid = 0;

  // Part of `path` after its last "/" (the whole path without one).
  std::string_view image_name() const;
  // `args` joined with single spaces, unquoted.
  std::string command_line() const;
  // The command line with secrets masked (piped sudo passwords, values of
  // --password/--passwd/--token/--api-key/--secret).
  std::string command_line_redacted() const;
  Signing signing() const;

  bool operator==(const ProcessInfo&) const = default;
};

// The masking of `command_line_redacted`, on any text.
std::string redact_command_line(std::string_view command_line);

}  // namespace velko::core::events
