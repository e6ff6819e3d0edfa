#include "ipc/ai_intake.h"

#include "util/text.h"

namespace velko::core::ipc {

std::string clamp(std::string_view text, size_t n) { return std::string(util::take_chars(text, n)); }

state::AiAction cap_action(state::AiAction a) {
  a.agent = clamp(a.agent, kAiAgentChars);
  a.tool = clamp(a.tool, kAiToolChars);
  a.summary = clamp(a.summary, kAiSummaryChars);
  if (a.cwd) a.cwd = clamp(*a.cwd, kAiCwdChars);
  if (a.session) a.session = clamp(*a.session, kAiSessionChars);
  a.phase = clamp(a.phase, kAiPhaseChars);
  return a;
}

bool DeferredSlots::acquire() {
  size_t n = pending_.load(std::memory_order_acquire);
  do {
    if (n >= capacity_) return false;
  } while (!pending_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

}  // namespace velko::core::ipc
