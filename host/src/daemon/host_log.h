// The host's own lines: "[velko] " status lines on standard error and the
// records of the system log. The program writes both through `StdHostLog`;
// tests record them.
//
// Thread rules: both methods may be called from any thread; a line is
// written whole (one write call) and never interleaves with another.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::host::daemon {

class HostLog {
 public:
  virtual ~HostLog() = default;
  // Writes `text` and a line feed to standard error, as given (the caller
  // adds the "[velko] " prefix where the line has one).
  virtual void stderr_line(std::string_view text) = 0;
  // The same line for standard error alone, where the writer keeps its own
  // system-log record or none (the platform callbacks' lines).
  virtual void stderr_only(std::string_view text) { stderr_line(text); }
  // One record of the system log.
  virtual void system(std::string_view text) = 0;
};

// Standard error and the system log of `system_log.h`; every
// standard-error line is also written to the system log.
class StdHostLog final : public HostLog {
 public:
  void stderr_line(std::string_view text) override;
  void stderr_only(std::string_view text) override;
  void system(std::string_view text) override;
};

// Keeps every line, for tests. Not thread-safe.
class RecordingHostLog final : public HostLog {
 public:
  void stderr_line(std::string_view text) override { err.emplace_back(text); }
  void system(std::string_view text) override { sys.emplace_back(text); }
  std::vector<std::string> err;
  std::vector<std::string> sys;
};

}  // namespace velko::host::daemon
