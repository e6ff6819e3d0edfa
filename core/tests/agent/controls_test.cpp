/*
 * Checks what an agent records about its host: protection controls, assistant inventory, CIS
 * posture, isolation, quarantine and stored inventories. The usual path is to prepare the store or
 * the fixture's folder, call one agent method and read the recorded controls back. Scripts and
 * commands are judged by the runs and requests their recorders kept. Failures are provoked by
 * dropping a table or by a runner handler that exits with 1.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "posture/cis_engine.h"
#include "services_fixture.h"

namespace velko::core::agent::test {
namespace {

namespace fs = std::filesystem;

// A rule set of `n` rules: the public csrutil rule (so the self-test passes)
// and fillers; with `break_self_test` a filler matches "ls", so it fails.
std::shared_ptr<const detect::sigma::RuleSet> rules_of(const TempDir& dir, size_t n, bool break_self_test = false) {
  // The folder is named after `n`, so two sets built in one TempDir need different counts:
  // copy_file without an overwrite option throws when 000.yml is already there.
  const fs::path folder = dir.path() / fmt::format("rules-{}", n);
  fs::create_directories(folder);
  fs::copy_file(testdata(kCsrutilRule), folder / "000.yml");
  for (size_t i = 1; i < n; ++i) {
    // Filler 1 is the one that can be turned against the self-test, so `break_self_test` has an
    // effect only from n = 2 on.
    const std::string image = (break_self_test && i == 1) ? "/ls" : fmt::format("/filler-{}", i);
    // The index is padded to twelve digits to keep each id distinct and in UUID form: i = 7 ends
    // in 000000000007. The stream is a temporary, so the file is flushed and closed at the end of
    // the statement, before load_dir reads the folder.
    std::ofstream(folder / fmt::format("{:03}.yml", i))
        << fmt::format("title: Filler {}\nid: 00000000-0000-4000-8000-{:012}\nlogsource:\n  product: macos\n"
                       "  category: process_creation\ndetection:\n  selection:\n    Image|endswith: '{}'\n"
                       "  condition: selection\nlevel: low\n",
                       i, i, image);
  }
  auto loaded = detect::sigma::RuleSet::load_dir(folder, 600);
  // The message is evaluated only when the check fails, which is when the list has a front() to
  // read.
  EXPECT_TRUE(loaded.failures.empty()) << loaded.failures.front().error;
  return std::make_shared<const detect::sigma::RuleSet>(std::move(loaded.rules));
}

TEST(ProtectionControls, RulesThresholdAndSelfTest) {
  VELKO_REQUIRE_TESTDATA("sigma-public");
  TempDir dir;
  struct Row {
    size_t rules;
    bool break_self_test;
    std::string value;
    bool compliant;
  };
  // 49 and 50 enclose the lowest compliant rule count. The last row has ten times that number and
  // still is not compliant, since a failed self-test outweighs any count.
  const std::vector<Row> rows = {{49, false, "49 sigma rules, self-test ok", false},
                                 {50, false, "50 sigma rules, self-test ok", true},
                                 {500, true, "500 sigma rules, self-test FAILED", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // A new fixture per row gives each rule set its own store, so a control recorded for the row
    // before cannot satisfy the check.
    ServicesFixture f(rules_of(dir, row.rules, row.break_self_test));
    f.agent->record_protection_controls();
    auto c = f.control("protection.rules");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->value, row.value);
    EXPECT_EQ(c->compliant, row.compliant);
  }
}

TEST(ProtectionControls, HostControlsAndReportedOnes) {
  ServicesFixture f;
  ASSERT_TRUE(f.state->config_set("isolation", "normal").ok());
  f.agent->set_es_active(false);
  f.agent->record_protection_controls();
  // The whole list is compared, so an additional control would fail here too. Without a rule set
  // the agent counts 0 rules and its self-test fails. Isolation being off is the normal state and
  // carries no mark, while the other three are marked as not compliant.
  EXPECT_EQ(f.controls(), (std::vector<std::string>{"host.isolated=off", "protection.full_disk_access=off (not compliant)",
                                                    "protection.realtime=off (not compliant)",
                                                    "protection.rules=0 sigma rules, self-test FAILED (not compliant)"}));
  // Only a reported control is recorded.
  const auto now = util::DateTime::now_utc();
  // The firewall control must arrive as an event first: record_protection_controls takes it from
  // the agent's last reports, which is why filevault, not reported here, stays without an entry.
  ASSERT_TRUE(f.agent->handle_event(control_event("firewall", false, now), now).ok());
  f.agent->set_es_active(true);
  // An empty file is enough: full disk access read off before it existed and reads on afterwards,
  // so the content does not matter.
  f.dir.write("TCC.db", "");
  f.agent->record_protection_controls();
  EXPECT_EQ(f.control("protection.firewall")->value, "off");
  EXPECT_FALSE(f.control("protection.firewall")->compliant);
  EXPECT_FALSE(f.control("protection.filevault").has_value());
  EXPECT_EQ(f.control("protection.realtime")->value, "on");
  EXPECT_EQ(f.control("protection.full_disk_access")->value, "on");
}

TEST(ProtectionControls, AssistantInventory) {
  ServicesFixture f;
  f.agent->record_ai_inventory();
  // Without any home folder to look in, both inventory controls are still recorded, with the value
  // `none`, and no protection control is written along with them.
  EXPECT_EQ(f.controls(), (std::vector<std::string>{"ai.agents=none", "ai.mcp_external=none"}));
}

TEST(ProtectionControls, ConnectedClaudeDesktopIsNotAnExternalTool) {
  // Claude Desktop holding the entry `velko connect` writes, beside one
  // outside server of Cursor.
  TempDir homes;
  homes.write("alice/Library/Application Support/Claude/claude_desktop_config.json",
              R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  // The list takes the home folder itself, alice's, and not the folder that holds the homes.
  ServicesFixture f(nullptr, false, Policy::make_default(), {(homes.path() / "alice").string()});
  const FirstLook look = f.agent->first_look();
  EXPECT_EQ(look.assistants_connected, (std::vector<std::string>{"Claude Desktop"}));
  // The velko entry makes Claude Desktop a connected assistant but is not counted as an external
  // tool.
  EXPECT_EQ(look.external_tools, 0u);
  f.agent->record_ai_inventory();
  EXPECT_EQ(f.controls(), (std::vector<std::string>{"ai.agents=Claude Desktop", "ai.mcp_external=none"}));

  // Written after the agent already answered once. The next calls count it, so the assistant files
  // are read anew each time and not kept from the first look.
  homes.write("alice/.cursor/mcp.json", R"({"mcpServers":{"fs":{"command":"npx","args":["fs"]}}})");
  EXPECT_EQ(f.agent->first_look().external_tools, 1u);
  f.agent->record_ai_inventory();
  // The value is the count, then the server's name with its assistant in brackets. One external
  // server is enough to make the control not compliant.
  EXPECT_EQ(f.control("ai.mcp_external")->value, "1: fs (Cursor)");
  EXPECT_FALSE(f.control("ai.mcp_external")->compliant);
}

TEST(Maintenance, NothingToRemoveLogsNothingAndRetentionIsLogged) {
  ServicesFixture f;
  {
    // The capture ends with this block, so the exact comparison further down sees only the lines
    // of the second maintenance call.
    LogCapture log;
    f.agent->maintenance();
    EXPECT_EQ(log.text(), "");
  }
  // 91 days back (91 * 86'400 = 7'862'400 seconds), which is past the age at which maintenance
  // removes alerts.
  const auto old = util::DateTime::from_unix(util::DateTime::now_utc().unix_seconds() - 91 * 86400);
  for (int i = 0; i < 3; ++i) {
    events::Verdict v;
    v.rule_id = "old";
    v.title = "old";
    v.subject = events::FileSubject{"/x", std::nullopt};
    v.ts = old;
    ASSERT_TRUE(f.state->insert_alert(events::Alert::make(v, events::Action::None)).ok());
  }
  LogCapture log;
  f.agent->maintenance();
  // Comparing the full text shows that three removed alerts give one line with their count, and
  // that the other steps, having nothing to do, stay silent.
  EXPECT_EQ(log.text(), "info alert retention applied removed=3\n");
  EXPECT_TRUE(f.state->recent_alerts(10).value().empty());
}

TEST(Maintenance, FailuresAreLoggedAndTheNextStepRuns) {
  ServicesFixture f;
  // Only the outbox loses its table. Its step must log the failure and the alert step must not
  // fail with it.
  ASSERT_TRUE(f.state->conn().value()->execute("DROP TABLE outbox").ok());
  LogCapture log;
  f.agent->maintenance();
  EXPECT_NE(log.text().find("warning outbox prune failed error="), std::string::npos);
  EXPECT_EQ(log.text().find("alert prune failed"), std::string::npos);
}

// ---- Posture and organisation values ----

class PostureTest : public ::testing::Test {
 protected:
  // The second argument gives the agent its CIS content; a default ServicesFixture is refused by
  // cis_audit, as the first test shows. The manifest can be written only now, since its folder
  // belongs to the fixture, so the engine has to read it after the agent was built.
  PostureTest() : f(nullptr, true) {
    f.dir.write("cis/manifest.json", R"({"benchmark":"b","version":"1","profiles":{
      "balanced":{"desc":"","apply":["os_policy_banner_loginwindow_enforce",
        "system_settings_loginwindow_loginwindowtext_enable","r1"]},
      "fortress":{"desc":"","apply":["r1"]},"essential":{"desc":"","apply":[]}},
      "rules":[{"id":"os_policy_banner_loginwindow_enforce","title":"t","script":"banner.sh","level":"1"},
               {"id":"system_settings_loginwindow_loginwindowtext_enable","title":"t","script":"text.sh","level":"1"},
               {"id":"r1","title":"t","script":"r1.sh","level":"1"}]})");
  }
  // Stores the profile as a control directly, without cis_apply, so no script runs and the
  // recorded `apply` runs stay those of the call under test. A failed ASSERT leaves only this
  // helper, not the test.
  void record_profile(std::string_view name) {
    ASSERT_TRUE(f.state->observe_control("cis.profile", name, true, util::DateTime::now_utc()).ok());
  }
  // Returns a marker for a missing file, so that a cleared value can be told from a file that
  // exists but is empty.
  std::string odv(const std::string& key) {
    std::ifstream in(f.dir.file("db/odv/" + key + ".txt"));
    if (!in) return "<none>";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ServicesFixture f;
};

TEST_F(PostureTest, WithoutContentTheEngineIsRefusedButStatesStillRead) {
  ServicesFixture none;
  auto r = none.agent->cis_audit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content: CIS content not configured");
  EXPECT_FALSE(none.agent->cis_scheduled_pass().ok());
  auto s = none.agent->cis_summary();
  ASSERT_TRUE(s.ok());
  // Reading the summary needs no engine: with no rule state stored it succeeds and gives zero of
  // zero.
  EXPECT_EQ(s.value(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(PostureTest, SummaryCountsRuleStatesOnly) {
  const auto now = util::DateTime::now_utc();
  for (auto [name, ok] : {std::pair{"cis.profile", true}, std::pair{"cis.a", true}, std::pair{"cis.b", false},
                          std::pair{"cis.", true}, std::pair{"cis", true}}) {
    ASSERT_TRUE(f.state->observe_control(name, "x", ok, now).ok());
  }
  // The pair is compliant rules, then all rules. `cis.profile` and `cis` are left out, while
  // `cis.` counts as a rule because it has the full prefix. That leaves cis.a, cis.b and `cis.`,
  // of which two are compliant: {2, 3}.
  EXPECT_EQ(f.agent->cis_summary().value(), (std::pair<uint64_t, uint64_t>{2, 3}));
}

TEST_F(PostureTest, ScheduledPassAuditsWithoutAHardeningProfileAndRepairsWithOne) {
  // The capital letter makes the name unknown, so the pass acts as if no profile were stored: it
  // scans the three rules of the manifest and applies none.
  record_profile("Balanced");  // not a recorded profile
  ASSERT_TRUE(f.agent->cis_scheduled_pass().ok());
  EXPECT_EQ(f.scripts->runs_of("scan").size(), 3u);
  EXPECT_TRUE(f.scripts->runs_of("apply").empty());

  auto applied = f.agent->cis_apply(SecurityProfile::Fortress);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  // Fortress lists only r1, yet the total is 3: it counts the rules of the manifest, not those of
  // the profile.
  EXPECT_EQ(applied->total, 3u);
  EXPECT_EQ(f.agent->cis_profile(), SecurityProfile::Fortress);
  EXPECT_EQ(f.agent->status().security_profile, "fortress");
}

TEST_F(PostureTest, BannerTextAppliesTheTwoBannerRulesUnderAHardeningProfile) {
  // Surrounding blanks are cut before the value is stored, so the file holds the bare text.
  ASSERT_TRUE(f.agent->set_odv("banner_text", "  Authorised use only ").ok());
  EXPECT_EQ(odv("banner_text"), "Authorised use only");
  EXPECT_TRUE(f.scripts->runs_of("apply").empty());  // no profile recorded

  record_profile("balanced");
  {
    LogCapture log;
    // Blanks alone trim to nothing and clear the value: its file goes away. Clearing is a change
    // of the text as well, so the banner rules run again.
    ASSERT_TRUE(f.agent->set_odv("banner_text", "   ").ok());
    EXPECT_NE(log.text().find("info org-defined value updated key=banner_text cleared=true"), std::string::npos);
    EXPECT_NE(log.text().find("info banner rules re-applied for new text rules=2"), std::string::npos);
  }
  EXPECT_EQ(odv("banner_text"), "<none>");
  // The recorder keeps its runs from the start of the test, so these two entries also confirm that
  // the first set_odv applied nothing. r1 belongs to the balanced profile too but does not depend
  // on the text and is not run.
  EXPECT_EQ(f.scripts->runs_of("apply"),
            (std::vector<std::string>{"apply banner.sh", "apply text.sh"}));

  auto bad = f.agent->set_odv("Banner", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid policy: invalid ODV key: Banner");
}

// ---- Isolation ----

TEST(Isolation, NothingHappensUnlessStoredAsIsolated) {
  for (const char* stored : {"", "normal"}) {
    SCOPED_TRACE(stored);
    ServicesFixture f;
    if (*stored) {
      ASSERT_TRUE(f.state->config_set("isolation", stored).ok());
    }
    f.agent->reapply_isolation();
    f.agent->refresh_isolation();
    // Both calls must leave no trace: no command is run and no `host.isolated` control is written
    // for a host that was not isolated.
    EXPECT_TRUE(f.runner->requests().empty());
    EXPECT_TRUE(f.controls().empty());
    EXPECT_FALSE(f.agent->is_isolated());
  }
}

TEST(Isolation, FailedIsolateStoresNothing) {
  ServicesFixture f;
  // Each command now exits with 1. The state and the control are written only once the commands
  // have succeeded, so after the failure the host still counts as not isolated.
  f.runner->set_handler([](const ProcessRequest&) { return core::testing::RecordingRunner::exited(1, "", "denied"); });
  EXPECT_FALSE(f.agent->set_isolation(false).ok());
  EXPECT_FALSE(f.agent->is_isolated());
  EXPECT_TRUE(f.controls().empty());
}

TEST(Isolation, IsolateAndLift) {
  ServicesFixture f;
  // The argument tells whether the network is allowed: false isolates the host, true lifts the
  // isolation.
  ASSERT_TRUE(f.agent->set_isolation(false).ok());
  EXPECT_TRUE(f.agent->is_isolated());
  EXPECT_EQ(f.control("host.isolated")->value, "on");
  ASSERT_TRUE(f.agent->set_isolation(true).ok());
  EXPECT_FALSE(f.agent->is_isolated());
  // Lifting overwrites the setting with `normal` rather than removing it, the same value the tests
  // above store by hand.
  EXPECT_EQ(f.state->config_get("isolation").value(), "normal");
  EXPECT_EQ(f.control("host.isolated")->value, "off");
}

TEST(Isolation, FailedReapplyIsNotReportedInForceAndIsRetried) {
  ServicesFixture f;
  // Stored by hand, this is what an agent finds when it starts on a host that was isolated before.
  // The rules are then not in force until reapply_isolation has run its commands.
  ASSERT_TRUE(f.state->config_set("isolation", "isolated").ok());
  f.runner->set_handler([](const ProcessRequest&) { return core::testing::RecordingRunner::exited(1, "", "denied"); });
  {
    LogCapture log;
    f.agent->reapply_isolation();
    EXPECT_NE(log.text().find("error failed to re-apply host isolation — will retry"), std::string::npos);
  }
  EXPECT_EQ(f.control("host.isolated")->value, "failed");
  EXPECT_FALSE(f.control("host.isolated")->compliant);
  f.agent->record_protection_controls();  // the heartbeat's view agrees
  EXPECT_EQ(f.control("host.isolated")->value, "failed");
  EXPECT_TRUE(f.agent->is_isolated());  // the stored state keeps describing the last change

  f.runner->set_handler([](const ProcessRequest&) { return core::testing::RecordingRunner::exited(0); });
  // The failure before makes this refresh run the whole isolation; after its success the control
  // turns from failed to on.
  f.agent->refresh_isolation();  // retries the full isolation
  EXPECT_EQ(f.control("host.isolated")->value, "on");
  EXPECT_TRUE(f.control("host.isolated")->compliant);

  const size_t before = f.runner->requests().size();
  f.agent->refresh_isolation();  // now only renews the allowed addresses
  const auto lines = f.runner->command_lines();
  // Exactly one more command: once isolation is in force, a refresh replaces the addresses of the
  // pf table and leaves the loaded rules alone.
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "/sbin/pfctl -t velko_backend -T replace 192.0.2.10");
}

// ---- Quarantine and inventories ----

TEST(AgentQuarantine, ListRestoreDeleteThroughTheAgent) {
  ServicesFixture f;
  const std::string home = f.dir.file("home");
  const std::string eicar = f.dir.write("home/eicar.com", eicar_text());
  // The scan itself moves the file into quarantine, so the one listed entry and the missing file
  // below are both its result.
  ASSERT_TRUE(f.agent->scan_paths({home}, detect::scanner::ScanHandle{}).ok());
  auto listed = f.agent->quarantine_list(200);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(fs::exists(eicar));
  ASSERT_TRUE(f.agent->quarantine_restore(listed->front().id).ok());
  EXPECT_TRUE(fs::exists(eicar));
  // The entry outlives the restore with another status, so the second attempt is refused for its
  // state and not as an unknown id.
  auto again = f.agent->quarantine_restore(listed->front().id);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("entry is not quarantined"), std::string::npos);
  EXPECT_FALSE(f.agent->quarantine_delete(util::Uuid::new_v4()).ok());
}

TEST(AgentInventories, StoredListsAndStoreFailures) {
  ServicesFixture f;
  // A folder that does not exist counts as one without software: the result is 0, not an error.
  EXPECT_EQ(f.agent->refresh_software({f.dir.file("no-apps")}, util::DateTime::now_utc()).value(), 0u);
  EXPECT_TRUE(f.agent->software().empty());
  EXPECT_EQ(f.agent->refresh_extensions_default(), 0u);
  ASSERT_TRUE(f.agent->store_vulnerabilities({{"com.b", "CVE-1", "high", false, "2"}}).ok());
  EXPECT_EQ(f.agent->vulnerabilities().size(), 1u);
  // Storing vulnerabilities also records when they were received, under a config key of its own.
  EXPECT_TRUE(f.state->config_get("vulns_received_at").value().has_value());
  // Without its table the reader gives an empty list, while the refresh reports the error even
  // when it has no folder to scan. A caller of software() therefore cannot tell a store failure
  // from an empty inventory.
  ASSERT_TRUE(f.state->conn().value()->execute("DROP TABLE software").ok());
  EXPECT_TRUE(f.agent->software().empty());
  EXPECT_FALSE(f.agent->refresh_software({}, util::DateTime::now_utc()).ok());

  // The refreshes above did not raise the report; it takes an explicit request.
  EXPECT_FALSE(f.agent->software_report().is_raised());
  f.agent->request_software_report();
  EXPECT_TRUE(f.agent->software_report().take());
}

}  // namespace
}  // namespace velko::core::agent::test
