#include "detect/yara_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "detect_test_util.h"

namespace velko::core::detect {
namespace {

using testing::TempDir;

std::vector<std::string> rule_names(const std::vector<YaraMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.rule);
  return out;
}

TEST(YaraLoadDir, CompilesYarAndYaraFilesInTheirOwnNamespaces) {
  TempDir dir;
  // The same rule name in both files compiles only because each file has a
  // namespace of its own.
  dir.write("a.yar", "rule same { strings: $a = \"alpha\" condition: $a }");
  dir.write("b.yara", "rule same { strings: $b = \"bravo\" condition: $b }");
  dir.write("c.txt", "this is not a rule");
  dir.write("d.YAR", "rule upper { condition: true }");
  auto load = YaraRules::load_dir(dir.path().string(), 10, 0);
  ASSERT_TRUE(load.ok()) << load.error().text();
  EXPECT_EQ(load->rules.rule_count(), 2u);
  EXPECT_TRUE(load->failures.empty());
  auto m = load->rules.scan(std::string_view("alpha and bravo"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(rule_names(m.value()), (std::vector<std::string>{"same", "same"}));
}

TEST(YaraLoadDir, LeavesOutBadFilesAndReportsThem) {
  TempDir dir;
  dir.write("bad.yar", "rule broken { condition: }");
  dir.write("include.yar", "include \"/etc/hostname\"\nrule inc { condition: true }");
  dir.write("latin1.yar", "rule l { meta: d = \"\xE9\" condition: true }");
  dir.write("good.yar", "rule good { condition: true }");
  std::filesystem::create_directory(dir.file("dir.yar"));
  auto load = YaraRules::load_dir(dir.path().string(), 10, 0);
  ASSERT_TRUE(load.ok()) << load.error().text();
  EXPECT_EQ(load->rules.rule_count(), 1u);
  ASSERT_EQ(load->failures.size(), 4u);
  EXPECT_EQ(load->failures[0].file, "bad.yar");
  EXPECT_NE(load->failures[0].error.find("line 1: syntax error"), std::string::npos) << load->failures[0].error;
  EXPECT_EQ(load->failures[1].file, "dir.yar");
  EXPECT_EQ(load->failures[1].error, "Is a directory");
  EXPECT_EQ(load->failures[2].file, "include.yar");
  EXPECT_NE(load->failures[2].error.find("include"), std::string::npos) << load->failures[2].error;
  EXPECT_EQ(load->failures[3], (YaraLoadFailure{"latin1.yar", "stream did not contain valid UTF-8"}));
}

TEST(YaraLoadDir, EmptyOrMissingFoldersGiveNoRules) {
  TempDir dir;
  dir.write("only.yar", "rule x { condition: ");
  for (const std::string& path : {dir.file("missing"), dir.path().string()}) {
    SCOPED_TRACE(path);
    auto load = YaraRules::load_dir(path, 10, 0);
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(load->rules.rule_count(), 0u);
    auto scan = load->rules.scan(std::string_view("anything"));
    ASSERT_TRUE(scan.ok());
    EXPECT_TRUE(scan->empty());
  }
}

TEST(YaraLoadDir, NamespacesDropEveryTrailingSuffixSoClashesFailTheLoad) {
  TempDir dir;
  dir.write("x.yar", "rule dup { condition: true }");
  dir.write("x.yar.yara", "rule dup { condition: true }");
  auto load = YaraRules::load_dir(dir.path().string(), 10, 0);
  ASSERT_FALSE(load.ok());
  EXPECT_EQ(load.error().text().rfind("content: x.yar.yara: line 1: duplicated identifier", 0), 0u)
      << load.error().text();
}

TEST(YaraScan, RanksMatchesByScoreThenName) {
  auto rules = YaraRules::from_source(R"(
      rule zeta { meta: score = 80 condition: true }
      rule alpha { meta: score = 80 condition: true }
      rule mid { meta: score = 90 description = "first" description = "second" condition: true }
      rule high { meta: score = 120 condition: true }
      rule low { meta: score = -5 condition: true }
      rule plain { condition: true }
      rule text_score { meta: score = "99" condition: true }
      rule nomatch { condition: false }
  )",
                                      10, 0);
  ASSERT_TRUE(rules.ok()) << rules.error().text();
  EXPECT_EQ(rules->rule_count(), 8u);
  auto m = rules->scan(std::string_view("x"));
  ASSERT_TRUE(m.ok());
  const std::vector<YaraMatch> expected = {
      {"high", std::nullopt, 100}, {"mid", "second", 90},        {"alpha", std::nullopt, 80},
      {"zeta", std::nullopt, 80},  {"plain", std::nullopt, 75}, {"text_score", std::nullopt, 75},
      {"low", std::nullopt, 0},
  };
  EXPECT_EQ(m.value(), expected);
}

TEST(YaraScan, TimeLimitFailsTheScan) {
  auto rules = YaraRules::from_source("rule r { strings: $a = \"needle\" condition: $a }", 0, 1);
  ASSERT_TRUE(rules.ok());
  auto m = rules->scan(std::string(1 << 20, 'h'));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "content: yara: scan timed out");
  EXPECT_FALSE(is_yara_thread_limit(m.error()));
}

TEST(YaraScan, MoreConcurrentScansThanTheLibraryLimitAllSucceed) {
  auto rules = YaraRules::from_source("rule r { strings: $a = \"needle\" condition: $a }", 10, 0);
  ASSERT_TRUE(rules.ok());
  const std::string data = std::string(200000, 'h') + "needle";
  constexpr int kThreads = 48;  // above the library's 32
  std::vector<int> found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto m = rules->scan(std::string_view(data));
        if (m.ok() && m->size() == 1) ++found[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(found[t], 5) << t;
}

TEST(YaraPublicRules, LoadAndDetectEicar) {
  VELKO_REQUIRE_TESTDATA("yara-public");
  auto load = YaraRules::load_dir(testing::testdata("yara-public"), 10, 0);
  ASSERT_TRUE(load.ok()) << load.error().text();
  for (const auto& f : load->failures) ADD_FAILURE() << f.file << ": " << f.error;
  EXPECT_EQ(load->rules.rule_count(), 140u);
  auto m = load->rules.scan(testing::eicar_text());
  ASSERT_TRUE(m.ok());
  ASSERT_FALSE(m->empty());
  EXPECT_EQ(m->front(), (YaraMatch{"Multi_EICAR_ac8f42d6", std::nullopt, 75}));
  auto clean = load->rules.scan(std::string_view("an ordinary text file\n"));
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->empty());
}

}  // namespace
}  // namespace velko::core::detect
