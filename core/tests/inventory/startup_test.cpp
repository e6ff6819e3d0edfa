/*
 * Checks how launch property lists and cron tables become startup records, and how single records
 * and lines are judged. The scan tests lay out system launch folders, home folders and a crontab
 * folder in a temporary tree, pass their paths to scan, and compare the sorted result. Two table
 * tests call is_cron_environment_line and unusual_location directly, without touching the disk.
 * The last test runs public sample lists through scan_launch_dir, which appends to a vector owned
 * by the caller.
 */
#include "inventory/startup.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "util/text.h"

namespace velko::core::inventory::startup {
namespace {

using testing::binary_plist;
using testing::TempTree;
using testing::xml_plist;

// Items found through the folder list get the scope "system", those found under a home and in
// crontabs get "user". Order is by kind first and then by label without regard to case, so
// "alpha.daemon" comes before "Beta.daemon", and the agent without a label comes before the
// labelled one.
TEST(StartupInventory, ScansLaunchFoldersHomesAndCronTables) {
  TempTree t;
  // With no Program key, the program is the first entry of ProgramArguments; the "--quiet"
  // argument does not reach the record.
  t.write("Library/LaunchAgents/com.example.updater.plist",
          xml_plist({{"Label", std::string("com.example.updater")},
                     {"ProgramArguments", std::vector<std::string>{"/usr/local/bin/updater", "--quiet"}},
                     {"RunAtLoad", true}}));
  // A list with neither a label nor a program gives no item, and an empty label counts as none.
  // The .txt file below is left out for its extension although its content would parse.
  t.write("Library/LaunchAgents/nothing.plist", xml_plist({{"KeepAlive", true}}));
  t.write("Library/LaunchAgents/empty-label.plist", xml_plist({{"Label", std::string("")}}));
  t.write("Library/LaunchAgents/readme.txt", xml_plist({{"Label", std::string("not a plist name")}}));
  // RunAtLoad holds the string "true" here, not a boolean, so the record must say false; Disabled
  // is a real boolean and is taken over.
  t.write("Library/LaunchDaemons/b.plist",
          binary_plist({{"Label", std::string("Beta.daemon")}, {"Program", std::string("/opt/b")},
                        {"RunAtLoad", std::string("true")}, {"Disabled", true}}));
  t.write("Library/LaunchDaemons/a.plist", xml_plist({{"Label", std::string("alpha.daemon")}}));
  t.write("Library/LaunchDaemons/broken.plist", "<plist><dict>");
  t.write("Users/alice/Library/LaunchAgents/local.plist", xml_plist({{"Program", std::string("bin/tool")}}));
  // Only the last line is a job: the comment, the blank line and the three settings are dropped.
  // Its outer spaces and the carriage return are trimmed, while the spacing between its fields
  // stays. Dropping settings also keeps values such as API_TOKEN out of the records.
  t.write("tabs/alice",
          "# m h dom mon dow command\n"
          "\n"
          "MAILTO=alice@example.com\n"
          "API_TOKEN = s3cr3t\n"
          "\"QUOTED\"=x\n"
          "  */5 * * * * /usr/bin/true  \r\n");
  t.write("tabs/bob", std::string("0 1 * * * /bin/date\xff\n"));  // not UTF-8: skipped

  // One launch folder and one home do not exist; both must add nothing and leave the other results
  // intact.
  auto items = scan({{t.path("Library/LaunchAgents"), "launch_agent"},
                     {t.path("Library/LaunchDaemons"), "launch_daemon"},
                     {t.path("Library/Missing"), "launch_daemon"}},
                    {t.path("Users/alice"), t.path("Users/nobody")}, t.path("tabs"));
  const std::string r = t.path();
  EXPECT_EQ(records_to_json(items),
            "[{\"kind\":\"cron\",\"scope\":\"user\",\"label\":\"crontab: alice\",\"program\":\"*/5 * * * * "
            "/usr/bin/true\",\"path\":\"" + r + "/tabs/alice\",\"run_at_load\":false,\"disabled\":false},"
            "{\"kind\":\"launch_agent\",\"scope\":\"user\",\"program\":\"bin/tool\",\"path\":\"" + r +
                "/Users/alice/Library/LaunchAgents/local.plist\",\"run_at_load\":false,\"disabled\":false},"
            "{\"kind\":\"launch_agent\",\"scope\":\"system\",\"label\":\"com.example.updater\","
            "\"program\":\"/usr/local/bin/updater\",\"path\":\"" + r +
                "/Library/LaunchAgents/com.example.updater.plist\",\"run_at_load\":true,\"disabled\":false},"
            "{\"kind\":\"launch_daemon\",\"scope\":\"system\",\"label\":\"alpha.daemon\",\"path\":\"" + r +
                "/Library/LaunchDaemons/a.plist\",\"run_at_load\":false,\"disabled\":false},"
            "{\"kind\":\"launch_daemon\",\"scope\":\"system\",\"label\":\"Beta.daemon\",\"program\":\"/opt/b\","
            "\"path\":\"" + r + "/Library/LaunchDaemons/b.plist\",\"run_at_load\":false,\"disabled\":true}]");
}

// Eve's Library leads out of her home, so its list is ignored. Ann's link is relative to
// Users/ann/Library and resolves to Users/ann/Real, which is still inside, so its list is read.
TEST(StartupInventory, HomeAgentsAreNotReadThroughLinksOutOfTheHome) {
  TempTree t;
  t.write("elsewhere/LaunchAgents/x.plist", xml_plist({{"Label", std::string("outside")}}));
  t.link("Users/eve/Library", t.path("elsewhere"));
  t.write("Users/ann/Real/x.plist", xml_plist({{"Label", std::string("inside")}}));
  t.link("Users/ann/Library/LaunchAgents", "../Real");
  auto items = scan({}, {t.path("Users/eve"), t.path("Users/ann")}, t.path("none"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "inside");
}

TEST(StartupInventory, LongLabelsAndProgramsAreCutSoLinkedCopiesCannotExhaustMemory) {
  // Every link to one large property list would otherwise keep its whole
  // label and program again.
  TempTree t;
  // The single leading byte puts each two-byte character at an odd offset. A cut after an even
  // number of bytes would therefore split a character, and the label must then end one byte
  // earlier, which is why the size check allows the limit minus one.
  std::string long_label = "a";
  for (int i = 0; i < 100000; ++i) long_label += "\xc3\xa9";  // e-acute, two bytes each
  const std::string long_program = "/" + std::string(300000, 'p');
  t.write("home/Library/LaunchAgents/big.plist",
          xml_plist({{"Label", long_label}, {"Program", long_program}}));
  for (int i = 0; i < 8; ++i) t.link("home/Library/LaunchAgents/copy" + std::to_string(i) + ".plist", "big.plist");
  auto items = scan({}, {t.path("home")}, t.path("none"));
  // Nine items are the original and its eight links; links that stay inside the home are followed,
  // not merged.
  ASSERT_EQ(items.size(), 9u);
  for (const auto& item : items) {
    ASSERT_TRUE(item.label && item.program);
    EXPECT_LE(item.label->size(), kMaxStartupTextBytes);
    EXPECT_GE(item.label->size(), kMaxStartupTextBytes - 1);
    EXPECT_TRUE(util::is_valid_utf8(*item.label));
    EXPECT_TRUE(long_label.starts_with(*item.label));
    // The program is plain ASCII, so its cut falls exactly on the limit.
    EXPECT_EQ(*item.program, long_program.substr(0, kMaxStartupTextBytes));
  }
}

// A setting is a name, bare or in quotes, followed by an equals sign with optional spaces around
// it. The name may start with a letter or underscore but not a digit, and may not be empty. In "0
// * * * * A=1 /bin/x" the equals sign belongs to the command, so the line stays a job.
TEST(StartupInventory, CronEnvironmentLinesAreSettings) {
  struct Row {
    std::string line;
    bool setting;
  };
  const std::vector<Row> rows = {
      {"MAILTO=root", true},     {"PATH = /usr/bin:/bin", true}, {"'HOME'=/tmp", true},
      {"_X=1", true},            {"0 * * * * A=1 /bin/x", false}, {"@reboot /bin/start", false},
      {"*/5 * * * * env", false}, {"1X=2", false},                 {"=value", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(is_cron_environment_line(row.line), row.setting);
  }
}

// Relative paths count as unusual, while a missing or empty program does not, since there is
// nothing to judge. Matching is case-sensitive: "Downloads" is flagged and "downloads" is not.
TEST(StartupInventory, UnusualLocationJudgesTheProgramText) {
  struct Row {
    std::optional<std::string> program;
    bool unusual;
  };
  const std::vector<Row> rows = {
      {"/Users/a/Downloads/x", true}, {"/Users/a/.Trash/x", true}, {"/private/tmp/x", true},
      {"/tmp/x", true},               {"/var/tmp/x", true},       {"bin/tool", true},
      {"/usr/local/bin/x", false},    {std::nullopt, false},      {"", false},
      {"/Users/a/downloads/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program.value_or("<none>"));
    StartupItem item;
    item.program = row.program;
    EXPECT_EQ(unusual_location(item), row.unusual);
  }
}

TEST(StartupInventory, PublicPropertyListsNeverCrashTheScan) {
  const std::string dir = testing::public_plists();
  if (dir.empty()) GTEST_SKIP() << "VELKO_TESTDATA/plist-public not found";
  TempTree t;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The added .plist ending matters, because files with other endings are passed over and would
    // never reach the parser.
    t.write("LaunchDaemons/" + e.path().filename().string() + ".plist", bytes);
    t.write("LaunchDaemons/cut-" + e.path().filename().string() + ".plist", bytes.substr(0, bytes.size() / 2));
  }
  std::vector<StartupItem> items;
  scan_launch_dir(t.path("LaunchDaemons"), "launch_daemon", "system", items);
  // Damaged input may give fewer items, but an item must carry at least a label or a program.
  for (const auto& i : items) EXPECT_TRUE(i.label || i.program);
}

}  // namespace
}  // namespace velko::core::inventory::startup
