// The AI assistants' tool-call hook: reads the assistant's description of a
// tool call on standard input and reports it to the daemon as one
// "agent_action" request. Fail-open: bounded waits, no output, never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/ai_action.h"
#include "util/json.h"

namespace velko::cli {

// The daemon's socket; the hook never follows --socket.
inline constexpr const char* kHookSocket = "/var/run/velko.sock";

void run_hook();

// The action described by one hook input at time `now`, or nothing when the
// input has no usable shape.
std::optional<core::state::AiAction> hook_action(std::string_view input, int64_t now);

std::string summarize_tool_call(std::string_view tool, const core::util::Json* tool_input);
std::string redact_summary(std::string_view text);
std::string mask_secret(std::string_view text);

}  // namespace velko::cli
