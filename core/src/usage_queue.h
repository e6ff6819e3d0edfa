// The usage queue: the small in-memory buffer between the interface events a
// local client reports and the backend's "usage" messages.
//
// Only a fixed list of event names is accepted, every free-text part is cut
// down to a short code, acceptance is rate limited per window, and the queue
// is bounded (the oldest event goes first). Nothing is stored on disk.
//
// Thread-safety: one mutex guards the whole queue; every operation may be
// called from any thread. Time is an input (`now`, Unix seconds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "usage.h"

namespace velko::core::usage {

// Length of one rate window.
inline constexpr int64_t kRateWindowSeconds = 600;
// Events accepted per window; a client in a loop cannot flood the backend.
inline constexpr uint32_t kMaxPerWindow = 60;
// Events kept between two heartbeats (and after failed sends).
inline constexpr size_t kMaxQueued = 100;
// Largest `value` (30 days in seconds); larger values are clamped.
inline constexpr int64_t kMaxValue = 2'592'000;
// Longest code kept.
inline constexpr size_t kMaxCodeBytes = 32;
// The only outcome that is passed on.
inline constexpr std::string_view kOutcomeRefused = "refused";

// True for the accepted event names (exact, case-sensitive).
bool is_accepted_name(std::string_view name);

// `text` when it is 1 to 32 bytes of [a-z0-9._-], else the empty text.
std::string code(std::string_view text);

class UsageQueue {
 public:
  // True when the event was queued; false for an unknown name (which does
  // not count towards the rate) or when the window's allowance is spent.
  bool record(std::string_view name, std::string_view item, std::string_view outcome, std::string_view reason,
              int64_t value, int64_t now);
  // Every queued event, oldest first; the queue is left empty. The rate
  // window is not touched.
  std::vector<UsageWire> take();
  // Puts events returned by `take` back in front of what was queued since,
  // in their order; when space runs out the oldest returned ones are dropped.
  void put_back(std::vector<UsageWire> items);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<UsageWire> items_;  // guarded by mu_
  int64_t window_start_ = 0;     // guarded by mu_
  uint32_t window_count_ = 0;    // guarded by mu_
};

}  // namespace velko::core::usage
