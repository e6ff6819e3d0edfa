// The code-assessment cache of event handling: executable path → (the
// platform's assessment text, when it was stored).
//
// Bounded: beyond `capacity` paths the entry used longest ago is dropped, so
// a machine that runs many distinct executables over months does not grow
// the daemon without end. Freshness is the caller's rule (it compares the
// stored time with its `now`).
//
// Thread-safety: one mutex, held only for the map operation.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/datetime.h"

namespace velko::core::agent {

// Paths kept; far above the number of distinct executables that raise
// verdicts within one refresh period.
inline constexpr size_t kSigningCacheCapacity = 4'096;
// An assessment is reused for this long.
inline constexpr int64_t kSigningCacheMaxAgeSeconds = 21'600;

struct SigningEntry {
  std::string assessment;
  util::DateTime stored_at;
};

class SigningCache {
 public:
  explicit SigningCache(size_t capacity = kSigningCacheCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry for `path`, marked as used most recently.
  std::optional<SigningEntry> get(const std::string& path);
  // Stores or replaces the entry, dropping the least recently used one when
  // the cache is full.
  void put(const std::string& path, SigningEntry entry);
  size_t size() const;

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Slot {
    SigningEntry entry;
    Order::iterator pos;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                                  // guarded by mu_
  std::unordered_map<std::string, Slot> slots_;  // guarded by mu_
};

}  // namespace velko::core::agent
