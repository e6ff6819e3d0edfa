/*
 * Keeps the entries in a hash map and their paths in a list ordered by use; each map slot holds an
 * iterator to its list node, which splice moves to the front without invalidating it.
 */
#include "agent/signing_cache.h"

namespace velko::core::agent {

std::optional<SigningEntry> SigningCache::get(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.entry;
}

void SigningCache::put(const std::string& path, SigningEntry entry) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  if (it != slots_.end()) {
    it->second.entry = std::move(entry);
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  if (slots_.size() >= capacity_) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    slots_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(path);
  slots_.emplace(path, Slot{std::move(entry), order_.begin()});
}

size_t SigningCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace velko::core::agent
