// The protection policy: one immutable record of the knobs of real-time
// protection. A change is made by applying a patch, which yields a validated
// copy. Shared read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "events/event.h"
#include "events/verdict.h"

namespace velko::core {

enum class SecurityProfile { Essential = 0, Balanced = 1, Fortress = 2 };

// "Essential", "Balanced", "Fortress".
std::string_view profile_name(SecurityProfile p);
// "essential", "balanced", "fortress".
std::string_view profile_lower_name(SecurityProfile p);
// Reads the lower-case name.
std::optional<SecurityProfile> parse_profile(std::string_view lower_name);

struct Limits {
  uint64_t max_scan_file_bytes = 104857600;
  uint32_t max_events_per_sec = 1000;
  bool operator==(const Limits&) const = default;
};

struct ResponsePolicy {
  std::optional<events::Severity> quarantine_min_severity = events::Severity::High;
  std::optional<events::Severity> kill_min_severity;
  bool operator==(const ResponsePolicy&) const = default;
};

struct PolicyPatch {
  std::optional<std::set<events::EventKind>> events;
  std::optional<Limits> limits;
  std::optional<std::vector<std::string>> exclusions;
  std::optional<bool> realtime_protection;
  std::optional<ResponsePolicy> response;
  std::optional<SecurityProfile> security_profile;
};

struct Policy {
  std::vector<std::string> exclusions;
  std::set<events::EventKind> events;
  Limits limits;
  bool realtime_protection = true;
  ResponsePolicy response;
  SecurityProfile security_profile = SecurityProfile::Essential;

  // The built-in defaults (the eight exclusion globs, exec and create events).
  static Policy make_default();
  // A validated copy with every field the patch carries replaced whole.
  Result<Policy> apply(const PolicyPatch& patch) const;
  // The first failed rule as a Policy error.
  Status validate() const;

  bool operator==(const Policy&) const = default;
};

}  // namespace velko::core
