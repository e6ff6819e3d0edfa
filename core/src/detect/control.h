// The security-control regression detector: a posture verdict for a known
// security control ("sip", "firewall", "filevault", "gatekeeper") reported
// as switched off. Event handling calls it only when a control it saw before
// went from enabled to disabled.
//
// Pure function; safe on any thread.
#pragma once

#include <optional>

#include "events/event.h"
#include "events/verdict.h"
#include "util/datetime.h"

namespace velko::core::detect::control {

// Nothing for an enabled control or an unknown name (compared exactly).
std::optional<events::Verdict> evaluate(const events::ControlChanged& change, const util::DateTime& now);

}  // namespace velko::core::detect::control
