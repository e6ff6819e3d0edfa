/*
 * Tests what an agent reports about its content, when realtime protection counts as active, how a
 * content reload behaves, and which entry the signing cache drops. Two kinds of agent are used:
 * the fixture's, which has a content directory that can be changed and reloaded, and a bare one
 * put together from parts in memory.
 */
#include <gtest/gtest.h>

#include "agent/signing_cache.h"
#include "agent_fixture.h"

namespace velko::core::agent::test {
namespace {

// A fixed time, so the cache test does not depend on the clock.
const util::DateTime kNow = util::DateTime::from_unix(1'767'000'000);

// Makes an agent with an empty rule set and no content directory. The state is shared with the
// caller, so several agents can be made over one store.
std::shared_ptr<Agent> bare_agent(std::shared_ptr<state::State> st, Policy policy = Policy::make_default()) {
  auto rules = std::make_shared<const detect::sigma::RuleSet>(std::vector<detect::sigma::Rule>{}, 600);
  return Agent::make(std::move(st), std::make_shared<const Policy>(std::move(policy)), nullptr, nullptr, rules,
                     std::make_shared<core::testing::RecordingPlatform>(), Bus::make_default(), std::nullopt);
}

TEST(AgentFacade, StartupReportCountsTheLoadedContent) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  const StartupReport r = f.agent->startup_report();
  EXPECT_EQ(r.signatures, std::optional<uint64_t>(1));
  EXPECT_EQ(r.sigma_rules, 1u);
  EXPECT_GE(r.yara_rules, 1u);
  EXPECT_TRUE(r.self_test_passed()) << *r.self_test;
  EXPECT_EQ(f.agent->content_root(), std::optional<std::string>(f.content_root()));
}

TEST(AgentFacade, AgentOverLoadedPartsHasNoLayoutAndVersionZero) {
  auto st = state::State::open_in_memory();
  ASSERT_TRUE(st.ok());
  auto agent = bare_agent(st.value());
  EXPECT_EQ(agent->content()->version, 0u);
  EXPECT_EQ(agent->content_root(), std::nullopt);
  // Without a content directory there is nothing to read again, so no version comes back.
  EXPECT_EQ(agent->reload_content(), std::nullopt);
  const StartupReport r = agent->startup_report();
  // Signatures are absent here rather than zero, unlike the two rule counts below.
  EXPECT_EQ(r.signatures, std::nullopt);
  EXPECT_EQ(r.yara_rules, 0u);
  EXPECT_EQ(r.sigma_rules, 0u);
  EXPECT_FALSE(r.self_test_passed());
}

TEST(AgentFacade, RealtimeNeedsPolicyAndHostFlag) {
  auto st = state::State::open_in_memory();
  ASSERT_TRUE(st.ok());
  Policy off = Policy::make_default();
  off.realtime_protection = false;
  struct Row {
    const char* name;
    bool policy_on;
    bool es_active;
    bool expected;
  };
  // The rows cover all four combinations, and only "both on" expects protection. Each row makes a
  // new agent, so a flag set in one row cannot carry over to the next.
  for (const Row& r : {Row{"both on", true, true, true}, Row{"host off", true, false, false},
                       Row{"policy off", false, true, false}, Row{"both off", false, false, false}}) {
    SCOPED_TRACE(r.name);
    auto agent = bare_agent(st.value(), r.policy_on ? Policy::make_default() : off);
    EXPECT_TRUE(agent->realtime_active() == r.policy_on);  // es_active starts true
    agent->set_es_active(r.es_active);
    EXPECT_EQ(agent->realtime_active(), r.expected);
  }
}

TEST(AgentFacade, ReloadSwapsTheBundleWhileHoldersKeepTheOldOne) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  AgentFixture f;
  // Held across the reload to show that a new bundle is put in place and the old one is not
  // altered.
  const auto before = f.agent->content();
  ASSERT_EQ(before->rules->size(), 1u);
  // Adds a second rule file next to the one already loaded, so the reload should count two.
  std::filesystem::copy_file(
      testdata("sigma-public/rules/macos/process_creation/proc_creation_macos_csrutil_status.yml"),
      f.content_root() + "/sigma/macos/csrutil_status.yml");
  auto version = f.agent->reload_content();
  ASSERT_TRUE(version.has_value());
  // The returned version must be that of the bundle now in use.
  EXPECT_EQ(*version, f.agent->content()->version);
  EXPECT_EQ(f.agent->content()->rules->size(), 2u);
  EXPECT_EQ(before->rules->size(), 1u);  // a holder of the old bundle still has it whole
  EXPECT_NE(before.get(), f.agent->content().get());
}

TEST(SigningCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  SigningCache cache(2);
  cache.put("/a", {"accepted", kNow});
  cache.put("/b", {"rejected", kNow});
  ASSERT_TRUE(cache.get("/a").has_value());  // /a is now the most recent
  // The cache is full, so this put drops one entry. Had /a not been read just before, it would be
  // the oldest and would go instead of /b.
  cache.put("/c", {"accepted:notarized", kNow});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get("/b").has_value());
  EXPECT_EQ(cache.get("/a")->assessment, "accepted");
  EXPECT_EQ(cache.get("/c")->assessment, "accepted:notarized");
  cache.put("/a", {"rejected:revoked", kNow.plus_seconds(5)});  // replacing keeps the size
  EXPECT_EQ(cache.size(), 2u);
  // The later time shows that the whole entry was replaced, not just its text.
  EXPECT_EQ(cache.get("/a")->stored_at, kNow.plus_seconds(5));
}

}  // namespace
}  // namespace velko::core::agent::test
