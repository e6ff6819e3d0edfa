// One tool call an AI coding assistant reported, as the `ai_actions` table
// keeps it and as the control socket carries it.
//
// JSON form: {"ts","agent","tool","summary","cwd","session","phase"} in this
// order, `cwd` and `session` written as null when absent. The reader needs
// ts, agent, tool and summary; cwd and session may be absent or null; an
// absent phase reads as "completed"; other keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace velko::core::state {

inline constexpr std::string_view kPhaseAttempted = "attempted";
inline constexpr std::string_view kPhaseCompleted = "completed";

// The phase of an action whose report names none: "completed".
std::string default_phase();

struct AiAction {
  int64_t ts = 0;  // Unix seconds
  std::string agent;
  std::string tool;
  std::string summary;
  std::optional<std::string> cwd;
  std::optional<std::string> session;
  std::string phase = default_phase();  // "attempted" or "completed"

  bool operator==(const AiAction&) const = default;
};

void write_record(util::JsonWriter& w, const AiAction& a);
// The keys of the JSON form, in the order `write_record` writes them (the
// reading of a record given positionally, as an array, takes them from here).
const std::vector<std::string_view>& ai_action_keys();
std::string ai_action_to_json(const AiAction& a);
Result<AiAction> ai_action_from_value(const util::Json& v);
// Strict: one JSON value, repeated keys refused.
Result<AiAction> ai_action_from_json(std::string_view text);

}  // namespace velko::core::state
