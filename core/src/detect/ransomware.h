// The ransomware detector: per acting process, the file operations of the
// last 30 seconds, and a correlator verdict when the process renames many
// documents away from their document extensions across folders (rule A,
// "ransomware.mass_document_transform") or writes ransom notes into several
// folders while writing a lot (rule B, "ransomware.ransom_note"). The
// verdict's details carry "auto_kill" and the actor's "start_unix" for the
// automatic response.
//
// State lives in memory only, bounded: every queue holds at most the entries
// of its 30-second window (and never more than `kMaxQueueEntries`), and at
// most `kMaxWindows` processes are tracked.
//
// Thread-safety: `RansomTracker::observe` holds the tracker's mutex for the
// whole call; any thread may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "events/event.h"
#include "events/verdict.h"
#include "util/datetime.h"

namespace velko::core::detect::ransomware {

// Observation window of every queue.
inline constexpr int64_t kWindowSeconds = 30;
// A window idle longer than this is reset on use and removed by the sweep.
inline constexpr int64_t kIdleSeconds = 300;
// The sweep runs on every call whose count before the increment is a
// multiple of this.
inline constexpr uint32_t kSweepEvery = 256;
// Rule A: at least this many renames; rule B: at least this many writes.
inline constexpr size_t kMinEvents = 10;
// Rule A: distinct folders; rule B: distinct note folders.
inline constexpr size_t kMinDirs = 2;
// Rule A needs fewer than this many distinct new extensions.
inline constexpr size_t kMaxNewExts = 3;
// At most one verdict per pid in this time.
inline constexpr int64_t kAlertGapSeconds = 600;
// Paths listed in "affected_files".
inline constexpr size_t kMaxAffectedFiles = 50;
// Longest extension.
inline constexpr size_t kMaxExtLen = 8;
// Per-queue bound: a process producing events faster than this in 30 s
// (far beyond both thresholds) only loses its oldest entries.
inline constexpr size_t kMaxQueueEntries = 4'096;
// Bound of tracked processes; the window idle longest is dropped first.
inline constexpr size_t kMaxWindows = 8'192;

// Lower-cased extension (1 to 8 bytes) of the last path component.
std::optional<std::string> ext_of(std::string_view path);
bool is_document_ext(std::string_view lower_ext);
// README*/RECOVER*/DECRYPT*/HOW_TO*/HOW TO*/RESTORE*/UNLOCK* ending with
// .TXT/.HTML/.HTA, ignoring ASCII case.
bool is_ransom_note(std::string_view path);
// The text before the last '/', or empty when there is none.
std::string_view parent_dir(std::string_view path);

// The recent file operations of one acting pid, oldest first.
struct Window {
  std::deque<std::pair<util::DateTime, std::string>> renames;   // source paths
  std::deque<std::pair<util::DateTime, std::string>> new_exts;  // same length as renames
  std::deque<util::DateTime> writes;
  std::deque<util::DateTime> deletes;
  std::deque<std::pair<util::DateTime, std::string>> notes;  // note directories
  std::optional<util::DateTime> last_alert;
  std::optional<util::DateTime> last_seen;

  std::set<std::string> dirs() const;
  std::set<std::string> exts() const;
  std::set<std::string> note_dir_set() const;
};

class RansomTracker {
 public:
  // Records one file event of the actor's pid at `now`; a verdict when one
  // of the rules holds and the pid has had none in the last 600 s.
  std::optional<events::Verdict> observe(const events::FileEvent& event, const util::DateTime& now);

  // Number of tracked processes.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Window> windows_;  // guarded by mu_
  std::atomic<uint32_t> calls_{0};
};

}  // namespace velko::core::detect::ransomware
