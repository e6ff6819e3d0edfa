/*
 * Replaces a control's stored state with each new report and derives a regression from the flag
 * that was stored before.
 */
#include "agent/control_tracker.h"

#include <algorithm>

namespace velko::core::agent {

bool ControlTracker::regressed(const events::ControlChanged& report) {
  ProtectionState next{report.name, report.value, report.enabled, report.ts.unix_seconds()};
  // Stays false for an unknown name, so a first report of a disabled control returns false.
  // Reports of enabled, disabled, disabled return false, true, false.
  bool was_compliant = false;
  {
    std::lock_guard lock(mu_);
    auto it = latest_.find(report.name);
    if (it != latest_.end()) {
      // Must be read before the next line overwrites the old state.
      was_compliant = it->second.compliant;
      it->second = std::move(next);
    } else {
      latest_.emplace(report.name, std::move(next));
    }
  }
  return was_compliant && !report.enabled;
}

std::optional<ProtectionState> ControlTracker::latest(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(name);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

std::vector<ProtectionState> ControlTracker::states() const {
  std::vector<ProtectionState> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(latest_.size());
    for (const auto& [name, s] : latest_) out.push_back(s);
  }
  // The map has no order; sorting the copy needs no lock.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.control < b.control; });
  return out;
}

}  // namespace velko::core::agent
