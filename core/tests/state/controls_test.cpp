// Settings and control states.
#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;

// Checks the key and value settings and the recorded state of controls. Observing a control keeps
// one current row for it and adds a history row only when the value changes. The current row
// separates the time of the last change from the time of the last check. Listing gives the
// readable current rows in byte order, and pruning removes current rows by prefix but leaves
// history alone. The control tests share a fixture that opens a fresh store for each of them.
TEST(Config, GetSetDelete) {
  auto s = memory_state();
  EXPECT_EQ(*s->config_get("org_id"), std::nullopt);
  ASSERT_TRUE(s->config_set("org_id", "a").ok());
  // Setting a key again replaces its value, so the table holds one row and not two.
  ASSERT_TRUE(s->config_set("org_id", "b").ok());
  EXPECT_EQ(*s->config_get("org_id"), std::optional<std::string>("b"));
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM agent_config"), 1);
  // An empty value is a stored value and reads back as such, unlike a missing key, which gives no
  // value.
  ASSERT_TRUE(s->config_set("org_name", "").ok());
  EXPECT_EQ(*s->config_get("org_name"), std::optional<std::string>(""));
  ASSERT_TRUE(s->config_delete("org_id").ok());
  ASSERT_TRUE(s->config_delete("org_id").ok());  // absent: still fine
  EXPECT_EQ(*s->config_get("org_id"), std::nullopt);
  // Keys and values are data, never SQL.
  const std::string odd = "k'); DROP TABLE agent_config; --";
  ASSERT_TRUE(s->config_set(odd, odd).ok());
  EXPECT_EQ(*s->config_get(odd), std::optional<std::string>(odd));
}

class ControlsTest : public ::testing::Test {
 protected:
  std::shared_ptr<State> s = memory_state();
  int64_t history(const std::string& control) {
    return query(*s, "SELECT COUNT(*) FROM control_history WHERE control = '" + control + "'");
  }
  ControlState only(const std::string& control) {
    auto all = s->controls();
    EXPECT_TRUE(all.ok());
    for (auto& c : *all)
      if (c.control == control) return c;
    // A missing control is reported here, and the empty state returned lets the caller's own
    // checks run on and fail too.
    ADD_FAILURE() << "no control " << control;
    return {};
  }
};

TEST_F(ControlsTest, ObserveRecordsChangesAndHistory) {
  // The 5 nanoseconds in t1 make the comparisons below fail if the stored time loses its fraction.
  const auto t1 = at(1000, 5), t2 = at(2000), t3 = at(3000);
  // The result says whether the value changed, and the first observation of a control counts as a
  // change.
  EXPECT_TRUE(*s->observe_control("protection.firewall", "on", true, t1));
  auto c = only("protection.firewall");
  EXPECT_EQ(c.value, "on");
  EXPECT_TRUE(c.compliant);
  EXPECT_EQ(c.since, t1);
  EXPECT_EQ(c.checked, t1);
  EXPECT_EQ(history("protection.firewall"), 1);

  // Same value, compliant flag flipped: no change of since, no history.
  EXPECT_FALSE(*s->observe_control("protection.firewall", "on", false, t2));
  c = only("protection.firewall");
  EXPECT_FALSE(c.compliant);
  EXPECT_EQ(c.since, t1);
  EXPECT_EQ(c.checked, t2);
  EXPECT_EQ(history("protection.firewall"), 1);

  // A value differing only in case is a change.
  EXPECT_TRUE(*s->observe_control("protection.firewall", "ON", true, t3));
  c = only("protection.firewall");
  EXPECT_EQ(c.value, "ON");
  EXPECT_EQ(c.since, t3);
  EXPECT_EQ(c.checked, t3);
  EXPECT_EQ(history("protection.firewall"), 2);
  EXPECT_EQ(query_text(*s, "SELECT ts FROM control_history ORDER BY id DESC LIMIT 1"),
            util::to_stored_text(t3));
}

TEST_F(ControlsTest, FailedHistoryInsertLeavesTheStateRowUnchanged) {
  ASSERT_TRUE(*s->observe_control("host.isolated", "off", true, at(1)));
  // With history refused, a change of value cannot be completed. The old value and its since time
  // must both survive, because the two writes belong to one transaction.
  exec(*s, "CREATE TRIGGER no_history BEFORE INSERT ON control_history BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto r = s->observe_control("host.isolated", "on", false, at(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  auto c = only("host.isolated");
  EXPECT_EQ(c.value, "off");
  EXPECT_EQ(c.since, at(1));
  // A new control is not left half-written either.
  EXPECT_FALSE(s->observe_control("ai.agents", "2", true, at(3)).ok());
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM control_state WHERE control = 'ai.agents'"), 0);
}

TEST_F(ControlsTest, ListInByteOrderSkippingUnreadableRows) {
  // The names go in unsorted. "Zeta" is listed first because capital letters come before small
  // ones in byte order.
  for (const char* name : {"protection.filevault", "host.isolated", "cis.profile", "ai.agents", "Zeta"}) {
    ASSERT_TRUE(*s->observe_control(name, "v", true, at(1)));
  }
  exec(*s, "UPDATE control_state SET since = 'garbage' WHERE control = 'host.isolated'");
  auto all = s->controls();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.control);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "ai.agents", "cis.profile", "protection.filevault"}));
}

TEST_F(ControlsTest, PruneRemovesUnkeptControlsOfThePrefix) {
  for (const char* name : {"cis.rule_a", "cis.rule_b", "cis.profile", "host.isolated", "CIS.upper"}) {
    ASSERT_TRUE(*s->observe_control(name, "v", true, at(1)));
  }
  struct Row {
    const char* name;
    std::string prefix;
    std::vector<std::string> keep;
    uint64_t removed;
    std::vector<std::string> left;
  } rows[] = {
      // LIKE ignores ASCII case, so "CIS.upper" matches too.
      {"keep rule a and the profile", "cis.", {"cis.rule_a", "cis.profile"}, 2,
       {"cis.profile", "cis.rule_a", "host.isolated"}},
      {"keep list compares exactly", "cis.", {"CIS.RULE_A"}, 2, {"host.isolated"}},
      {"no match", "zzz.", {}, 0, {"host.isolated"}},
  };
  // The cases run on one store. The first removes cis.rule_b and CIS.upper. The second finds
  // cis.rule_a and cis.profile left and removes both, as "CIS.RULE_A" in the keep list does not
  // equal the stored name.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto n = s->prune_controls(r.prefix, r.keep);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, r.removed);
    auto all = s->controls();
    ASSERT_TRUE(all.ok());
    std::vector<std::string> names;
    for (const auto& c : *all) names.push_back(c.control);
    EXPECT_EQ(names, r.left);
  }
  EXPECT_EQ(history("cis.rule_b"), 1);  // history stays
}

}  // namespace
}  // namespace velko::core::state
