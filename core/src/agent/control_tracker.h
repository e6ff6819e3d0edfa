// The latest state the host reported of each security control, by name, and
// the one question event handling asks of it: did this report regress the
// control, that is, turn one that was compliant to not enabled. A control
// reported for the first time never regressed.
//
// Thread-safety: every method may be called from any thread; one mutex,
// held only for the map operation (never across a detector or store call).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/event.h"
#include "status_records.h"

namespace velko::core::agent {

class ControlTracker {
 public:
  // Records `report` as its control's latest state (observed at the
  // report's own time); true when it regressed the control.
  bool regressed(const events::ControlChanged& report);
  // The latest state of the control `name`, if it was ever reported.
  std::optional<ProtectionState> latest(const std::string& name) const;
  // The latest state of every reported control, by control name.
  std::vector<ProtectionState> states() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ProtectionState> latest_;  // guarded by mu_
};

}  // namespace velko::core::agent
