// The read models the daemon answers "status" and "first_look" with, and
// their JSON forms (keys in declaration order, absent optionals as null).
// Readers accept keys in any order, ignore unknown keys, refuse a known key
// given twice and a value of the wrong kind; fields that may be absent read
// as their defaults. Records given as arrays are read positionally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace velko::core {

struct TrainingItem {
  std::string id;
  std::string title;
  std::string url;
  int64_t due_at = 0;
  bool operator==(const TrainingItem&) const = default;
};

// One host-reported control as last observed.
struct ProtectionState {
  std::string control;
  std::string value;
  bool compliant = false;
  int64_t observed_at = 0;  // Unix seconds
  bool operator==(const ProtectionState&) const = default;
};

struct AppIssue {
  std::string name;
  std::string bundle_id;
  std::string level;  // "exploited", "critical" or "outdated"
  std::optional<std::string> fixed_in;
  bool operator==(const AppIssue&) const = default;
};

struct AgentStatus {
  bool realtime_protection = false;
  std::string security_profile;
  std::optional<uint64_t> signatures;
  uint64_t yara_rules = 0;
  uint64_t sigma_rules = 0;
  bool sigma_self_test_ok = false;
  bool recent_alerts = false;
  std::optional<bool> full_disk_access;
  std::string version;
  uint64_t build = 0;
  uint64_t content_version = 0;
  std::optional<std::string> org_id;
  std::optional<std::string> device_id;
  std::optional<int64_t> last_report_ok_at;
  std::vector<TrainingItem> trainings;
  std::optional<std::string> org_name;
  std::vector<ProtectionState> protections;
  uint64_t software_count = 0;
  std::optional<int64_t> software_scanned_at;
  uint64_t extension_count = 0;
  uint64_t startup_count = 0;
  bool needs_company = false;
  bool operator==(const AgentStatus&) const = default;
};

struct FirstLook {
  bool realtime_protection = false;
  std::optional<bool> full_disk_access;
  std::optional<bool> firewall;
  std::optional<bool> filevault;
  uint64_t apps_checked = 0;
  bool app_check_done = false;
  std::vector<AppIssue> app_issues;
  std::vector<std::string> assistants;
  std::vector<std::string> assistants_connected;
  uint64_t external_tools = 0;
  bool operator==(const FirstLook&) const = default;
};

void write_record(util::JsonWriter& w, const TrainingItem& v);
void write_record(util::JsonWriter& w, const ProtectionState& v);
void write_record(util::JsonWriter& w, const AppIssue& v);
void write_record(util::JsonWriter& w, const AgentStatus& v);
void write_record(util::JsonWriter& w, const FirstLook& v);

Result<TrainingItem> training_item_from_value(const util::Json& v);
Result<ProtectionState> protection_state_from_value(const util::Json& v);
Result<AppIssue> app_issue_from_value(const util::Json& v);
Result<AgentStatus> agent_status_from_value(const util::Json& v);
Result<FirstLook> first_look_from_value(const util::Json& v);

}  // namespace velko::core
