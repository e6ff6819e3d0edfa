// The core's Platform over the host's C callbacks: every operation forwards
// to one function pointer of the host's callback table. The table's
// `cb_move` is never called: the quarantine store moves files into the store
// itself, through its guarded walk.
//
// Paths go to the host as their bytes (NUL-terminated; a path holding a NUL
// byte is refused with "path contains NUL"); titles, bodies and assessment
// texts as UTF-8 with invalid sequences replaced. A missing callback is the
// operation's name followed by " not provided", a non-zero return
// "shell callback returned <code>". Nothing the host does can make these
// operations throw.
//
// Thread-safety: holds only the copied pointers and takes no lock; the
// host's callbacks must be callable from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "velko.h"

namespace velko::ffi {

class CallbackPlatform : public core::Platform {
 public:
  // Copies the context pointer and the callbacks; owns and frees nothing.
  explicit CallbackPlatform(const velko_platform_callbacks& callbacks) : cb_(callbacks) {}

  core::Status restore_file(const std::string& src, const std::string& dst) override;
  core::Status delete_file(const std::string& path) override;
  core::Status set_xattr(const std::string& path, const std::string& name, std::string_view value) override;
  core::Status strip_exec_bits(const std::string& path) override;
  // A pid above the signed 32-bit range is refused before the host is asked;
  // an absent start time goes to the host as 0.
  core::Status kill_process(uint32_t pid, std::optional<core::util::DateTime> expected_start) override;
  // Always absent: the host offers no process lookup.
  std::optional<core::events::ProcessInfo> process_info(uint32_t pid) override;
  core::Status set_isolation(bool lift) override;
  void notify_user(const std::string& title, const std::string& body) override;
  std::optional<std::string> assess_signature(const std::string& path) override;
  void prepare_scan_thread() override;

 private:
  velko_platform_callbacks cb_;
};

}  // namespace velko::ffi
