/*
 * Checks what the agent reports about itself: the status record, the first-look summary, and the
 * setters whose values show up in them. Each test builds its own ServicesFixture, so it starts
 * from a fresh state database with no alerts, controls or organisation data. A test then writes to
 * the store directly, to plant values the setters might not produce, or goes through the agent,
 * and reads the result back. The status is asked for again after each change, because the tests
 * expect it to follow the store, the files on disk and the agent's flags at the time of the call.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "util/json.h"

namespace velko::core::agent::test {
namespace {

// Keeps the iteration order, so comparing with a vector also checks the order of the keys. The
// expected list is not alphabetical, so util::Json has to iterate in the order of the text.
std::vector<std::string> keys_of(const util::Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Goes through the written text and the strict parser instead of comparing struct fields, so the
// key names, nulls and syntax of the output are tested as well.
util::Json as_json(const AgentStatus& s) {
  util::JsonWriter w;
  write_record(w, s);
  return util::parse_strict(w.text()).value();
}

TEST(AgentStatus, TwentyTwoKeysInOrderWithNullsWhereAbsent) {
  ServicesFixture f;
  const util::Json j = as_json(f.agent->status());
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                            "realtime_protection", "security_profile", "signatures", "yara_rules", "sigma_rules",
                            "sigma_self_test_ok", "recent_alerts", "full_disk_access", "version", "build",
                            "content_version", "org_id", "device_id", "last_report_ok_at", "trainings", "org_name",
                            "protections", "software_count", "software_scanned_at", "extension_count",
                            "startup_count", "needs_company"}));
  EXPECT_EQ(j["realtime_protection"], true);
  EXPECT_EQ(j["security_profile"], "essential");
  EXPECT_EQ(j["signatures"], 1);
  EXPECT_EQ(j["recent_alerts"], true);  // the store answered; no alert exists
  // The fixture points tcc_db at a path in its temporary folder where no file exists yet.
  EXPECT_EQ(j["full_disk_access"], false);
  EXPECT_EQ(j["version"], "0.3.84");
  // The number does not fit in 32 bits; the u suffix gives the literal an unsigned type wide
  // enough to hold it.
  EXPECT_EQ(j["build"], 202612171134u);
  // The key list above already contains these names, so null here means a key written with null,
  // not one left out.
  for (const char* k : {"org_id", "device_id", "last_report_ok_at", "org_name", "software_scanned_at"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(j[k].is_null());
  }
  EXPECT_EQ(j["protections"], util::Json::array());
  EXPECT_EQ(j["trainings"], util::Json::array());

  const FirstLook look = f.agent->first_look();
  // No value means the control was never observed, which differs from false, the answer for a
  // control seen with another value than "on".
  EXPECT_EQ(look.firewall, std::nullopt);
  EXPECT_EQ(look.filevault, std::nullopt);
  EXPECT_FALSE(look.app_check_done);
}

TEST(AgentStatus, StoredValuesAsTheStatusShowsThem) {
  struct Row {
    std::string name;
    std::string key;
    std::string value;
    std::string field;
    util::Json expected;
  };
  // A stored value that cannot be used blanks only its own field. "1700000000x" gives null instead
  // of being cut to its digits, while "-5" is a well-formed number and passes. An empty org_name
  // becomes null, but an empty org_id stays an empty string.
  const std::vector<Row> rows = {
      {"empty organisation name", "org_name", "", "org_name", nullptr},
      {"organisation name", "org_name", "Acme", "org_name", "Acme"},
      {"empty org id stays present", "org_id", "", "org_id", ""},
      {"report time with a letter", "last_report_ok", "1700000000x", "last_report_ok_at", nullptr},
      {"negative report time", "last_report_ok", "-5", "last_report_ok_at", -5},
      {"trainings not JSON", "trainings", "[{", "trainings", util::Json::array()},
      {"training without due_at", "trainings", R"([{"id":"a","title":"b","url":"c"}])", "trainings",
       util::Json::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built inside the loop so that no value from an earlier row is left in the store.
    ServicesFixture f;
    ASSERT_TRUE(f.state->config_set(row.key, row.value).ok());
    const util::Json j = as_json(f.agent->status());
    EXPECT_EQ(j[row.field], row.expected);
    EXPECT_EQ(j["version"], "0.3.84");  // the rest of the status is unaffected
  }
}

TEST(AgentStatus, ProfileFullDiskAccessAndFailingStore) {
  ServicesFixture f;
  // "Balanced" is not a recorded profile: the policy's profile is shown.
  ASSERT_TRUE(f.state->observe_control("cis.profile", "Balanced", true, util::DateTime::now_utc()).ok());
  // The stored control is skipped here, and the default policy of the fixture supplies
  // "essential"; cis_profile has no such fallback and stays empty.
  EXPECT_EQ(f.agent->status().security_profile, "essential");
  EXPECT_EQ(f.agent->cis_profile(), std::nullopt);
  ASSERT_TRUE(f.state->observe_control("cis.profile", "fortress", true, util::DateTime::now_utc()).ok());
  EXPECT_EQ(f.agent->status().security_profile, "fortress");

  // One byte is enough to turn the flag on, so the check does not depend on the file being a valid
  // database.
  f.dir.write("TCC.db", "x");
  EXPECT_EQ(f.agent->status().full_disk_access, true);

  f.agent->set_es_active(false);
  EXPECT_FALSE(f.agent->status().realtime_protection);

  // Comes last because it breaks the store of this fixture. The flag tells whether the alerts
  // could be read, not whether there are any: it was true with an empty table and turns false once
  // the table is gone.
  ASSERT_TRUE(f.state->conn().value()->execute("DROP TABLE alerts").ok());
  EXPECT_FALSE(f.agent->status().recent_alerts);
}

TEST(AgentStatus, OrganisationNameAndTrainingsThroughTheAgent) {
  ServicesFixture f;
  // The input has 133 characters, so the cut at 120 also removes the closing space and twelve of
  // the letters. Trimming first would have left 120 letters; the 118 expected below fix the order
  // as cut, then trim.
  ASSERT_TRUE(f.agent->set_org_name("  " + std::string(130, 'n') + " ").ok());
  // The two leading spaces count among the 120 kept characters, then go.
  EXPECT_EQ(f.state->config_get("org_name").value(), std::string(118, 'n'));
  // Zero-width spaces are removed like ordinary ones, so this name ends up empty. It is stored as
  // an empty string and the status shows it as absent.
  ASSERT_TRUE(f.agent->set_org_name("\u200B \u200B").ok());
  EXPECT_EQ(f.state->config_get("org_name").value(), "");
  EXPECT_EQ(f.agent->status().org_name, std::nullopt);

  const std::vector<TrainingItem> items = {{"t1", "Phishing", "https://x/t1", 1766300000}};
  ASSERT_TRUE(f.agent->set_trainings(items).ok());
  EXPECT_EQ(f.agent->trainings(), items);
  EXPECT_EQ(f.agent->status().trainings, items);
  // Clearing the list stores an empty JSON array under the key, not an empty string.
  ASSERT_TRUE(f.agent->set_trainings({}).ok());
  EXPECT_EQ(f.state->config_get("trainings").value(), "[]");
  EXPECT_TRUE(f.agent->trainings().empty());
}

TEST(FirstLook, ControlsAppIssuesAndTheApplicationCheck) {
  ServicesFixture f;
  const auto now = util::DateTime::now_utc();
  ASSERT_TRUE(f.agent->handle_event(control_event("firewall", true, now), now).ok());
  // The compliant flag is true here, so the false expected below comes from the value text alone.
  ASSERT_TRUE(f.agent->handle_event(events::ControlChanged{"filevault", "ON", true, now}, now).ok());
  inventory::SoftwareItem app{"Browser", "com.b", "1.0", std::nullopt, std::nullopt, "/Applications/Browser.app"};
  ASSERT_TRUE(f.state->replace_software({app}, now).ok());
  // Both entries concern one application and must merge into one issue: CVE-2 makes it "exploited"
  // but has no fixed version, and CVE-1 supplies "2.0". The name "Browser" comes from the software
  // item stored above with the same identifier.
  ASSERT_TRUE(f.agent->store_vulnerabilities({{"com.b", "CVE-1", std::nullopt, false, "2.0"},
                                              {"com.b", "CVE-2", std::nullopt, true, std::nullopt}})
                  .ok());

  const FirstLook look = f.agent->first_look();
  EXPECT_EQ(look.firewall, true);
  EXPECT_EQ(look.filevault, false);  // "ON" is not "on"
  EXPECT_EQ(look.apps_checked, 1u);
  EXPECT_TRUE(look.app_check_done);
  EXPECT_EQ(look.app_issues, (std::vector<AppIssue>{{"Browser", "com.b", "exploited", "2.0"}}));
  const auto status = f.agent->status();
  // Fatal on purpose, since the next lines index the list. filevault comes first although firewall
  // was observed first, so the order is not that of arrival.
  ASSERT_EQ(status.protections.size(), 2u);
  EXPECT_EQ(status.protections[0].control, "filevault");
  EXPECT_EQ(status.protections[1].control, "firewall");

  // An empty list still marks the check done.
  ServicesFixture g;
  ASSERT_TRUE(g.agent->store_vulnerabilities({}).ok());
  EXPECT_TRUE(g.agent->first_look().app_check_done);
}

}  // namespace
}  // namespace velko::core::agent::test
