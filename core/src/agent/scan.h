// On-demand scans: the walk over directory trees, its report, and the record
// of the one background scan the agent runs at a time.
//
// The walk is iterative (an explicit stack, last root first, depth first),
// never follows a symbolic link, runs every regular file through the content
// scan pipeline, and answers its detections only after the walk: each is
// published as a verdict, handed to a responder, and its alert published. It
// honours the handle's control word before every path (pause: wait in
// kPauseWait steps; cancel: stop and answer what was found so far).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "content/bundle.h"
#include "detect/scan_handle.h"
#include "events/verdict.h"
#include "paths.h"
#include "platform.h"
#include "policy.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::agent {

// The result of one walk. The counts are the handle's counters when the
// walk ended, so a handle used for several walks accumulates them.
struct ScanReport {
  std::vector<events::Verdict> verdicts;  // every detection, in the order found
  uint64_t scanned = 0;     // files examined to a result (allowed, clean or detected)
  uint64_t skipped = 0;     // files excluded, too large, skipped, or failed on
  uint64_t unreadable = 0;  // directories that could not be listed
  bool cancelled = false;   // stopped because the handle was cancelled
  bool operator==(const ScanReport&) const = default;
};

// The latest background scan as reported to clients.
struct ScanProgress {
  bool running = false;
  std::string profile;
  uint64_t scanned = 0;
  uint64_t detections = 0;  // the handle's detected count
  uint64_t unreadable = 0;
  int64_t started_at = 0;                // Unix seconds
  std::optional<int64_t> finished_at;    // Unix seconds; absent while running
  bool operator==(const ScanProgress&) const = default;
};

// How long a paused walk sleeps before it reads the control word again.
inline constexpr std::chrono::milliseconds kPauseWait{100};
// A folder the walk never enters: the data volume's mount point, which holds
// the same files as "/" a second time.
inline constexpr std::string_view kDataVolume = "/System/Volumes/Data";
// Content versions are derived from the loaded content; the cache age bound
// is the same as for event handling.
inline constexpr int64_t kScanCacheMaxAgeSecs = 604800;

// What one walk works with; everything is borrowed for the walk's length.
struct WalkContext {
  const Policy& policy;
  const content::Bundle& bundle;
  state::State& state;
  Platform& platform;
  Bus& bus;
  std::string quarantine_root = std::string(paths::kQuarantineDir);
};

// Walks `roots` with `handle`, then answers every detection with `now` as
// the response time (one time for the whole walk). Never fails: file errors
// are counted (skipped, unreadable) or ignored (metadata), and a responder
// failure for one detection leaves the others answered.
ScanReport walk_paths(const WalkContext& ctx, const std::vector<std::string>& roots,
                      detect::scanner::ScanHandle& handle, const util::DateTime& now);

// The record of the latest background scan. One lock guards it, held only
// for the checks and updates below, never during a walk.
class ScanSlot {
 public:
  // Starts a record for `profile` at `now` with a fresh handle, unless a
  // background scan is still running; the check and the start are one step.
  // Returns the new handle, or nothing while a scan runs.
  std::optional<detect::scanner::ScanHandle> begin(const std::string& profile, int64_t now);
  // Marks the current record finished at `now` (nothing without a record).
  void finish(int64_t now);
  // Nothing before the first `begin`.
  std::optional<ScanProgress> progress() const;
  bool running() const;

 private:
  struct Record {
    std::optional<int64_t> finished_at;
    std::string profile;
    detect::scanner::ScanHandle handle;
    int64_t started_at = 0;
  };
  mutable std::mutex mu_;
  std::optional<Record> record_;  // guarded by mu_
};

// The minimum spacing between scans that a caller enforces for unprivileged
// requesters: the comparison with the last passed time and the storing of the
// new one are a single atomic step, so two requests at the same moment never
// both pass.
class ScanSpacing {
 public:
  static constexpr int64_t kDefaultSpacingSecs = 30;
  explicit ScanSpacing(int64_t spacing_secs = kDefaultSpacingSecs) : spacing_(spacing_secs) {}
  // True, and `now` becomes the last passed time, when `now` minus the last
  // passed time is at least the spacing (signed comparison, so a clock set
  // back refuses until it has passed the stored time again). False changes
  // nothing.
  bool try_pass(int64_t now);

 private:
  int64_t spacing_;
  std::mutex mu_;
  std::optional<int64_t> last_;  // guarded by mu_
};

}  // namespace velko::core::agent
