// The execution-argument cache of event handling: pid → the executed
// process's start time and its first kExecCacheMaxArgs arguments, so that a
// later opening by that process, which the host reports without arguments,
// can be judged with them.
//
// Bounded: at kExecCacheCapacity processes the next execution empties it.
//
// Thread-safety: every method may be called from any thread; one mutex,
// held only for the map operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/event.h"
#include "util/datetime.h"

namespace velko::core::agent {

// One cache entry: the executed process's start time and its first
// kExecCacheMaxArgs arguments.
struct ExecEntry {
  std::optional<util::DateTime> start_time;
  std::vector<std::string> args;
};

// Processes remembered by the execution-argument cache; at this size the
// next execution empties it.
inline constexpr size_t kExecCacheCapacity = 8'192;
// Arguments kept per process.
inline constexpr size_t kExecCacheMaxArgs = 64;

class ExecArgsCache {
 public:
  // Remembers the executed process `target` under its pid, replacing what
  // that pid had.
  void remember(const events::ProcessInfo& target);
  // The remembered arguments of `actor`'s pid, when they belong to it: the
  // remembered start time equals the actor's, or the actor's is unknown.
  std::optional<std::vector<std::string>> args_of(const events::ProcessInfo& actor) const;

  size_t size() const;
  std::optional<ExecEntry> entry(uint32_t pid) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, ExecEntry> entries_;  // guarded by mu_
};

}  // namespace velko::core::agent
