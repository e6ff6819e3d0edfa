/*
 * Carries the core's platform operations over to the host's C callbacks. Operations that return a
 * Status share one path: check that the callback exists, refuse text that a C string cannot carry,
 * call the host with its context pointer, and turn the return code into a Status. Notification,
 * assessment and thread preparation have no Status to return, so a missing callback there is
 * silent or gives an absent result.
 */
#include "callback_platform.h"

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"

namespace velko::ffi {
namespace {

using core::Error;
using core::Status;

// Size of the buffer the host writes an assessment verdict into.
constexpr size_t kAssessmentBytes = 256;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Paths stay the file system's bytes; only a NUL byte cannot cross.
core::Result<const char*> c_path(const std::string& path) {
  if (has_nul(path)) return Error::platform("path contains NUL");
  // The pointer borrows from `path`, so the caller's string must outlive the host call; passing a
  // temporary would leave it dangling.
  return path.c_str();
}

Status code_status(int rc) {
  if (rc == 0) return {};
  return Error::platform(fmt::format("shell callback returned {}", rc));
}

Status not_provided(std::string_view op) { return Error::platform(fmt::format("{} not provided", op)); }

}  // namespace

Status CallbackPlatform::restore_file(const std::string& src, const std::string& dst) {
  if (!cb_.cb_restore) return not_provided("restore_file");
  VELKO_ASSIGN_OR_RETURN(const char* from, c_path(src));
  VELKO_ASSIGN_OR_RETURN(const char* to, c_path(dst));
  return code_status(cb_.cb_restore(cb_.ctx, from, to));
}

Status CallbackPlatform::delete_file(const std::string& path) {
  if (!cb_.cb_delete) return not_provided("delete_file");
  VELKO_ASSIGN_OR_RETURN(const char* p, c_path(path));
  return code_status(cb_.cb_delete(cb_.ctx, p));
}

Status CallbackPlatform::set_xattr(const std::string& path, const std::string& name, std::string_view value) {
  if (!cb_.cb_setxattr) return not_provided("set_xattr");
  VELKO_ASSIGN_OR_RETURN(const char* p, c_path(path));
  if (has_nul(name)) return Error::platform("name NUL");
  // The value travels with its length and may contain NUL bytes or lack a terminator. The name
  // goes as a C string, which is why only the name is checked.
  return code_status(cb_.cb_setxattr(cb_.ctx, p, name.c_str(), value.data(), value.size()));
}

Status CallbackPlatform::strip_exec_bits(const std::string& path) {
  if (!cb_.cb_strip_exec) return not_provided("strip_exec_bits");
  VELKO_ASSIGN_OR_RETURN(const char* p, c_path(path));
  return code_status(cb_.cb_strip_exec(cb_.ctx, p));
}

Status CallbackPlatform::kill_process(uint32_t pid, std::optional<core::util::DateTime> expected_start) {
  if (!cb_.cb_kill) return not_provided("kill_process");
  // The host takes a C int: a larger pid would arrive as a negative one,
  // which kill(2) reads as a process group.
  if (pid > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return Error::platform(fmt::format("kill refused: pid {} out of range", pid));
  int64_t start = expected_start ? expected_start->unix_seconds() : 0;
  return code_status(cb_.cb_kill(cb_.ctx, static_cast<int>(pid), start));
}

std::optional<core::events::ProcessInfo> CallbackPlatform::process_info(uint32_t) { return std::nullopt; }

// The host's flag has the opposite sense: lift true sends 0, lift false sends 1.
Status CallbackPlatform::set_isolation(bool lift) {
  if (!cb_.cb_isolate) return not_provided("set_isolation");
  return code_status(cb_.cb_isolate(cb_.ctx, lift ? 0 : 1));
}

void CallbackPlatform::notify_user(const std::string& title, const std::string& body) {
  if (!cb_.cb_notify) return;
  // Text with a NUL would reach the host cut short, so the notification is dropped, and the caller
  // is not told.
  if (has_nul(title) || has_nul(body)) return;
  std::string t = core::util::utf8_lossy(title);
  std::string b = core::util::utf8_lossy(body);
  cb_.cb_notify(cb_.ctx, t.c_str(), b.c_str());
}

std::optional<std::string> CallbackPlatform::assess_signature(const std::string& path) {
  if (!cb_.cb_assess_signature) return std::nullopt;
  if (has_nul(path)) return std::nullopt;
  std::array<char, kAssessmentBytes> buf{};
  if (cb_.cb_assess_signature(cb_.ctx, path.c_str(), buf.data(), buf.size()) != 0) return std::nullopt;
  // The bounded search copes with a host that fills all 256 bytes without a terminator: the length
  // is then 256. An untouched buffer is all zeros, gives length 0 and counts as no assessment.
  size_t len = ::strnlen(buf.data(), buf.size());
  if (len == 0) return std::nullopt;
  return core::util::utf8_lossy(std::string_view(buf.data(), len));
}

void CallbackPlatform::prepare_scan_thread() {
  if (cb_.cb_prepare_scan_thread) cb_.cb_prepare_scan_thread(cb_.ctx);
}

}  // namespace velko::ffi
