/*
 * Checks the JSON writers and readers of the four inventory records against each other. The first
 * test writes a full and a bare example of each record, compares the exact text, key order
 * included, and then reads that text back to an equal record. The second gives the readers
 * hand-written JSON to fix which keys may be absent or null and which shapes are refused.
 */
#include "inventory/records.h"

#include <gtest/gtest.h>

namespace velko::core::inventory {
namespace {

TEST(InventoryRecords, WritesKeysInOrderAndLeavesOutAbsentOnes) {
  // The values are given by position, so exchanging two members of the same type would still
  // compile. The values would then appear under the wrong keys in the texts below.
  SoftwareItem full{"Safari", "com.apple.Safari", "17.1", "19616", "13.5", "/Applications/Safari.app"};
  SoftwareItem bare{"Numbers", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/Applications/Numbers.app"};
  VulnFinding vf{"com.x", "CVE-2024-1", "High", true, "1.2"};
  // The flag `kev` is written even when false, whereas the absent severity and fixed_in leave no
  // key behind.
  VulnFinding vb{"com.x", "CVE-2024-2", std::nullopt, false, std::nullopt};
  BrowserExtension ef{"Chrome", "Ext", "abc", "1.0", {"tabs", "storage"}, {"<all_urls>"}};
  // Empty permission lists are left out of the text just like absent optionals.
  BrowserExtension eb{"Arc", "abc", "abc", std::nullopt, {}, {}};
  StartupItem sf{"launch_agent", "user", "com.x.agent", "/usr/bin/x", "/Users/a/Library/LaunchAgents/x.plist", true, false};
  // The two flags are the reverse of those in `sf`, so a writer or reader that mixed them up would
  // be caught.
  StartupItem sb{"cron", "user", std::nullopt, std::nullopt, "/usr/lib/cron/tabs/alice", false, true};

  // The writers run while this table is built, before the loop, and `name` serves to identify the
  // row in a failure.
  struct Row {
    const char* name;
    std::string got;
    const char* want;
  } rows[] = {
      {"software full", software_item_to_json(full),
       R"({"name":"Safari","bundle_id":"com.apple.Safari","version":"17.1","build":"19616","min_os":"13.5","path":"/Applications/Safari.app"})"},
      {"software bare", software_item_to_json(bare), R"({"name":"Numbers","path":"/Applications/Numbers.app"})"},
      {"vuln full", vuln_finding_to_json(vf),
       R"({"bundle_id":"com.x","cve_id":"CVE-2024-1","severity":"High","kev":true,"fixed_in":"1.2"})"},
      {"vuln bare", vuln_finding_to_json(vb), R"({"bundle_id":"com.x","cve_id":"CVE-2024-2","kev":false})"},
      {"extension full", browser_extension_to_json(ef),
       R"({"browser":"Chrome","name":"Ext","ext_id":"abc","version":"1.0","permissions":["tabs","storage"],"host_permissions":["<all_urls>"]})"},
      {"extension bare", browser_extension_to_json(eb), R"({"browser":"Arc","name":"abc","ext_id":"abc"})"},
      {"startup full", startup_item_to_json(sf),
       R"({"kind":"launch_agent","scope":"user","label":"com.x.agent","program":"/usr/bin/x","path":"/Users/a/Library/LaunchAgents/x.plist","run_at_load":true,"disabled":false})"},
      {"startup bare", startup_item_to_json(sb),
       R"({"kind":"cron","scope":"user","path":"/usr/lib/cron/tabs/alice","run_at_load":false,"disabled":true})"},
      {"list", records_to_json(std::vector<VulnFinding>{vb, vb}),
       R"([{"bundle_id":"com.x","cve_id":"CVE-2024-2","kev":false},{"bundle_id":"com.x","cve_id":"CVE-2024-2","kev":false}])"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got, r.want);
  }

  // Every written form reads back as the same record.
  EXPECT_EQ(*software_item_from_json(software_item_to_json(full)), full);
  // The bare forms show that a missing key comes back as no value and not as an empty text, since
  // the comparison tells these apart.
  EXPECT_EQ(*software_item_from_json(software_item_to_json(bare)), bare);
  EXPECT_EQ(*vuln_finding_from_json(vuln_finding_to_json(vf)), vf);
  EXPECT_EQ(*vuln_finding_from_json(vuln_finding_to_json(vb)), vb);
  EXPECT_EQ(*browser_extension_from_json(browser_extension_to_json(ef)), ef);
  // The text has no permission keys, so this passes because the reader turns absent lists into
  // empty ones.
  EXPECT_EQ(*browser_extension_from_json(browser_extension_to_json(eb)), eb);
  EXPECT_EQ(*startup_item_from_json(startup_item_to_json(sf)), sf);
  EXPECT_EQ(*startup_item_from_json(startup_item_to_json(sb)), sb);
}

TEST(InventoryRecords, ReadersAcceptNullOptionalsAndRefuseBadShapes) {
  // A missing `kev` is accepted but a null one is refused, while a null severity is fine. Unknown
  // keys are ignored, but a repeated known key is an error.
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    const char* error;  // Json error text when !ok
  } rows[] = {
      {"vuln without kev", R"({"bundle_id":"b","cve_id":"c"})", true, ""},
      {"vuln null severity, unknown key", R"({"bundle_id":"b","cve_id":"c","severity":null,"x":1})", true, ""},
      {"vuln null kev", R"({"bundle_id":"b","cve_id":"c","kev":null})", false, "invalid type: null, expected a boolean"},
      {"vuln missing cve", R"({"bundle_id":"b"})", false, "missing field `cve_id`"},
      {"vuln repeated key", R"({"bundle_id":"b","cve_id":"c","cve_id":"d"})", false, "duplicate field `cve_id`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = vuln_finding_from_json(r.text);
    // Ends the test on a mismatch, so error() below is not called on a result that succeeded.
    ASSERT_EQ(got.ok(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(got.error().kind(), Error::Kind::Json);
      // The expected text need only occur somewhere in the message, which may carry more detail.
      // The actual message is printed on failure.
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    }
  }

  // A null version reads the same as an absent one, and both permission lists may be missing.
  auto ext = browser_extension_from_json(R"({"browser":"Edge","name":"n","ext_id":"e","version":null})");
  ASSERT_TRUE(ext.ok());
  EXPECT_TRUE(ext->permissions.empty());
  EXPECT_FALSE(ext->version.has_value());
  // Unlike the version, a permission list may be left out but not be null.
  EXPECT_FALSE(browser_extension_from_json(R"({"browser":"Edge","name":"n","ext_id":"e","permissions":null})").ok());
  // One element that is not a text refuses the whole record. This is stricter than the scan of a
  // manifest, which skips such an element and keeps the rest.
  EXPECT_FALSE(browser_extension_from_json(R"({"browser":"Edge","name":"n","ext_id":"e","permissions":[1]})").ok());
  // `disabled` is required: leaving it out is an error, unlike `kev` above.
  EXPECT_FALSE(startup_item_from_json(R"({"kind":"cron","scope":"user","path":"/p","run_at_load":false})").ok());
  // An optional text may be absent or null, but a number is not converted.
  EXPECT_FALSE(software_item_from_json(R"({"name":"n","path":"/p","version":5})").ok());
  // Records are read from objects with keys, and a plain list of values is refused even when its
  // texts would fit.
  EXPECT_FALSE(software_item_from_json(R"(["n","/p"])").ok());
}

}  // namespace
}  // namespace velko::core::inventory
