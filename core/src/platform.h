// The system actions the core asks of the native host. One implementation
// exists per daemon; it is shared by the agent and every responder and
// quarantine store, and every operation may be called from any thread at the
// same time. Each operation is synchronous. Failures are `Platform` errors
// carrying the implementation's failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "events/process.h"
#include "util/datetime.h"

namespace velko::core {

class Platform {
 public:
  virtual ~Platform() = default;

  // Moves a stored file back from the quarantine to its original place,
  // never replacing a file there and never following a link another user
  // planted on the way (the daemon's host does it through
  // `respond::move_back`). The quarantine store moves files into the store
  // itself, through the same guarded walk, so there is no operation for that.
  virtual Status restore_file(const std::string& src, const std::string& dst) = 0;
  virtual Status delete_file(const std::string& path) = 0;
  virtual Status set_xattr(const std::string& path, const std::string& name, std::string_view value) = 0;
  // Clears every execute bit of the file, keeping the other mode bits.
  virtual Status strip_exec_bits(const std::string& path) = 0;
  // Ends the process at once. With `expected_start`, a process under that id
  // that did not start then is left alone and the call fails.
  virtual Status kill_process(uint32_t pid, std::optional<util::DateTime> expected_start) = 0;
  virtual std::optional<events::ProcessInfo> process_info(uint32_t pid) = 0;
  // `lift` true lifts network isolation, false isolates.
  virtual Status set_isolation(bool lift) = 0;
  // Fire and forget.
  virtual void notify_user(const std::string& title, const std::string& body) = 0;
  // "accepted:notarized", "accepted", "rejected:revoked", "rejected", or
  // nothing when no assessment could be made.
  virtual std::optional<std::string> assess_signature(const std::string& path) = 0;
  // Lowers the calling thread's CPU and I/O priority for a long scan.
  virtual void prepare_scan_thread() = 0;
};

}  // namespace velko::core
