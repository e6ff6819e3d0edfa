/*
 * Builds throwaway home folders on disk, runs scan_homes over them and checks the records that
 * come back, either as one exact JSON text or by tallies over the list. The tests that need files
 * own a TempTree, whose destructor deletes the folder when the test ends, so no state passes
 * between them. Paths are written relative to that tree, while the homes handed to scan_homes are
 * its absolute "alice" and "bob" folders. The last two tests call version_key and reads_all_sites
 * directly and touch no files.
 */
#include "inventory/extensions.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velko::core::inventory::extensions {
namespace {

using testing::TempTree;

// The first piece of these prefixes is the home folder, so files written below one are seen when
// that home is passed to scan_homes. The closing slash lets a test append a profile name directly.
constexpr const char* kChrome = "alice/Library/Application Support/Google/Chrome/";
constexpr const char* kEdge = "alice/Library/Application Support/Microsoft Edge/";
constexpr const char* kArc = "bob/Library/Application Support/Arc/User Data/";
constexpr const char* kBrave = "bob/Library/Application Support/BraveSoftware/Brave-Browser/";

TEST(ExtensionsInventory, ScansProfilesVersionsAndLocalisedNames) {
  TempTree t;
  const std::string c = kChrome;
  // Newest version folder wins by numeric pieces: 1.10.0_0 over 1.2.0_0.
  t.write(c + "Default/Extensions/aaaa/1.2.0_0/manifest.json", R"({"name":"Old","version":"1.2.0"})");
  // The object among the permissions is skipped and the texts around it are kept, which gives
  // ["tabs","storage"] in the expected record.
  t.write(c + "Default/Extensions/aaaa/1.10.0_0/manifest.json",
          R"({"name":"__MSG_appName__","version":"1.10.0","permissions":["tabs",{"x":1},"storage"],
              "host_permissions":["<all_urls>"]})");
  // The manifest asks for "appName" and the key here is "APPNAME": message keys match without
  // regard to case. The "other" entry comes first, so taking the first message found would fail.
  t.write(c + "Default/Extensions/aaaa/1.10.0_0/_locales/en/messages.json",
          R"({"other":{"message":"No"},"APPNAME":{"message":"Password Keeper"}})");
  // default_locale is tried first, then en, then en_US; a locale that leaves its folder is refused.
  t.write(c + "Default/Extensions/bbbb/2/manifest.json", R"({"name":"x","version":"2"})");
  // Folder "2.0" wins over "2" because its key [2,0] is the longer one. The version is a number
  // rather than a text, so the expected record for bbbb has no version at all.
  t.write(c + "Default/Extensions/bbbb/2.0/manifest.json",
          R"({"name":"__MSG_title__","version":3,"default_locale":"../../../../../../../escape"})");
  t.write(c + "Default/Extensions/bbbb/2.0/_locales/en_US/messages.json", R"({"title":{"message":"zeta tool"}})");
  // Without a name the record falls back to the extension id, "cccc".
  t.write(c + "Default/Extensions/cccc/1.0/manifest.json", R"({"version":"1.0"})");
  // No messages file exists, so the placeholder stays as the name instead of the record being
  // dropped.
  t.write(c + "Default/Extensions/dddd/1.0/manifest.json", R"({"name":"__MSG_missing__"})");
  // This folder and the next two yield no record: one is named "Temp", one has its manifest
  // directly under the id folder, and one has text after the closing brace.
  t.write(c + "Default/Extensions/Temp/1.0/manifest.json", R"({"name":"Staged"})");
  t.write(c + "Default/Extensions/files/manifest.json", R"({"name":"No version folder"})");
  t.write(c + "Default/Extensions/trail/1.0/manifest.json", R"({"name":"Trailing"} x)");
  // A second profile repeats aaaa: listed once. "Profile2" and "My Profile 3" are no profiles.
  t.write(c + "Profile 1/Extensions/aaaa/9.0/manifest.json", R"({"name":"Copy"})");
  // Exists in this profile alone, so its record shows that the second profile is read as well. The
  // 9.0 copy of aaaa loses to the one in Default although its version is higher.
  t.write(c + "Profile 1/Extensions/eeee/1.0/manifest.json", R"({"name":"apple"})");
  t.write(c + "Profile2/Extensions/ffff/1.0/manifest.json", R"({"name":"Hidden"})");
  t.write(c + "My Profile 3/Extensions/gggg/1.0/manifest.json", R"({"name":"Hidden"})");
  // The same id in another browser is another record.
  t.write(std::string(kEdge) + "Default/Extensions/aaaa/1.0/manifest.json", R"({"name":"Edge copy"})");
  t.write(std::string(kBrave) + "Default/Extensions/hhhh/1.0/manifest.json", R"({"name":"Brave one"})");
  t.write(std::string(kArc) + "Default/Extensions/iiii/1.0/manifest.json", R"({"name":"Arc one"})");

  // The missing home adds nothing and does not stop the scan. Records are ordered by browser, then
  // by name in lower case: "Password Keeper" lands between "cccc" and "zeta tool", where a plain
  // byte order would put it first among the Chrome records.
  auto list = scan_homes({t.path("alice"), t.path("missing"), t.path("bob")});
  EXPECT_EQ(records_to_json(list),
            "[{\"browser\":\"Arc\",\"name\":\"Arc one\",\"ext_id\":\"iiii\"},"
            "{\"browser\":\"Brave\",\"name\":\"Brave one\",\"ext_id\":\"hhhh\"},"
            "{\"browser\":\"Chrome\",\"name\":\"__MSG_missing__\",\"ext_id\":\"dddd\"},"
            "{\"browser\":\"Chrome\",\"name\":\"apple\",\"ext_id\":\"eeee\"},"
            "{\"browser\":\"Chrome\",\"name\":\"cccc\",\"ext_id\":\"cccc\",\"version\":\"1.0\"},"
            "{\"browser\":\"Chrome\",\"name\":\"Password Keeper\",\"ext_id\":\"aaaa\",\"version\":\"1.10.0\","
            "\"permissions\":[\"tabs\",\"storage\"],\"host_permissions\":[\"<all_urls>\"]},"
            "{\"browser\":\"Chrome\",\"name\":\"zeta tool\",\"ext_id\":\"bbbb\"},"
            "{\"browser\":\"Edge\",\"name\":\"Edge copy\",\"ext_id\":\"aaaa\"}]");
}

TEST(ExtensionsInventory, LocalesAreNotReadOutsideTheExtension) {
  TempTree t;
  const std::string c = kChrome;
  // Counted from aaaa/1/_locales, the three steps up lead to aaaa/1, aaaa and Extensions, so the
  // path would end at Extensions/x/messages.json.
  t.write(c + "Default/Extensions/aaaa/1/manifest.json", R"({"name":"__MSG_n__","default_locale":"../../../x"})");
  // Where the refused locale would have led.
  t.write(c + "Default/Extensions/x/messages.json", R"({"n":{"message":"leaked"}})");
  t.write(c + "Default/Extensions/aaaa/1/_locales/en/messages.json", R"({"n":{"message":"proper"}})");
  auto list = scan_homes({t.path("alice")});
  // Stops the test here on an empty list, since list[0] below would then be out of range.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].name, "proper");
}

TEST(ExtensionsInventory, LinkedFoldersCannotMultiplyTheWorkOfOneHome) {
  // Profiles linked to one profile, each listing extensions linked to one
  // extension: the listings multiply, so one home's walk is bounded and the
  // rest of that home is left out; other homes are scanned as usual.
  TempTree t;
  const std::string c = kChrome;
  constexpr int kLinks = 100;
  t.write(c + "Default/Extensions/real/1.0/manifest.json", R"({"name":"Real"})");
  for (int i = 0; i < kLinks; ++i) {
    // Link targets are relative to the link's own folder. Default ends up with 101 extension
    // folders, and 101 profiles lead to them, so a full walk would meet 101 × 101 = 10201 entries.
    t.link(c + "Default/Extensions/l" + std::to_string(i), "real");
    t.link(c + "Profile " + std::to_string(i), "Default");
  }
  // This sits in alice's home, which has to be used up by Chrome before Arc is reached. The walk
  // order therefore matters here, although Arc sorts before Chrome in the result.
  t.write("alice/Library/Application Support/Arc/User Data/Default/Extensions/late/1/manifest.json",
          R"({"name":"Late"})");
  t.write(std::string(kBrave) + "Default/Extensions/hhhh/1.0/manifest.json", R"({"name":"Brave one"})");

  auto list = scan_homes({t.path("alice"), t.path("bob")});
  size_t chrome = 0;
  bool late = false, brave = false;
  for (const auto& e : list) {
    chrome += e.browser == "Chrome";
    late = late || e.ext_id == "late";
    brave = brave || e.ext_id == "hhhh";
  }
  // An id is listed once per browser, so even a walk of all the profiles could give at most "real"
  // and the 100 links.
  EXPECT_LE(chrome, static_cast<size_t>(kLinks + 1));
  EXPECT_FALSE(late);
  // Bob's record shows that the bound is counted per home and not over the whole scan.
  EXPECT_TRUE(brave);
}

TEST(ExtensionsInventory, LinkedCopiesOfALargeManifestCannotFillMemory) {
  // One manifest with a 600 KB name, reached through 100 linked extension
  // folders: each would be a record of its own with its own copy.
  TempTree t;
  const std::string c = kChrome;
  t.write(c + "Default/Extensions/big/1.0/manifest.json", R"({"name":")" + std::string(600'000, 'n') + R"("})");
  for (int i = 0; i < 100; ++i) t.link(c + "Default/Extensions/l" + std::to_string(i), "big");
  t.write(std::string(kBrave) + "Default/Extensions/hhhh/1.0/manifest.json", R"({"name":"Brave one"})");
  size_t text = 0;
  bool brave = false;
  for (const auto& e : scan_homes({t.path("alice"), t.path("bob")})) {
    text += e.name.size();
    brave = brave || e.ext_id == "hhhh";
  }
  // Allows 1024 bytes of name for each entry a home may hold, and one entry more. Whether long
  // names are shortened or their records dropped is left open by this check.
  EXPECT_LE(text, (kMaxEntriesPerHome + 1) * 1024);
  EXPECT_TRUE(brave);
}

TEST(ExtensionsInventory, VersionKeysCompareByNumericPieces) {
  EXPECT_EQ(version_key("1.10.0_0"), (std::vector<uint64_t>{1, 10, 0, 0}));
  // A leading plus is accepted, while "x", the empty piece and a number too large for 64 bits each
  // count as 0. Pieces keep their place, so the key still has four numbers.
  EXPECT_EQ(version_key("+3.x..99999999999999999999"), (std::vector<uint64_t>{3, 0, 0, 0}));
  // Vectors compare piece by piece and a prefix is the smaller one: [2] comes before [2,0].
  EXPECT_LT(version_key("2"), version_key("2.0"));
  EXPECT_LT(version_key("1.2.0_0"), version_key("1.10.0_0"));
}

TEST(ExtensionsInventory, ReadsAllSitesOnlyForEveryHost) {
  struct Row {
    std::string name;
    std::vector<std::string> permissions, host_permissions;
    bool all;
  };
  const std::vector<Row> rows = {
      {"all urls as host permission", {}, {"<all_urls>"}, true},
      {"https wildcard under permissions", {"https://*/*"}, {}, true},
      {"any scheme", {}, {"*://*/*"}, true},
      {"one host", {"https://example.com/*"}, {"*://*.example.com/*"}, false},
      {"other scheme", {"ftp://*/*"}, {}, false},
      {"case differs", {"<ALL_URLS>"}, {}, false},
      {"empty", {}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BrowserExtension e;
    e.permissions = row.permissions;
    e.host_permissions = row.host_permissions;
    EXPECT_EQ(reads_all_sites(e), row.all);
  }
}

}  // namespace
}  // namespace velko::core::inventory::extensions
