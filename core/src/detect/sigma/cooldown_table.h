// The cooldown table of a rule set: when a verdict was last admitted for a
// key (rule id, executable, command line or file). A key is refused while
// its age is below the cooldown; a refusal does not move its time, so a
// steady stream of equal events yields one verdict per cooldown period.
//
// Bounded: above `kPruneAbove` entries every entry at least one cooldown old
// is removed (oldest first, through a time index, so the cost is paid only
// for what is removed), and the table never holds more than `kMaxEntries`
// entries or `kMaxKeyBytes` of key text: beyond that the entries with the
// oldest times are dropped to make room.
//
// Thread-safe: one mutex guards the table, held for one check-and-record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/datetime.h"

namespace velko::core::detect::sigma {

class CooldownTable {
 public:
  // Pruning of old entries starts above this many entries.
  static constexpr size_t kPruneAbove = 10'000;
  // Hard caps: keys carry command lines from outside, so both the count and
  // the bytes are bounded.
  static constexpr size_t kMaxEntries = 50'000;
  static constexpr size_t kMaxKeyBytes = size_t(32) << 20;

  explicit CooldownTable(uint64_t cooldown_secs, size_t max_entries = kMaxEntries, size_t max_key_bytes = kMaxKeyBytes);

  // True when `key` is admitted at `now` (and records `now` for it); false
  // while the key's age is below the cooldown.
  bool admit(const std::string& key, util::DateTime now);
  // Takes back the admission of `key` at `admitted_at`: the key is
  // forgotten when that admission is still its latest, so the next check
  // admits it. A later admission (or none) is left alone.
  void release(const std::string& key, util::DateTime admitted_at);

  size_t size() const;
  uint64_t cooldown_secs() const { return cooldown_; }

  // Whole seconds from `stored` to `now`, the fraction cut off toward zero;
  // negative when `stored` lies after `now`.
  static int64_t age_seconds(util::DateTime now, util::DateTime stored);

 private:
  using TimeIndex = std::multimap<util::DateTime, const std::string*>;
  struct Entry {
    util::DateTime at;
    TimeIndex::iterator pos;
  };

  bool expired(util::DateTime now, util::DateTime stored) const;
  void erase_oldest();  // requires mu_

  const uint64_t cooldown_;
  const size_t max_entries_;
  const size_t max_key_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  TimeIndex by_time_;                               // guarded by mu_; points at keys of entries_
  size_t key_bytes_ = 0;                            // guarded by mu_
};

}  // namespace velko::core::detect::sigma
