/*
 * Remembers when each key was last admitted and refuses it until the cooldown has passed. Every
 * entry sits in a hash map by key and in a multimap by time, each side pointing into the other, so
 * admission, release and eviction must change both, and the byte count, under the same lock.
 */
#include "detect/sigma/cooldown_table.h"

#include <limits>

namespace velko::core::detect::sigma {

CooldownTable::CooldownTable(uint64_t cooldown_secs, size_t max_entries, size_t max_key_bytes)
    : cooldown_(cooldown_secs), max_entries_(max_entries < 1 ? 1 : max_entries), max_key_bytes_(max_key_bytes) {}

int64_t CooldownTable::age_seconds(util::DateTime now, util::DateTime stored) {
  // For 10.2 s and 8.9 s the seconds differ by 2 and the fraction is negative, so the result is 1.
  int64_t secs = now.unix_seconds() - stored.unix_seconds();
  const int64_t nanos = int64_t(now.nanos()) - int64_t(stored.nanos());
  // Truncate toward zero: a borrow of the fraction moves a positive age down
  // and a negative one up.
  if (secs > 0 && nanos < 0) --secs;
  else if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

bool CooldownTable::expired(util::DateTime now, util::DateTime stored) const {
  const int64_t age = age_seconds(now, stored);
  // Must come before the cast, which would turn a negative age into a huge one and expire the
  // entry.
  if (age < 0) return false;
  return uint64_t(age) >= cooldown_;
}

void CooldownTable::erase_oldest() {
  // Needs a non-empty table. The key is read through the index before either side is erased.
  auto it = by_time_.begin();
  auto e = entries_.find(*it->second);
  key_bytes_ -= e->first.size();
  by_time_.erase(it);
  entries_.erase(e);
}

bool CooldownTable::admit(const std::string& key, util::DateTime now) {
  std::lock_guard lock(mu_);
  if (entries_.size() > kPruneAbove) {
    // Ages grow as stored times fall, so the expired entries are exactly a
    // prefix of the time index.
    while (!by_time_.empty() && expired(now, by_time_.begin()->first)) erase_oldest();
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (!expired(now, it->second.at)) return false;
    by_time_.erase(it->second.pos);
    it->second.at = now;
    it->second.pos = by_time_.emplace(now, &it->first);
    return true;
  }
  while (!entries_.empty() && (entries_.size() >= max_entries_ || key_bytes_ + key.size() > max_key_bytes_))
    erase_oldest();
  auto [ins, ok] = entries_.emplace(key, Entry{now, {}});
  (void)ok;
  // The index needs the address of the stored key, which stays valid when the map rehashes.
  ins->second.pos = by_time_.emplace(now, &ins->first);
  key_bytes_ += key.size();
  return true;
}

void CooldownTable::release(const std::string& key, util::DateTime admitted_at) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.at != admitted_at) return;
  key_bytes_ -= it->first.size();
  by_time_.erase(it->second.pos);
  entries_.erase(it);
}

size_t CooldownTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velko::core::detect::sigma
