/*
 * Keeps accepted usage events in a bounded queue until they are taken for sending. record filters
 * and rate-limits new events and appends them at the back, take empties the queue, and put_back
 * returns a batch to the front. The queue and the rate window are shared state, touched only under
 * mu_.
 */
#include "usage_queue.h"

#include <algorithm>
#include <array>

namespace velko::core::usage {

namespace {

constexpr std::array<std::string_view, 8> kAcceptedNames = {
    "window.shown",         "window.screen",       "window.closed",        "window.settings_opened",
    "window.chat_opened",   "window.connect_sheet", "window.notifications", "mac.scan_started",
};

bool is_code_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool is_accepted_name(std::string_view name) {
  return std::find(kAcceptedNames.begin(), kAcceptedNames.end(), name) != kAcceptedNames.end();
}

std::string code(std::string_view text) {
  // Unfit text is dropped whole, not trimmed: "mac.1" stays, "Mac.1" becomes empty because of its
  // capital.
  if (text.empty() || text.size() > kMaxCodeBytes) return {};
  for (unsigned char c : text) {
    if (!is_code_byte(c)) return {};
  }
  return std::string(text);
}

bool UsageQueue::record(std::string_view name, std::string_view item, std::string_view outcome,
                        std::string_view reason, int64_t value, int64_t now) {
  if (!is_accepted_name(name)) return false;
  // An unfit item or reason is blanked, yet the event still counts; a negative value becomes 0.
  UsageWire event{std::string(name), code(item), outcome == kOutcomeRefused ? std::string(kOutcomeRefused) : "",
                  code(reason), std::clamp<int64_t>(value, 0, kMaxValue)};
  std::lock_guard lock(mu_);
  // Signed and overflow-free: a clock that went back stays in the window.
  const bool in_window = now >= window_start_ ? (static_cast<uint64_t>(now) - static_cast<uint64_t>(window_start_) <
                                                 static_cast<uint64_t>(kRateWindowSeconds))
                                              : true;
  if (in_window) {
    if (window_count_ >= kMaxPerWindow) return false;
  } else {
    window_start_ = now;
    window_count_ = 0;
  }
  ++window_count_;
  // A full queue gives up its oldest event for the new one.
  if (items_.size() >= kMaxQueued) items_.pop_front();
  items_.push_back(std::move(event));
  return true;
}

std::vector<UsageWire> UsageQueue::take() {
  std::lock_guard lock(mu_);
  std::vector<UsageWire> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

void UsageQueue::put_back(std::vector<UsageWire> items) {
  std::lock_guard lock(mu_);
  // Walking backwards keeps the order: putting back [a, b] before [c] gives a, b, c, and with room
  // for one only b returns.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (items_.size() >= kMaxQueued) break;  // this one and all older ones are dropped
    items_.push_front(std::move(*it));
  }
}

size_t UsageQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace velko::core::usage
