/*
 * Checks how application bundles on disk become sorted software records. Each test builds a
 * temporary folder tree with fixture-made property lists, then calls scan_dirs on whole folders or
 * parse_app on one bundle. Results are compared as JSON text or field by field, so record order
 * and left-out empty fields count as well as values. The last test feeds public sample lists,
 * whole and cut short, through the same scan.
 */
#include "inventory/software.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velko::core::inventory::software {
namespace {

using testing::binary_plist;
using testing::TempTree;
using testing::xml_plist;

TEST(SoftwareInventory, ScansBundlesOfEveryFolderIntoSortedRecords) {
  TempTree t;
  t.write("Apps/Safari.app/Contents/Info.plist",
          xml_plist({{"CFBundleName", std::string("Safari")},
                     {"CFBundleIdentifier", std::string("com.apple.Safari")},
                     {"CFBundleShortVersionString", std::string("17.1")},
                     {"CFBundleVersion", std::string("")},
                     {"LSMinimumSystemVersion", std::string("13.0")}}));
  // Binary Info.plist without a name: the file name names it.
  t.write("Apps/Numbers.app/Contents/Info.plist",
          binary_plist({{"CFBundleIdentifier", std::string("com.apple.iWork.Numbers")},
                        {"CFBundleVersion", std::string("7034")}}));
  t.write("Apps/Tool.APP/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("Tool")}}));
  t.mkdir("Apps/Empty.app/Contents");
  t.write("Apps/Array.app/Contents/Info.plist", "<plist><array><string>x</string></array></plist>");
  t.write("Apps/Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundleName</key>");
  // A name of the wrong type counts as no name, so the record falls back to the file name "Wrong"
  // instead of being dropped.
  t.write("Apps/Wrong.app/Contents/Info.plist", xml_plist({{"CFBundleName", true}}));
  t.write("Utils/zebra.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("Zebra")}}));
  t.write("Utils/mail.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("alpha")}}));
  // A bundle linked from outside the folder is not followed.
  t.write("Elsewhere/Evil.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("Evil")}}));
  t.link("Apps/Evil.app", t.path("Elsewhere/Evil.app"));

  // Apps is passed twice and Missing does not exist, yet each bundle must appear once and the
  // absent folder must not fail the scan.
  auto items = scan_dirs({t.path("Apps"), t.path("Utils"), t.path("Missing"), t.path("Apps")});
  const std::string a = t.path("Apps");
  const std::string u = t.path("Utils");
  // Order ignores case and folder: "alpha" from Utils comes before "Numbers" from Apps. Safari has
  // no "build" key because its CFBundleVersion is an empty string.
  EXPECT_EQ(records_to_json(items),
            "[{\"name\":\"alpha\",\"path\":\"" + u + "/mail.app\"},"
            "{\"name\":\"Numbers\",\"bundle_id\":\"com.apple.iWork.Numbers\",\"build\":\"7034\",\"path\":\"" + a +
                "/Numbers.app\"},"
            "{\"name\":\"Safari\",\"bundle_id\":\"com.apple.Safari\",\"version\":\"17.1\",\"min_os\":\"13.0\","
            "\"path\":\"" + a + "/Safari.app\"},"
            "{\"name\":\"Wrong\",\"path\":\"" + a + "/Wrong.app\"},"
            "{\"name\":\"Zebra\",\"path\":\"" + u + "/zebra.app\"}]");
}

TEST(SoftwareInventory, NamesEqualButForCaseKeepDiscoveryOrder) {
  TempTree t;
  t.write("A/one.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("Mail")}}));
  t.write("B/two.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("mail")}}));
  t.write("C/three.app/Contents/Info.plist", xml_plist({{"CFBundleName", std::string("MAIL")}}));
  // Folders are given as C, A, B, so sorting ties by path would put "Mail" first and fail here.
  auto items = scan_dirs({t.path("C"), t.path("A"), t.path("B")});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "MAIL");
  EXPECT_EQ(items[1].name, "Mail");
  EXPECT_EQ(items[2].name, "mail");
}

TEST(SoftwareInventory, ParsesOneBundleByPath) {
  TempTree t;
  t.write("X/Calc.app/Contents/Info.plist", binary_plist({{"CFBundleShortVersionString", std::string("2.1")}}));
  auto item = parse_app(t.path("X/Calc.app"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, "Calc");
  EXPECT_EQ(item->version, "2.1");
  EXPECT_EQ(item->path, t.path("X/Calc.app"));
  EXPECT_FALSE(parse_app(t.path("X/None.app")).has_value());
}

TEST(SoftwareInventory, PublicPropertyListsNeverCrashTheScan) {
  const std::string dir = testing::public_plists();
  if (dir.empty()) GTEST_SKIP() << "VELKO_TESTDATA/plist-public not found";
  TempTree t;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string name = e.path().filename().string();
    t.write("Apps/" + name + ".app/Contents/Info.plist", bytes);
    // Truncated copies too.
    for (size_t cut : {size_t{1}, bytes.size() / 3, bytes.size() / 2, bytes.size() > 1 ? bytes.size() - 1 : 0}) {
      // Short inputs can give equal cuts, and equal cuts share a file name: 3 bytes give 1, 1, 1
      // and 2, hence two extra bundles.
      t.write("Apps/" + name + "-" + std::to_string(cut) + ".app/Contents/Info.plist", bytes.substr(0, cut));
    }
    ++n;
  }
  // Without a minimum count, a nearly empty sample folder would let the test pass with nothing
  // tried.
  ASSERT_GT(n, 10u);
  auto items = scan_dirs({t.path("Apps")});
  // The bound is one whole copy plus at most four cuts per sample; unreadable ones may yield no
  // record.
  EXPECT_LE(items.size(), 5 * n);
  for (const auto& item : items) EXPECT_FALSE(item.name.empty());
}

}  // namespace
}  // namespace velko::core::inventory::software
