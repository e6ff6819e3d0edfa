/*
 * Turns a report that a security control is off into a posture verdict, taking title, severity,
 * confidence and technique from a fixed table searched by the control's name.
 */
#include "detect/control.h"

#include <array>
#include <string_view>

#include "util/json.h"
#include "util/text.h"

namespace velko::core::detect::control {

namespace {

struct Known {
  std::string_view name;
  std::string_view title;
  events::Severity severity;
  float confidence;
  std::string_view mitre;
};

constexpr std::array<Known, 4> kControls = {{
    {"sip", "System Integrity Protection turned off", events::Severity::Critical, 0.95f, "T1562.001"},
    {"firewall", "Firewall turned off", events::Severity::High, 0.85f, "T1562.004"},
    {"filevault", "Disk encryption (FileVault) turned off", events::Severity::High, 0.85f, "T1562.001"},
    {"gatekeeper", "Gatekeeper turned off", events::Severity::High, 0.85f, "T1553.001"},
}};

}  // namespace

std::optional<events::Verdict> evaluate(const events::ControlChanged& change, const util::DateTime& now) {
  if (change.enabled) return std::nullopt;
  for (const auto& k : kControls) {
    if (change.name != k.name) continue;
    events::Verdict v;
    v.detector = events::Detector::Posture;
    // The rule id is built from the reported name, so "sip" gives "posture.sip.regressed";
    // renaming a table entry therefore changes the id too.
    v.rule_id = "posture." + change.name + ".regressed";
    v.title = std::string(k.title);
    v.severity = k.severity;
    v.confidence = k.confidence;
    v.subject = events::ControlSubject{change.name};
    v.mitre = {std::string(k.mitre)};
    util::Json d = util::Json::object();
    // The name has matched a table entry by now, but the value is still free text, so it goes
    // through utf8_lossy before it enters the JSON.
    d["value"] = util::utf8_lossy(change.value);
    v.details = std::move(d);
    v.ts = now;
    return v;
  }
  return std::nullopt;
}

}  // namespace velko::core::detect::control
