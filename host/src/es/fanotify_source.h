// The live event source on Linux, on fanotify.
//
// Each client has its own kernel groups and its own delivery thread:
// - one group with file descriptors in its events, for modified closes
//   (FAN_CLOSE_WRITE), openings (FAN_OPEN) and executions (FAN_OPEN_EXEC,
//   with the new image's fields and argument vector read from /proc once the
//   process runs it);
// - one group reporting directory handles and names, for creations,
//   deletions and renames (FAN_CREATE, FAN_DELETE, FAN_RENAME).
// Marks are whole-filesystem marks on the file systems of the watched roots
// (marks are not recursive otherwise); only messages about files under the
// roots themselves are delivered (for a rename, its destination; a file
// renamed in from outside them is reported as created), and target-path
// muting is applied in the process. Events caused by the daemon itself are not delivered (its own
// log and database writes would otherwise feed back).
//
// When the kernel's queue overflows, the events it dropped are lost: each
// overflow is counted and reported as a host line (at most every 10 seconds,
// with the count so far).
//
// Attaching needs CAP_SYS_ADMIN; without it `new_client` fails and
// `check_access` answers `revoked`.
//
// A file event whose process has ended by the time it is read carries the
// process as its execution showed it when this source saw that execution,
// else a process of the kernel's pid without executable.
//
// Executions: the kernel reports the opening of the executable before the
// process runs it; the new image's fields are read from /proc once the
// process's executable is that file. An opening that never becomes the
// process's image (a script's interpreter chain, the dynamic loader) is not
// an execution; each such opening is counted. A script (a file beginning
// with "#!") is passed over at once: its interpreter's opening follows.
//
// Thread rules: as `event_source.h`; a handler runs on its client's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "daemon/host_log.h"
#include "es/event_source.h"

namespace velko::host::es {

struct FanotifyOptions {
  // The folders watched, with everything below them.
  std::vector<std::string> roots = {"/"};
  // Where the source's host lines go; it must outlive the source. Null:
  // standard error and the system log, through a `daemon::StdHostLog`.
  daemon::HostLog* log = nullptr;
};

struct FanotifyCounters {
  std::atomic<size_t> delivered{0};
  std::atomic<size_t> refused{0};         // refused by the intake gate (counted and logged there)
  std::atomic<size_t> overflows{0};       // the kernel's queue overflowed (also reported)
  std::atomic<size_t> unresolved{0};      // a path or a process could not be read
  std::atomic<size_t> not_executions{0};  // executable openings that were not the process's image
};

class FanotifySource final : public EventSource {
 public:
  explicit FanotifySource(FanotifyOptions options = {});
  ~FanotifySource() override;

  core::Result<std::unique_ptr<Client>> new_client(Handler handler) override;
  Access check_access() override;
  // Asked before each message is delivered, by clients created afterwards.
  void set_intake_gate(IntakeGate gate) override { intake_ = std::move(gate); }

  const FanotifyCounters& counters() const { return counters_; }

 private:
  FanotifyOptions options_;
  IntakeGate intake_;
  FanotifyCounters counters_;
};

}  // namespace velko::host::es
