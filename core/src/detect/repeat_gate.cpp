/*
 * Suppresses alerts whose key was seen less than a day ago and folds the suppressed ones into
 * summary alerts. Command lines are masked first, so that launches differing only in long ids
 * share a key. Each remembered key has a slot in entries_ and one row in by_seen_ that refer to
 * each other, so a change to last_seen or to the set of keys must update both under mu_.
 */
#include "detect/repeat_gate.h"

#include <utility>

namespace velko::core::detect::repeat {

namespace {

bool is_run_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Examples: "4821" stays and "48213" becomes "#". "2024-01-15" stays, because its dashes make it a
// mixed run of only 10 characters.
void flush_run(std::string& out, std::string_view run) {
  size_t digits = 0;
  for (char c : run) digits += is_digit(c) ? 1 : 0;
  bool all_digits = digits == run.size();
  if ((all_digits && run.size() >= kMinDigitRun) || (run.size() >= kMinMixedRun && digits > 0)) {
    out += '#';
  } else {
    out += run;
  }
}

// True while less than the window has passed from `seen` to `now`.
bool recent(const util::DateTime& seen, const util::DateTime& now) {
  return now < seen.plus_seconds(kWindowSeconds);
}

}  // namespace

// Hex letters next to a number join its run: "pid=48213" gives "pid=#", but "job12345" is
// unchanged because its run is "b12345", six characters and not all digits.
std::string mask_volatile(std::string_view command_line) {
  std::string out;
  out.reserve(command_line.size());
  size_t run_start = 0;
  bool in_run = false;
  for (size_t i = 0; i < command_line.size(); ++i) {
    char c = command_line[i];
    if (is_run_char(c)) {
      if (!in_run) {
        in_run = true;
        run_start = i;
      }
      continue;
    }
    if (in_run) {
      flush_run(out, command_line.substr(run_start, i - run_start));
      in_run = false;
    }
    out += c;
  }
  // A run that reaches the end has no following character to flush it; without this, a trailing id
  // would vanish from the key.
  if (in_run) flush_run(out, command_line.substr(run_start));
  return out;
}

std::string key(std::string_view rule_id, const events::ProcessInfo& process) {
  std::string k;
  k += rule_id;
  k += kSeparator;
  k += process.path;
  k += kSeparator;
  // An empty command line leaves the key ending in the separator, which is_repeat takes as the
  // sign to match by prefix.
  k += mask_volatile(process.command_line());
  return k;
}

std::optional<events::Alert> take_pending(Entry& entry) {
  if (!entry.pending_since) return std::nullopt;
  util::DateTime from = *entry.pending_since;
  uint64_t count = entry.count;
  // Cleared so that the same repeats are not reported twice; alert_id stays, so later summaries
  // still name the same alert.
  entry.pending_since.reset();
  entry.count = 0;

  util::Json rep = util::Json::object();
  rep["of"] = entry.alert_id.to_string();
  rep["count"] = count;
  rep["from"] = from.unix_seconds();
  rep["to"] = entry.last_seen.unix_seconds();

  events::Verdict v = entry.verdict;
  v.ts = entry.last_seen;
  if (v.details.is_object()) {
    v.details["repeat"] = std::move(rep);
  } else {
    v.details = util::Json::object();
    v.details["repeat"] = std::move(rep);
  }
  return events::Alert::make(std::move(v), entry.action);
}

bool RepeatGate::is_repeat(std::string_view key, const util::DateTime& now) {
  std::lock_guard lock(mu_);
  std::string lookup(key);
  if (!key.empty() && key.back() == kSeparator && !entries_.empty() && !entries_.contains(lookup)) {
    // No command line: a repeat of the most recently seen recent alert of the
    // same rule and path, whatever its command line.
    const std::string* best = nullptr;
    const util::DateTime* best_seen = nullptr;
    for (const auto& [k, slot] : entries_) {
      const Entry& e = slot.entry;
      // The prefix includes the closing separator, so a key for /bin/ls does not match an entry
      // for /bin/lsof.
      if (k.size() < key.size() || std::string_view(k).substr(0, key.size()) != key) continue;
      if (!recent(e.last_seen, now)) continue;
      if (best_seen == nullptr || *best_seen < e.last_seen) {
        best = &k;
        best_seen = &e.last_seen;
      }
    }
    if (best != nullptr) lookup = *best;
  }
  auto it = entries_.find(lookup);
  if (it == entries_.end()) return false;
  Slot& slot = it->second;
  Entry& e = slot.entry;
  if (!recent(e.last_seen, now)) return false;
  e.count += 1;
  // Only the first pending repeat sets this, so a steady stream cannot keep postponing its
  // summary.
  if (!e.pending_since) e.pending_since = now;
  e.last_seen = now;
  // A multimap key cannot change in place, so the row is replaced. It must point at the map's own
  // key, since lookup dies on return.
  by_seen_.erase(slot.seen);
  slot.seen = by_seen_.emplace(now, &it->first);
  return true;
}

std::optional<events::Alert> RepeatGate::remember(const std::string& key, const events::Alert& alert,
                                                  const util::DateTime& now) {
  std::lock_guard lock(mu_);
  std::optional<events::Alert> summary;
  // Taking the old entry out before the capacity check means that replacing a key in a full gate
  // evicts no other key.
  if (auto node = entries_.extract(key); !node.empty()) {
    by_seen_.erase(node.mapped().seen);
    summary = take_pending(node.mapped().entry);
  }
  if (entries_.size() >= kCapacity && !by_seen_.empty()) {
    auto oldest = by_seen_.begin();
    auto victim = entries_.find(*oldest->second);
    by_seen_.erase(oldest);
    entries_.erase(victim);
  }
  Slot fresh;
  fresh.entry.verdict = alert.verdict;
  fresh.entry.last_seen = now;
  fresh.entry.alert_id = alert.id;
  fresh.entry.action = alert.action;
  auto it = entries_.emplace(key, std::move(fresh)).first;
  it->second.seen = by_seen_.emplace(now, &it->first);
  return summary;
}

std::vector<events::Alert> RepeatGate::due(const util::DateTime& now) {
  std::lock_guard lock(mu_);
  std::vector<events::Alert> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second.entry;
    bool expired = !recent(e.last_seen, now);
    // With a first repeat at second 1000, the summary is ripe from 4600. A ripe entry that has not
    // expired stays and goes on suppressing.
    bool ripe = e.pending_since && !(now < e.pending_since->plus_seconds(kSummaryDelaySeconds));
    if (expired || ripe) {
      if (auto s = take_pending(e)) out.push_back(std::move(*s));
    }
    if (expired) {
      by_seen_.erase(it->second.seen);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t RepeatGate::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velko::core::detect::repeat
