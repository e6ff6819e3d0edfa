// Pure functions of the agent's read models and of the values the backend
// pushes: the vulnerable-application list of the first look, the cleaning of
// the organisation name, the stored form of the training list and the
// decimal reading of stored times. No state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/ai_records.h"
#include "inventory/records.h"
#include "status_records.h"

namespace velko::core::agent {

// One issue per bundle identifier that has a finding worth showing: known
// exploited ("exploited"), severity "critical" in any ASCII case
// ("critical"), or else a fix version with more than white space
// ("outdated"). Several findings of one bundle keep the most severe level
// and the first fix version found (whatever the order of the findings). The
// name is that of the first application with the bundle identifier, else the
// identifier. Ordered by level, then by lower-cased name, then by bundle
// identifier.
std::vector<AppIssue> app_issues(const std::vector<inventory::SoftwareItem>& software,
                                 const std::vector<inventory::VulnFinding>& findings);

// Characters of an organisation name kept, at most.
inline constexpr size_t kMaxOrgNameChars = 120;

// The name without control, format and invisible characters, cut after
// kMaxOrgNameChars kept characters, white space trimmed from both ends.
// Invalid UTF-8 is read as U+FFFD.
std::string clean_org_name(std::string_view name);

// The stored training list: a JSON array of objects each with the texts
// "id", "title", "url" and the integer "due_at" (other keys ignored).
// Nothing when the text is not exactly such an array.
std::optional<std::vector<TrainingItem>> trainings_from_text(std::string_view text);
// The compact stored form; "[]" for an empty list.
std::string trainings_to_text(const std::vector<TrainingItem>& items);

// An optional sign followed by decimal digits that fit a signed 64-bit
// integer; nothing for anything else (also an empty text).
std::optional<int64_t> parse_decimal_i64(std::string_view text);

// What the first look shows of one AI inventory.
struct AssistantSummary {
  std::vector<std::string> assistants;  // distinct agent names, first appearance order
  std::vector<std::string> connected;   // distinct agents of the product's own servers
  uint64_t external_tools = 0;          // servers that are not the product's own
};
AssistantSummary summarise_assistants(const inventory::AiInventory& inv);

// The first look's view of a control: the first entry named exactly
// `control` gives whether its value is exactly "on"; nothing without one.
std::optional<bool> control_on(const std::vector<ProtectionState>& protections, std::string_view control);

// The value of the "protection.rules" control.
std::string rules_control_value(size_t sigma_rules, bool self_test_ok);
// Fewest loaded Sigma rules for the rules control to be compliant.
inline constexpr size_t kMinSigmaRules = 50;

// The values of the "ai.agents" and "ai.mcp_external" controls.
std::string ai_agents_control_value(const inventory::AiInventory& inv);
std::string mcp_external_control_value(const inventory::AiInventory& inv);

}  // namespace velko::core::agent
