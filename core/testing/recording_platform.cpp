/*
 * Every platform operation goes through `record` first, which logs the call and decides whether it
 * fails. The file operations touch the disk only after that, so a call told to fail is logged but
 * changes nothing. One mutex guards the log, the failing set and the assessment, and it is not
 * held during the file system calls.
 */
#include "recording_platform.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace velko::core::testing {

void RecordingPlatform::fail(const std::string& op) {
  std::lock_guard l(mu_);
  failing_.insert(op);
}
void RecordingPlatform::clear_failures() {
  std::lock_guard l(mu_);
  failing_.clear();
}
void RecordingPlatform::set_assessment(std::optional<std::string> text) {
  std::lock_guard l(mu_);
  assessment_ = std::move(text);
}
// Returns a copy, so a test can look through it while other threads go on recording.
std::vector<PlatformCall> RecordingPlatform::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
std::vector<PlatformCall> RecordingPlatform::calls_of(const std::string& op) const {
  std::lock_guard l(mu_);
  std::vector<PlatformCall> out;
  for (const auto& c : calls_)
    if (c.op == op) out.push_back(c);
  return out;
}
void RecordingPlatform::clear_calls() {
  std::lock_guard l(mu_);
  calls_.clear();
}

// Logging comes before the failure check, so failed attempts show up in `calls` too. Both happen
// under one lock, which keeps the log in the order the calls got it.
Status RecordingPlatform::record(const std::string& op, std::vector<std::string> args) {
  std::lock_guard l(mu_);
  calls_.push_back({op, std::move(args)});
  if (failing_.count(op)) return Error::platform(op + " failed");
  return {};
}

Status RecordingPlatform::restore_file(const std::string& src, const std::string& dst) {
  VELKO_TRY(record("restore_file", {src, dst}));
  // rename(2) replaces an existing `dst` and fails when the two paths lie on different file
  // systems.
  if (std::rename(src.c_str(), dst.c_str()) != 0) return Error::platform("rename failed");
  return {};
}
Status RecordingPlatform::delete_file(const std::string& path) {
  VELKO_TRY(record("delete_file", {path}));
  if (::unlink(path.c_str()) != 0) return Error::platform("unlink failed");
  return {};
}
Status RecordingPlatform::set_xattr(const std::string& path, const std::string& name, std::string_view value) {
  // The attribute is only recorded; the file itself is left as it is.
  return record("set_xattr", {path, name, std::string(value)});
}
Status RecordingPlatform::strip_exec_bits(const std::string& path) {
  VELKO_TRY(record("strip_exec_bits", {path}));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::platform("stat failed");
  // Clears the three execute bits and keeps the other permission bits: 0755 becomes 0644.
  if (::chmod(path.c_str(), st.st_mode & 07777 & ~0111) != 0) return Error::platform("chmod failed");
  return {};
}
Status RecordingPlatform::kill_process(uint32_t pid, std::optional<util::DateTime> expected_start) {
  // No signal is sent. A missing start time is recorded as "0".
  return record("kill_process",
                {std::to_string(pid), expected_start ? std::to_string(expected_start->unix_seconds()) : "0"});
}
std::optional<events::ProcessInfo> RecordingPlatform::process_info(uint32_t pid) {
  (void)record("process_info", {std::to_string(pid)});
  return std::nullopt;
}
Status RecordingPlatform::set_isolation(bool lift) { return record("set_isolation", {lift ? "lift" : "isolate"}); }
void RecordingPlatform::notify_user(const std::string& title, const std::string& body) {
  (void)record("notify_user", {title, body});
}
std::optional<std::string> RecordingPlatform::assess_signature(const std::string& path) {
  (void)record("assess_signature", {path});
  // Locked only after `record` has returned, because `record` takes the same non-recursive mutex.
  std::lock_guard l(mu_);
  return assessment_;
}
void RecordingPlatform::prepare_scan_thread() { (void)record("prepare_scan_thread", {}); }

}  // namespace velko::core::testing
