// On-demand scans: the walk over directory trees.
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
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "bus.h"
#include "content/bundle.h"
#include "detect/own_files.h"
#include "detect/scan_handle.h"
#include "events/verdict.h"
#include "paths.h"
#include "platform.h"
#include "policy.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::agent {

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
  // The daemon's own files, never opened (null: every file is scanned).
  const detect::OwnFiles* own = nullptr;
  // Called for each detection whose alert could not be stored (null: only
  // logged).
  std::function<void(const Error&)> store_failed;
};

// Walks `roots` with `handle`, then answers every detection with `now` as
// the response time (one time for the whole walk). Never fails: file errors
// are counted (skipped, unreadable) or ignored (metadata), and a responder
// failure for one detection leaves the others answered.
ScanReport walk_paths(const WalkContext& ctx, const std::vector<std::string>& roots,
                      detect::scanner::ScanHandle& handle, const util::DateTime& now);

}  // namespace velko::core::agent
