/*
 * Builds, changes and checks the protection policy, and turns security profiles into text and
 * back. A change is made on a copy: the patched fields go in, the whole result is validated, and
 * only then is it returned, so a refused change leaves the caller's policy as it was.
 */
#include "policy.h"

namespace velko::core {

std::string_view profile_name(SecurityProfile p) {
  switch (p) {
    case SecurityProfile::Essential: return "Essential";
    case SecurityProfile::Balanced: return "Balanced";
    case SecurityProfile::Fortress: return "Fortress";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Essential";
}

std::string_view profile_lower_name(SecurityProfile p) {
  switch (p) {
    case SecurityProfile::Essential: return "essential";
    case SecurityProfile::Balanced: return "balanced";
    case SecurityProfile::Fortress: return "fortress";
  }
  return "essential";
}

// Matching is exact: "Balanced" with a capital gives nothing.
std::optional<SecurityProfile> parse_profile(std::string_view s) {
  if (s == "essential") return SecurityProfile::Essential;
  if (s == "balanced") return SecurityProfile::Balanced;
  if (s == "fortress") return SecurityProfile::Fortress;
  return std::nullopt;
}

Policy Policy::make_default() {
  Policy p;
  p.exclusions = {"/private/var/folders/**", "/private/tmp/**",   "/System/Library/Caches/**",
                  "/Library/Caches/**",      "**/.DS_Store",      "**/.git/objects/**",
                  "**/*.photoslibrary/**",   "/Volumes/**"};
  // ProcessExec has to be here, because realtime_protection starts as true and validate() refuses
  // that pair without it.
  p.events = {events::EventKind::ProcessExec, events::EventKind::FileCreate};
  return p;
}

Result<Policy> Policy::apply(const PolicyPatch& patch) const {
  Policy p = *this;
  if (patch.events) p.events = *patch.events;
  if (patch.limits) p.limits = *patch.limits;
  if (patch.exclusions) p.exclusions = *patch.exclusions;
  if (patch.realtime_protection) p.realtime_protection = *patch.realtime_protection;
  if (patch.response) p.response = *patch.response;
  if (patch.security_profile) p.security_profile = *patch.security_profile;
  // Checked after all fields are in, so one patch may drop ProcessExec and switch
  // realtime_protection off together.
  VELKO_TRY(p.validate());
  return p;
}

Status Policy::validate() const {
  if (limits.max_events_per_sec == 0) return Error::policy("max_events_per_sec must be > 0");
  if (limits.max_scan_file_bytes == 0) return Error::policy("max_scan_file_bytes must be > 0");
  if (realtime_protection && !events.count(events::EventKind::ProcessExec))
    return Error::policy("realtime_protection requires process_exec events");
  for (const auto& e : exclusions)
    if (e == "/" || e == "/**" || e == "**") return Error::policy("exclusion would exclude the whole filesystem");
  return {};
}

}  // namespace velko::core
