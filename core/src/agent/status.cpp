// The read models local clients show (status, first look) and the small
// accessors behind them. None of the read models fails: a source that cannot
// be read gives an empty or absent value.
#include <algorithm>
#include <cctype>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/read_models.h"
#include "velko/version.h"

namespace velko::core::agent {

namespace {

inline constexpr std::string_view kVersion = velko::kVersion;
inline constexpr uint64_t kBuild = velko::kBuild;

// Folds a failed read and a missing key into the same empty result, so the read models below need
// no error path.
std::optional<std::string> config_or_none(state::State& state, std::string_view key) {
  auto v = state.config_get(key);
  return v.ok() ? v.value() : std::nullopt;
}

std::string lower_profile_name(SecurityProfile p) {
  std::string name(profile_name(p));
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

AgentStatus Agent::status() {
  AgentStatus s;
  // One copy of the report serves all four content fields.
  const StartupReport report = startup_report();
  s.signatures = report.signatures;
  s.yara_rules = report.yara_rules;
  s.sigma_rules = report.sigma_rules;
  s.sigma_self_test_ok = report.self_test_passed();

  auto summary = state_->software_summary();
  // On failure the count and the scan time keep the defaults of AgentStatus.
  if (summary.ok()) {
    s.software_count = summary.value().count;
    s.software_scanned_at = summary.value().scanned_at;
  }
  s.realtime_protection = realtime_active();
  // A profile from cis_profile() wins over the one in the policy.
  s.security_profile = lower_profile_name(cis_profile().value_or(policy_->security_profile));
  // Tells whether alerts can be read, not whether there are any; the limit of 1 keeps the probe
  // small.
  s.recent_alerts = state_->recent_alerts(1).ok();
  // Found out by trying to open the file at the configured TCC path, which macOS guards with Full
  // Disk Access.
  s.full_disk_access = internal::can_open_for_reading(options_.tcc_db);
  s.version = std::string(kVersion);
  s.build = kBuild;
  s.content_version = content()->version;
  s.org_id = config_or_none(*state_, "org_id");
  s.device_id = config_or_none(*state_, "device_id");
  s.trainings = trainings();
  s.org_name = config_or_none(*state_, "org_name");
  // set_org_name stores an empty text when cleaning leaves nothing, for example for a name of
  // spaces only. Clients then see no name rather than a blank one.
  if (s.org_name && s.org_name->empty()) s.org_name.reset();
  // Text that is not a plain decimal number leaves the time absent: "1200" gives 1200, "12s" gives
  // nothing.
  if (auto last = config_or_none(*state_, "last_report_ok")) s.last_report_ok_at = parse_decimal_i64(*last);
  s.protections = protection_states();
  auto extensions = state_->extension_count();
  s.extension_count = extensions.ok() ? extensions.value() : 0;
  auto startup = state_->startup_count();
  s.startup_count = startup.ok() ? startup.value() : 0;
  s.needs_company = company_.needs_company();
  return s;
}

// Builds on status() for the shared fields, but scans the AI inventory of the home folders afresh
// on each call, so it costs more than a read of the store.
FirstLook Agent::first_look() {
  const AgentStatus s = status();
  const AssistantSummary assistants = summarise_assistants(inventory::scan(internal::inventory_homes(options_)));
  FirstLook f;
  f.realtime_protection = s.realtime_protection;
  f.full_disk_access = s.full_disk_access;
  f.firewall = control_on(s.protections, "firewall");
  f.filevault = control_on(s.protections, "filevault");
  f.apps_checked = s.software_count;
  // Only the presence of the key counts, not its value. It tells "checked, nothing found" from
  // "not checked yet", which an empty issue list alone cannot.
  f.app_check_done = config_or_none(*state_, "vulns_received_at").has_value();
  auto software = state_->software();
  auto findings = state_->vulnerabilities();
  f.app_issues = app_issues(software.ok() ? software.value() : std::vector<inventory::SoftwareItem>{},
                            findings.ok() ? findings.value() : std::vector<inventory::VulnFinding>{});
  f.assistants = assistants.assistants;
  f.assistants_connected = assistants.connected;
  f.external_tools = assistants.external_tools;
  return f;
}

// A missing key, a failed read and text that trainings_from_text rejects all give an empty list.
std::vector<TrainingItem> Agent::trainings() {
  auto stored = config_or_none(*state_, "trainings");
  if (!stored) return {};
  return trainings_from_text(*stored).value_or(std::vector<TrainingItem>{});
}

Status Agent::set_trainings(const std::vector<TrainingItem>& items) {
  return state_->config_set("trainings", trainings_to_text(items));
}

Status Agent::set_org_name(const std::string& name) { return state_->config_set("org_name", clean_org_name(name)); }

Result<std::vector<events::Alert>> Agent::recent_alerts(uint32_t limit) { return state_->recent_alerts(limit); }

}  // namespace velko::core::agent
