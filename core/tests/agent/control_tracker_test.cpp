/*
 * Sends one tracker a fixed run of on and off reports for three controls and checks, after each
 * report, both the regression answer and the latest stored state. The same tracker lives through
 * the whole table, so a row's expected answer depends on the rows above it. The end covers a
 * control without a report and the order of the full listing.
 */
#include "agent/control_tracker.h"

#include <gtest/gtest.h>

namespace velko::core::agent {
namespace {

events::ControlChanged report(const char* name, bool on, int64_t at) {
  return events::ControlChanged{name, on ? "on" : "off", on, util::DateTime::from_unix(at)};
}

// Each control is judged against its own last report, whatever was reported
// of the others in between.
TEST(ControlTracker, EachControlRegressesOnlyAgainstItsOwnLastReport) {
  struct Step {
    const char* trace;
    const char* name;
    bool on;
    bool regressed;
  };
  const Step steps[] = {
      {"firewall first on", "firewall", true, false},
      {"filevault first off, after a compliant firewall", "filevault", false, false},
      {"sip first on", "sip", true, false},
      {"firewall off after another control's off", "firewall", false, true},
      {"filevault on", "filevault", true, false},
      {"firewall stays off after another control's on", "firewall", false, false},
      {"sip off after other reports", "sip", false, true},
  };
  ControlTracker tracker;
  // `at` is raised before each report, so the seven reports carry 1'767'000'001 to 1'767'000'007,
  // and comparing `at` in latest() shows that the newest report replaced the older one.
  int64_t at = 1'767'000'000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.trace);
    EXPECT_EQ(tracker.regressed(report(s.name, s.on, ++at)), s.regressed);
    EXPECT_EQ(tracker.latest(s.name), (ProtectionState{s.name, s.on ? "on" : "off", s.on, at}));
  }
  EXPECT_FALSE(tracker.latest("gatekeeper").has_value());
  const auto states = tracker.states();
  // Seven reports of three names leave three states, sorted by name: firewall was reported first
  // but comes second.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].control, "filevault");
  EXPECT_EQ(states[1].control, "firewall");
  EXPECT_EQ(states[2].control, "sip");
}

}  // namespace
}  // namespace velko::core::agent
