// Bounds on an AI assistant's reported tool call, and the pending second
// looks at attempted actions.
#pragma once

#include <atomic>
#include <cstddef>

#include "state/ai_action.h"

namespace velko::core::ipc {

// Characters (Unicode scalar values) kept of each text of a reported action.
inline constexpr size_t kAiAgentChars = 64;
inline constexpr size_t kAiToolChars = 64;
inline constexpr size_t kAiSummaryChars = 1000;
inline constexpr size_t kAiCwdChars = 1024;
inline constexpr size_t kAiSessionChars = 128;
inline constexpr size_t kAiPhaseChars = 16;

// The action with each text cut to its first characters as above; shorter
// texts and absent optionals unchanged, nothing trimmed.
state::AiAction cap_action(state::AiAction a);

// The first `n` characters of `text`; a text of n characters or fewer as is.
std::string clamp(std::string_view text, size_t n);

// Deferred checks waiting at once. Each holds a few capped texts and a
// verdict for 15 seconds; a local program reporting attempted actions in a
// loop could otherwise pile up tasks without end.
inline constexpr size_t kMaxPendingDeferredChecks = 1024;

// Counts pending deferred checks. Thread-safe.
class DeferredSlots {
 public:
  explicit DeferredSlots(size_t capacity = kMaxPendingDeferredChecks) : capacity_(capacity) {}
  // Takes a slot; false when all are taken.
  bool acquire();
  void release() { pending_.fetch_sub(1, std::memory_order_acq_rel); }
  size_t pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  size_t capacity_;
  std::atomic<size_t> pending_{0};
};

}  // namespace velko::core::ipc
