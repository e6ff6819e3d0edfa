/*
 * Checks the default policy and how a patch turns it into a new one. A patch sets some fields, and
 * apply either returns a changed copy or the first rule that the result breaks, with fixed
 * wording.
 */
#include "policy.h"

#include <gtest/gtest.h>

namespace velko::core {
namespace {

using events::EventKind;

TEST(Policy, DefaultsValidate) {
  auto p = Policy::make_default();
  EXPECT_TRUE(p.validate().ok());
  EXPECT_EQ(p.exclusions.size(), 8u);
  EXPECT_EQ(p.exclusions.front(), "/private/var/folders/**");
  EXPECT_EQ(p.response.quarantine_min_severity, events::Severity::High);
  EXPECT_FALSE(p.response.kill_min_severity.has_value());
  EXPECT_EQ(p.security_profile, SecurityProfile::Essential);
}

TEST(Policy, ApplyValidatesInOrder) {
  struct Row {
    const char* name;
    PolicyPatch patch;
    const char* error;  // empty: accepted
  };
  // Breaks several rules at once, both limits and the exclusion, so the row shows which one is
  // reported first.
  auto limits0 = [] {
    PolicyPatch p;
    p.limits = Limits{0, 0};
    p.exclusions = std::vector<std::string>{"**"};
    return p;
  };
  auto bytes0 = [] {
    PolicyPatch p;
    // The scan size is the first number and the event rate the second: with 0 and 10 the error
    // names max_scan_file_bytes.
    p.limits = Limits{0, 10};
    return p;
  };
  auto no_exec = [](bool rtp) {
    PolicyPatch p;
    p.realtime_protection = rtp;
    p.events = std::set<EventKind>{EventKind::FileCreate};
    return p;
  };
  // The bad entry comes second, so a check of the first exclusion alone would miss it.
  auto excl = [](std::string e) {
    PolicyPatch p;
    p.exclusions = std::vector<std::string>{"/ok/**", e};
    return p;
  };
  const Row rows[] = {
      {"events per sec first", limits0(), "invalid policy: max_events_per_sec must be > 0"},
      {"scan bytes", bytes0(), "invalid policy: max_scan_file_bytes must be > 0"},
      {"rtp without exec", no_exec(true), "invalid policy: realtime_protection requires process_exec events"},
      {"no rtp without exec", no_exec(false), ""},
      {"whole fs **", excl("**"), "invalid policy: exclusion would exclude the whole filesystem"},
      {"whole fs /", excl("/"), "invalid policy: exclusion would exclude the whole filesystem"},
      {"whole fs /**", excl("/**"), "invalid policy: exclusion would exclude the whole filesystem"},
      {"resembles /**", excl("/**/"), ""},
      {"resembles /", excl(" /"), ""},
  };
  const auto base = Policy::make_default();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = base.apply(r.patch);
    if (*r.error == 0) {
      EXPECT_TRUE(p.ok()) << p.error().text();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), r.error);
    }
  }
  EXPECT_EQ(base, Policy::make_default());  // the original is unchanged
}

// The patch's response record replaces the old one and is not merged into it: the default
// quarantine level High is gone because the patch leaves it empty.
TEST(Policy, ApplyReplacesWholeRecords) {
  PolicyPatch patch;
  patch.response = ResponsePolicy{std::nullopt, events::Severity::Critical};
  patch.security_profile = SecurityProfile::Fortress;
  auto p = Policy::make_default().apply(patch).value();
  EXPECT_FALSE(p.response.quarantine_min_severity.has_value());
  EXPECT_EQ(p.response.kill_min_severity, events::Severity::Critical);
  EXPECT_EQ(profile_lower_name(p.security_profile), "fortress");
}

}  // namespace
}  // namespace velko::core
