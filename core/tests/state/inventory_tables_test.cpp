// The inventory tables.
#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;
using inventory::BrowserExtension;
using inventory::SoftwareItem;
using inventory::StartupItem;
using inventory::VulnFinding;

// Checks the tables that hold the latest inventory scan: software, vulnerabilities, browser
// extensions and startup items. A replace call swaps the whole content of its table for the new
// list, and if one row is refused the previous content stays. Within a list, a later item takes
// the place of an earlier one with the same key, except for startup items, which all keep rows of
// their own. The readers return rows in a fixed order, so the tests can compare whole lists. These
// helpers build items from the few fields a test cares about.
SoftwareItem app(std::string name, std::string path, std::optional<std::string> version = std::nullopt) {
  return SoftwareItem{std::move(name), "com.example." + path, std::move(version), std::nullopt, std::nullopt,
                      "/Applications/" + path + ".app"};
}

StartupItem item(std::string kind, std::optional<std::string> label, std::string path) {
  return StartupItem{std::move(kind), "user", std::move(label), std::string("/bin/x"), std::move(path), true, false};
}

// A failed read is reported with its error text and gives an empty list, so the caller's
// comparison fails as well instead of reading a missing value.
template <typename T, typename F>
std::vector<std::string> names(const Result<std::vector<T>>& r, F field) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& v : *r) out.push_back(field(v));
  return out;
}

TEST(InventoryTables, SoftwareReplacesWholeAndOrdersWithoutCase) {
  auto s = memory_state();
  // The last two share their bundle id and path, so the later one stands and five items become
  // four rows. Sorting ignores case: by bytes, "Banana" would come before "apple".
  std::vector<SoftwareItem> items = {app("cider", "c"), app("Banana", "b", "2.0"), app("apple", "a"),
                                     app("Apple old", "dup", "1"), app("Apple new", "dup", "2")};
  ASSERT_TRUE(s->replace_software(items, at(1700000000, 900000000)).ok());
  EXPECT_EQ(names(s->software(), [](const SoftwareItem& i) { return i.name; }),
            (std::vector<std::string>{"apple", "Apple new", "Banana", "cider"}));
  auto all = s->software();
  EXPECT_EQ((*all)[2], items[1]);  // every field reads back
  EXPECT_EQ(query(*s, "SELECT COUNT(DISTINCT scanned_at) FROM software"), 1);
  // The summary gives the scan time in whole seconds, so the 0.9 seconds passed in above are
  // dropped.
  EXPECT_EQ(*s->software_summary(), (SoftwareSummary{4, 1700000000}));

  // An empty scan is valid and clears the table. With no rows left, the summary has no scan time
  // to give.
  ASSERT_TRUE(s->replace_software({}, at(1)).ok());
  EXPECT_EQ(*s->software_summary(), (SoftwareSummary{0, std::nullopt}));
}

TEST(InventoryTables, FailingInsertLeavesThePreviousInventory) {
  auto s = memory_state();
  std::vector<SoftwareItem> before = {app("one", "1"), app("two", "2")};
  ASSERT_TRUE(s->replace_software(before, at(10)).ok());
  exec(*s, "CREATE TRIGGER refuse BEFORE INSERT ON software WHEN NEW.name = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused item is third of five, so the call fails with some rows accepted and others still
  // to come. Neither kind may show up afterwards.
  std::vector<SoftwareItem> next = {app("a", "a"), app("b", "b"), app("bad", "x"), app("c", "c"), app("d", "d")};
  auto r = s->replace_software(next, at(20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  EXPECT_EQ(*s->software(), before);
  EXPECT_EQ(*s->software_summary(), (SoftwareSummary{2, 10}));

  // The same holds for the other tables.
  std::vector<StartupItem> items = {item("cron", "crontab: a", "/t/a")};
  ASSERT_TRUE(s->replace_startup_items(items, at(1)).ok());
  exec(*s, "CREATE TRIGGER refuse2 BEFORE INSERT ON startup_items WHEN NEW.path = '/bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first item alone would be accepted. It must vanish with the refused second one, leaving
  // the earlier scan.
  EXPECT_FALSE(s->replace_startup_items({item("cron", "x", "/ok"), item("cron", "y", "/bad")}, at(2)).ok());
  EXPECT_EQ(*s->startup_items(), items);
}

TEST(InventoryTables, VulnerabilitiesKnownExploitedFirst) {
  auto s = memory_state();
  std::vector<VulnFinding> f = {{"com.b", "CVE-2", std::nullopt, false, std::nullopt},
                                {"com.z", "CVE-9", "High", true, "2.0"},
                                {"com.a", "CVE-3", "Low", false, "1.1"},
                                {"com.a", "CVE-1", std::nullopt, false, std::nullopt},
                                {"com.b", "CVE-2", "Critical", true, std::nullopt}};  // replaces the first
  ASSERT_TRUE(s->replace_vulnerabilities(f).ok());
  auto got = s->vulnerabilities();
  ASSERT_TRUE(got.ok());
  // The two known exploited findings lead. The others belong to the same app, so CVE-1 comes
  // before CVE-3.
  EXPECT_EQ(*got, (std::vector<VulnFinding>{f[4], f[1], f[3], f[2]}));
}

TEST(InventoryTables, ExtensionsKeepPermissionListsAndOrder) {
  auto s = memory_state();
  std::vector<BrowserExtension> e = {
      {"Brave", "Old", "id1", "0.9", {}, {}},  // replaced by the later item of the same key
      {"Brave", "zeta", "id1", "1.0", {"tabs", "a\"b"}, {"<all_urls>"}},
      {"Arc", "Beta", "id2", std::nullopt, {}, {}},
      {"Arc", "alpha", "id3", "3", {"storage"}, {}},
  };
  ASSERT_TRUE(s->replace_extensions(e, at(5)).ok());
  EXPECT_EQ(*s->extension_count(), 3u);
  // An empty permission list is stored as an empty JSON array, not as NULL, which the reader
  // refuses below.
  EXPECT_EQ(query_text(*s, "SELECT permissions FROM browser_extensions WHERE ext_id = 'id2'"), "[]");
  EXPECT_EQ(query_text(*s, "SELECT permissions FROM browser_extensions WHERE ext_id = 'id1'"), R"(["tabs","a\"b"])");
  auto got = s->extensions();
  ASSERT_TRUE(got.ok());
  // Arc comes before Brave, and within Arc "alpha" comes before "Beta" because case is ignored.
  EXPECT_EQ(*got, (std::vector<BrowserExtension>{e[3], e[2], e[1]}));

  // Text that is not JSON, or an array whose elements are not strings, reads as an empty list, and
  // the row itself is still returned.
  exec(*s, "UPDATE browser_extensions SET permissions = 'not json', host_permissions = '[1,2]' WHERE ext_id = 'id1'");
  got = s->extensions();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)[2].permissions.empty());
  EXPECT_TRUE((*got)[2].host_permissions.empty());
  // A NULL is treated differently from damaged text: it makes the whole read fail with a database
  // error.
  exec(*s, "UPDATE browser_extensions SET permissions = NULL WHERE ext_id = 'id1'");
  EXPECT_EQ(s->extensions().error().kind(), Error::Kind::Db);
}

TEST(InventoryTables, StartupItemsAreRowsOfTheirOwnOrderedByKindThenLabel) {
  auto s = memory_state();
  // The second and last items share the path /L/2 and the kind, yet both must be kept.
  std::vector<StartupItem> items = {item("launch_daemon", "b", "/L/1"), item("launch_agent", "Zed", "/L/2"),
                                    item("launch_agent", std::nullopt, "/L/3"), item("cron", "crontab: a", "/c/a"),
                                    item("launch_agent", "alpha", "/L/2")};
  items[2].program = std::nullopt;
  items[4].disabled = true;
  ASSERT_TRUE(s->replace_startup_items(items, at(7)).ok());
  EXPECT_EQ(*s->startup_count(), 5u);
  const int64_t max_before = query(*s, "SELECT MAX(id) FROM startup_items");
  auto got = s->startup_items();
  ASSERT_TRUE(got.ok());
  // The kinds sort as cron, launch_agent, launch_daemon. Within launch_agent the item without a
  // label comes first, then "alpha" before "Zed", which byte order would reverse.
  EXPECT_EQ(*got, (std::vector<StartupItem>{items[3], items[2], items[4], items[1], items[0]}));

  ASSERT_TRUE(s->replace_startup_items(items, at(8)).ok());
  // The second scan lists the same items but gets ids above all the earlier ones, so the rows are
  // new and old ids are not used again.
  EXPECT_GT(query(*s, "SELECT MIN(id) FROM startup_items"), max_before);
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM startup_items WHERE scanned_at = 8"), 5);
}

}  // namespace
}  // namespace velko::core::state
