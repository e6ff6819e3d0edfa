// The repeat gate: keeps the same detection on the same program and command
// line from becoming a stream of identical alerts.
//
// Event handling builds a `key` per verdict that has a process, asks
// `is_repeat`, drops the verdict when it is one, and otherwise records the
// resulting alert with `remember`. Suppressed repeats are counted per key and
// later turned into one summary alert (a copy of the let-through alert whose
// details carry "repeat" {of, count, from, to}) by `remember` or `due`.
// In memory only; nothing survives a restart.
//
// Thread-safety: every `RepeatGate` operation takes the gate's one mutex for
// its whole duration; the free functions work on their arguments only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/process.h"
#include "events/verdict.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::detect::repeat {

// A key counts as recent while less than this has passed since `last_seen`.
inline constexpr int64_t kWindowSeconds = 86'400;
// Pending repeats are summarised once the first of them is this old.
inline constexpr int64_t kSummaryDelaySeconds = 3'600;
// Bound of the map; the entry seen longest ago is evicted before an insert.
inline constexpr size_t kCapacity = 2'048;
// Separates rule id, executable path and masked command line in a key.
inline constexpr char kSeparator = '\x1f';
// An all-digit run of at least this many digits is masked.
inline constexpr size_t kMinDigitRun = 5;
// A run of at least this many characters with at least one digit is masked.
inline constexpr size_t kMinMixedRun = 12;

// Replaces volatile runs (ids, counters, timestamps, UUIDs) of a command line
// by "#": maximal runs of [0-9a-fA-F-] that are all digits and at least 5
// long, or at least 12 long with a digit.
std::string mask_volatile(std::string_view command_line);

// rule_id, U+001F, the executable path, U+001F, the masked command line.
std::string key(std::string_view rule_id, const events::ProcessInfo& process);

// One remembered alert and the repeats suppressed since its last summary.
struct Entry {
  events::Verdict verdict;
  util::DateTime last_seen;
  std::optional<util::DateTime> pending_since;
  util::Uuid alert_id;
  uint64_t count = 0;
  events::Action action = events::Action::None;
};

// Turns the entry's pending count into a summary alert (fresh id, the
// entry's verdict with `ts` = last_seen and details["repeat"] set, the
// entry's action) and resets the count; nothing when nothing is pending.
std::optional<events::Alert> take_pending(Entry& entry);

class RepeatGate {
 public:
  // True when the key (or, for a key ending with U+001F, the most recently
  // seen recent key it prefixes) was seen less than `kWindowSeconds` before
  // `now`. A true answer counts the repeat and slides the window.
  bool is_repeat(std::string_view key, const util::DateTime& now);

  // Records a let-through alert under `key` with a fresh window. Returns the
  // pending summary of the entry it replaces, if any. When the gate is full,
  // the entry seen longest ago is dropped first, its pending repeats with it.
  std::optional<events::Alert> remember(const std::string& key, const events::Alert& alert,
                                        const util::DateTime& now);

  // Summaries that are due (pending for at least `kSummaryDelaySeconds`, or
  // of entries that expired), in no defined order; expired entries are
  // removed after their final summary.
  std::vector<events::Alert> due(const util::DateTime& now);

  // Number of remembered keys.
  size_t size() const;

 private:
  // Remembered keys by last_seen, earliest first (among equal times, the one
  // seen first), so that eviction at capacity takes the first one instead of
  // a scan of the whole map. Points at the keys of `entries_`, whose nodes
  // keep their addresses.
  using BySeen = std::multimap<util::DateTime, const std::string*>;
  struct Slot {
    Entry entry;
    BySeen::iterator seen;  // this key's place in by_seen_
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> entries_;  // guarded by mu_
  BySeen by_seen_;                                 // guarded by mu_; one row per entry
};

}  // namespace velko::core::detect::repeat
