/*
 * Keeps a bounded argument list per pid and returns it only when the actor's start time does not
 * contradict the entry.
 */
#include "agent/exec_args_cache.h"

#include <algorithm>

namespace velko::core::agent {

void ExecArgsCache::remember(const events::ProcessInfo& target) {
  const size_t n = std::min(target.args.size(), kExecCacheMaxArgs);
  ExecEntry entry{target.start_time, std::vector<std::string>(target.args.begin(), target.args.begin() + n)};
  std::lock_guard lock(mu_);
  // A full cache is emptied whole, even when this pid already has an entry, so the size never
  // exceeds the capacity.
  if (entries_.size() >= kExecCacheCapacity) entries_.clear();
  entries_.insert_or_assign(target.pid, std::move(entry));
}

std::optional<std::vector<std::string>> ExecArgsCache::args_of(const events::ProcessInfo& actor) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(actor.pid);
  if (it == entries_.end()) return std::nullopt;
  const auto& cached = it->second.start_time;
  const auto& actual = actor.start_time;
  // Guards against a reused pid: an actor started at 200 gets nothing from an entry of 100 or one
  // without a time. An actor without a start time is matched by pid alone.
  if (actual && !(cached && *cached == *actual)) return std::nullopt;
  return it->second.args;
}

size_t ExecArgsCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<ExecEntry> ExecArgsCache::entry(uint32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velko::core::agent
