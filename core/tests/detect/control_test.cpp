/*
 * Checks that a security control being switched off becomes a posture verdict. The table feeds one
 * ControlChanged event per row to evaluate: the four known controls give a verdict when off, while
 * an unknown name, a name in different case or the firewall being on gives none.
 */
#include "detect/control.h"

#include <gtest/gtest.h>

namespace velko::core::detect::control {
namespace {

using events::Severity;

TEST(ControlRegression, Table) {
  const util::DateTime now = util::DateTime::from_unix(1'700'000'000);
  struct Row {
    const char* name;
    bool enabled;
    std::optional<std::string> rule;
    // This and the defaults below stand in rows that expect no verdict, where the loop moves on
    // before comparing them.
    Severity severity = Severity::Info;
    float confidence = 0;
    const char* mitre = "";
  };
  const Row rows[] = {
      {"firewall", false, "posture.firewall.regressed", Severity::High, 0.85f, "T1562.004"},
      {"firewall", true, std::nullopt},
      {"sip", false, "posture.sip.regressed", Severity::Critical, 0.95f, "T1562.001"},
      {"filevault", false, "posture.filevault.regressed", Severity::High, 0.85f, "T1562.001"},
      {"gatekeeper", false, "posture.gatekeeper.regressed", Severity::High, 0.85f, "T1553.001"},
      {"Firewall", false, std::nullopt},
      {"bluetooth", false, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.enabled ? " on" : " off"));
    // The same value text goes into each row, even the one where the firewall is on. The enabled
    // flag alone decides, and the text is only copied into the details.
    auto v = evaluate(events::ControlChanged{r.name, "off (reported)", r.enabled, now}, now);
    ASSERT_EQ(v.has_value(), r.rule.has_value());
    if (!v) continue;
    EXPECT_EQ(v->detector, events::Detector::Posture);
    EXPECT_EQ(v->rule_id, *r.rule);
    EXPECT_EQ(v->severity, r.severity);
    EXPECT_FLOAT_EQ(v->confidence, r.confidence);
    EXPECT_EQ(v->mitre, std::vector<std::string>{r.mitre});
    EXPECT_EQ(v->subject, events::Subject(events::ControlSubject{r.name}));
    EXPECT_EQ(util::to_json_text(v->details), R"x({"value":"off (reported)"})x");
    EXPECT_EQ(v->ts, now);
  }
  auto fw = evaluate(events::ControlChanged{"filevault", "off", false, now}, now);
  EXPECT_EQ(fw->title, "Disk encryption (FileVault) turned off");
}

}  // namespace
}  // namespace velko::core::detect::control
