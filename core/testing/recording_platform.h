// A Platform for tests: records every call in order, performs the file
// operations for real on the local file system (rename, unlink, chmod), and
// can be told to fail chosen operations.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace velko::core::testing {

struct PlatformCall {
  std::string op;                 // operation name, e.g. "kill_process"
  std::vector<std::string> args;  // its arguments as text
};

class RecordingPlatform : public Platform {
 public:
  // Makes `op` fail with "<op> failed" until cleared.
  void fail(const std::string& op);
  void clear_failures();
  // The answer of assess_signature (default: none).
  void set_assessment(std::optional<std::string> text);

  std::vector<PlatformCall> calls() const;
  std::vector<PlatformCall> calls_of(const std::string& op) const;
  void clear_calls();

  Status restore_file(const std::string& src, const std::string& dst) override;
  Status delete_file(const std::string& path) override;
  Status set_xattr(const std::string& path, const std::string& name, std::string_view value) override;
  Status strip_exec_bits(const std::string& path) override;
  Status kill_process(uint32_t pid, std::optional<util::DateTime> expected_start) override;
  std::optional<events::ProcessInfo> process_info(uint32_t pid) override;
  Status set_isolation(bool lift) override;
  void notify_user(const std::string& title, const std::string& body) override;
  std::optional<std::string> assess_signature(const std::string& path) override;
  void prepare_scan_thread() override;

 private:
  Status record(const std::string& op, std::vector<std::string> args);

  mutable std::mutex mu_;  // guards all members
  std::vector<PlatformCall> calls_;
  std::set<std::string> failing_;
  std::optional<std::string> assessment_;
};

}  // namespace velko::core::testing
