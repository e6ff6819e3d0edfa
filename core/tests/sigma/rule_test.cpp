/*
 * Checks how a detection rule written as YAML text becomes a rule object, and what that object
 * then answers. A default text is assembled from parts, a test replaces some of them, and
 * Rule::parse either yields a rule or an error whose wording is compared. Parsed rules are then
 * inspected through their accessors, run against process events wrapped in a ProcessView, or asked
 * for a verdict. Results are tested for success before they are dereferenced, because a failed
 * parse has no rule to read.
 */
#include "detect/sigma/rule.h"

#include <gtest/gtest.h>

namespace velko::core::detect::sigma {
namespace {

// A rule text whose parts can be replaced one by one.
struct RuleText {
  // Each part carries its own final newline, since str() joins them with nothing in between. A
  // replacement without one would run into the next part and change the YAML.
  std::string head = "title: Test Rule\n";
  std::string id;
  std::string level;
  std::string tags;
  std::string logsource = "logsource:\n  product: macos\n  category: process_creation\n";
  std::string detection = "detection:\n  selection:\n    Image|endswith: /csrutil\n  condition: selection\n";

  std::string str() const { return head + id + level + tags + logsource + detection; }
};

TEST(Rule, ParsesIdentityLevelAndTags) {
  struct Row {
    std::string name;
    RuleText text;
    std::string id;
    events::Severity severity;
    std::vector<std::string> mitre;
  };
  // Applies one edit to a fresh default text, so no row can inherit a change from the row before
  // it.
  auto with = [](auto f) {
    RuleText t;
    f(t);
    return t;
  };
  using S = events::Severity;
  // An id is taken from text or a non-negative integer, and otherwise the title stands in.
  // Integers are rewritten in decimal, so 0x2A gives "42", while the quoted '042' is text and
  // keeps its zero. An empty quoted id is still text, so it stays empty instead of falling back.
  // Levels ignore case but are not trimmed: unknown words, including 'high ' with its blank, give
  // Info, whereas an absent or non-text level gives Medium.
  const Row rows[] = {
      {"defaults", RuleText{}, "Test Rule", S::Medium, {}},
      {"text id", with([](RuleText& t) { t.id = "id: 3603f18a-ec15\n"; }), "3603f18a-ec15", S::Medium, {}},
      {"integer id", with([](RuleText& t) { t.id = "id: 42\n"; }), "42", S::Medium, {}},
      {"hex id", with([](RuleText& t) { t.id = "id: 0x2A\n"; }), "42", S::Medium, {}},
      {"quoted number id", with([](RuleText& t) { t.id = "id: '042'\n"; }), "042", S::Medium, {}},
      {"negative id", with([](RuleText& t) { t.id = "id: -1\n"; }), "Test Rule", S::Medium, {}},
      {"fractional id", with([](RuleText& t) { t.id = "id: 1.5\n"; }), "Test Rule", S::Medium, {}},
      {"boolean id", with([](RuleText& t) { t.id = "id: true\n"; }), "Test Rule", S::Medium, {}},
      {"null id", with([](RuleText& t) { t.id = "id:\n"; }), "Test Rule", S::Medium, {}},
      {"list id", with([](RuleText& t) { t.id = "id: [a]\n"; }), "Test Rule", S::Medium, {}},
      {"empty id", with([](RuleText& t) { t.id = "id: ''\n"; }), "", S::Medium, {}},
      {"level HIGH", with([](RuleText& t) { t.level = "level: HIGH\n"; }), "Test Rule", S::High, {}},
      {"level Critical", with([](RuleText& t) { t.level = "level: Critical\n"; }), "Test Rule", S::Critical, {}},
      {"level low", with([](RuleText& t) { t.level = "level: low\n"; }), "Test Rule", S::Low, {}},
      {"level informational", with([](RuleText& t) { t.level = "level: informational\n"; }), "Test Rule", S::Info, {}},
      {"level severe", with([](RuleText& t) { t.level = "level: severe\n"; }), "Test Rule", S::Info, {}},
      {"level number", with([](RuleText& t) { t.level = "level: 3\n"; }), "Test Rule", S::Medium, {}},
      {"level trailing blank", with([](RuleText& t) { t.level = "level: 'high '\n"; }), "Test Rule", S::Info, {}},
      {"tags", with([](RuleText& t) {
         // Tags that name no technique are dropped, and the rest keep their order and their
         // duplicates, which is why T1059.004 is expected twice.
         t.tags = "tags:\n  - attack.execution\n  - attack.t1059.004\n  - attack.t1059.004\n  - cve.2024\n";
       }),
       "Test Rule", S::Medium, {"T1059.004", "T1059.004"}},
      {"tags not techniques", with([](RuleText& t) {
         // The prefix is case-sensitive and a digit must follow the "t", which rules out
         // attack.T1059, attack.t and attack.ta0002. Characters after that digit are not checked,
         // so attack.t1a passes and is upper-cased to T1A. The number 5 is not text and is skipped
         // without failing the rule.
         t.tags = "tags: [attack.T1059, attack.t, attack.ta0002, attack.t1a, 5, attack.t1548.001x]\n";
       }),
       "Test Rule", S::Medium, {"T1A", "T1548.001X"}},
      {"tags not a list", with([](RuleText& t) { t.tags = "tags: attack.t1059\n"; }), "Test Rule", S::Medium, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto rule = Rule::parse(r.text.str());
    ASSERT_TRUE(rule.ok()) << rule.error().to_string();
    EXPECT_EQ(rule->id(), r.id);
    EXPECT_EQ(rule->title(), "Test Rule");
    EXPECT_EQ(rule->severity(), r.severity);
    EXPECT_EQ(rule->mitre(), r.mitre);
    EXPECT_EQ(rule->category(), Category::ProcessCreation);
  }
}

// Errors are compared as whole strings, so the stage prefix, the quoted name and the position are
// all part of what callers can rely on. Rows with two faults also fix which one is reported first,
// for example the title before the category.
TEST(Rule, RefusesOutsideTheSubset) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  auto with = [](auto f) {
    RuleText t;
    f(t);
    return t.str();
  };
  const Row rows[] = {
      {"empty file", "", "yaml: no document"},
      {"two documents", RuleText{}.str() + "---\n" + RuleText{}.str(), "yaml: more than one document"},
      {"not utf-8", "title: \xFF\n", "yaml: invalid UTF-8"},
      {"top level list", "- a\n- b\n", "missing `title`"},
      {"no title", with([](RuleText& t) { t.head = ""; }), "missing `title`"},
      {"title not text", with([](RuleText& t) { t.head = "title: 5\n"; }), "missing `title`"},
      {"no title nor category", with([](RuleText& t) { t.head = "", t.logsource = ""; }), "missing `title`"},
      {"duplicate title", with([](RuleText& t) { t.head = "title: a\ntitle: b\n"; }),
       "yaml: duplicate key `title` at line 2, column 1"},
      {"product only", with([](RuleText& t) { t.logsource = "logsource:\n  product: macos\n"; }),
       "missing `logsource.category`"},
      {"no logsource", with([](RuleText& t) { t.logsource = ""; }), "missing `logsource.category`"},
      {"category not text", with([](RuleText& t) { t.logsource = "logsource:\n  category: [a]\n"; }),
       "missing `logsource.category`"},
      {"category case", with([](RuleText& t) { t.logsource = "logsource:\n  category: File_Event\n"; }),
       "unsupported logsource.category `File_Event`"},
      {"category empty", with([](RuleText& t) { t.logsource = "logsource:\n  category: ''\n"; }),
       "unsupported logsource.category ``"},
      {"category network", with([](RuleText& t) { t.logsource = "logsource:\n  category: network_connection\n"; }),
       "unsupported logsource.category `network_connection`"},
      {"no detection", with([](RuleText& t) { t.detection = ""; }), "missing `detection`"},
      {"detection list", with([](RuleText& t) { t.detection = "detection: [a]\n"; }), "missing `detection`"},
      {"no condition", with([](RuleText& t) { t.detection = "detection:\n  sel:\n    Image: x\n"; }),
       "missing `detection.condition`"},
      {"condition list", with([](RuleText& t) {
         // Both items name a real selection, yet a list is treated like a missing condition
         // because the condition has to be a single text.
         t.detection = "detection:\n  sel:\n    Image: x\n  condition:\n    - sel\n    - sel\n";
       }),
       "missing `detection.condition`"},
      {"timeframe", with([](RuleText& t) {
         // Apart from the condition, a text key under detection is read as a selection. The
         // timeframe is therefore refused for its scalar value, not ignored, which would leave a
         // rule broader than written.
         t.detection = "detection:\n  sel:\n    Image: x\n  timeframe: 5m\n  condition: sel\n";
       }),
       "field: selection must be a mapping or a list"},
      {"keyword list", with([](RuleText& t) {
         t.detection = "detection:\n  keywords:\n    - evil\n    - bad\n  condition: keywords\n";
       }),
       "field: selection item must be a mapping"},
      {"empty list selection", with([](RuleText& t) { t.detection = "detection:\n  sel: []\n  condition: sel\n"; }),
       "field: empty selection"},
      {"bad selection after condition", with([](RuleText& t) {
         // The condition also names an unknown selection, but the modifier error wins: selections
         // are read before the condition is resolved, whatever their order in the text.
         t.detection = "detection:\n  condition: sel and nothing\n  sel:\n    Image|windash: x\n";
       }),
       "field: unsupported modifier `windash`"},
      {"bad selection without condition", with([](RuleText& t) {
         // Here the condition is absent altogether, and the selection error still comes first.
         t.detection = "detection:\n  sel:\n    Image|exists: true\n";
       }),
       "field: unsupported modifier `exists`"},
      {"unknown selection", with([](RuleText& t) {
         t.detection = "detection:\n  sel:\n    Image: x\n  condition: sel and other\n";
       }),
       "condition: unknown selection `other`"},
      {"aggregation", with([](RuleText& t) {
         t.detection = "detection:\n  sel:\n    Image: x\n  condition: sel | count() by Image > 5\n";
       }),
       "condition: aggregation expressions (`|`) are not supported"},
      {"bad regex", with([](RuleText& t) {
         // The pattern is compiled while loading, so a broken expression fails the parse and not a
         // later match.
         t.detection = "detection:\n  sel:\n    CommandLine|re: '('\n  condition: sel\n";
       }),
       "regex: missing ): ("},
      {"duplicate selection", with([](RuleText& t) {
         t.detection = "detection:\n  sel:\n    Image: x\n  sel:\n    Image: y\n  condition: sel\n";
       }),
       "yaml: duplicate key `sel` at line 8, column 3"},
      {"syntax error", "title: [\n", "yaml: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto rule = Rule::parse(r.text);
    ASSERT_FALSE(rule.ok());
    // A bare prefix as the expected text marks the row whose remaining message is not pinned, so
    // only its start is compared.
    if (r.expected == "yaml: ")
      EXPECT_TRUE(rule.error().to_string().starts_with("yaml: ")) << rule.error().to_string();
    else
      EXPECT_EQ(rule.error().to_string(), r.expected);
  }
}

TEST(Rule, DetectionWalk) {
  // Only a condition naming no selection: loads and never matches.
  RuleText t;
  // With no selections, "all of them" ranges over an empty set. It must come out false, not
  // vacuously true, or such a rule would match every event.
  t.detection = "detection:\n  condition: all of them\n";
  auto rule = Rule::parse(t.str());
  ASSERT_TRUE(rule.ok()) << rule.error().to_string();
  EXPECT_TRUE(rule->selections().empty());
  events::ProcessExec e;
  // This path would satisfy the default detection, so the refusal below comes from the empty set
  // and not from an unsuitable event.
  e.target.path = "/usr/bin/csrutil";
  EXPECT_FALSE(rule->matches(ProcessView(e)));

  // Selections are kept by name in byte order, list items become groups,
  // non-text keys are skipped, a file category is read.
  t.logsource = "logsource:\n  category: file_event\n";
  // The text lists sel_b first, but "S" (0x53) sorts before "s" (0x73), so Sel_a comes out first.
  // The key 5 holds a plain text, which would be refused as a selection if the key were read.
  t.detection =
      "detection:\n  sel_b:\n    - TargetFilename: a\n    - TargetFilename: b\n  Sel_a:\n    Image: x\n"
      "  5: ignored\n  condition: 1 of them\n";
  rule = Rule::parse(t.str());
  ASSERT_TRUE(rule.ok()) << rule.error().to_string();
  EXPECT_EQ(rule->category(), Category::FileEvent);
  ASSERT_EQ(rule->selections().size(), 2u);
  EXPECT_EQ(rule->selections()[0].first, "Sel_a");
  EXPECT_EQ(rule->selections()[1].first, "sel_b");
  EXPECT_EQ(rule->selections()[1].second.groups().size(), 2u);
  EXPECT_EQ(rule->condition().debug(), "AnyOf[Sel_a, sel_b]");
}

TEST(Rule, GroupsAreAlternativesAndUnsupportedFieldsOnlyBlockTheirGroup) {
  RuleText t;
  // Fields inside a group must all hold, and one matching group is enough. The first group pairs
  // an unsupported field with a matching Image, the second spells its field in lower case, which
  // is not recognised, and the third is fully supported.
  t.detection =
      "detection:\n  sel:\n    - Hashes|contains: abc\n      Image|endswith: /csrutil\n"
      "    - image: /usr/bin/csrutil\n    - Image|endswith: /csrutil\n      CommandLine|contains: disable\n"
      "  condition: sel\n";
  auto rule = Rule::parse(t.str());
  ASSERT_TRUE(rule.ok()) << rule.error().to_string();
  events::ProcessExec e;
  e.target.path = "/usr/bin/csrutil";
  e.target.args = {"csrutil", "disable"};
  EXPECT_TRUE(rule->matches(ProcessView(e)));
  // Only the third group depends on "disable", so it now fails. The first two would still match on
  // the path if an unsupported field were merely skipped, so this result shows that they are
  // blocked.
  e.target.args = {"csrutil", "status"};
  EXPECT_FALSE(rule->matches(ProcessView(e)));
}

TEST(Rule, VerdictCarriesTheRule) {
  RuleText t;
  t.id = "id: r-1\n";
  t.level = "level: high\n";
  t.tags = "tags: [attack.t1518.001]\n";
  auto rule = Rule::parse(t.str());
  ASSERT_TRUE(rule.ok());
  // The time is passed in rather than read from a clock, so the verdict's timestamp can be
  // compared exactly.
  const auto now = util::DateTime::from_unix(1700000000, 5);
  auto v = rule->verdict(events::ProcessSubject{7, "/x"}, util::Json::object(), now);
  EXPECT_EQ(v.detector, events::Detector::Sigma);
  EXPECT_EQ(v.rule_id, "r-1");
  EXPECT_EQ(v.title, "Test Rule");
  EXPECT_EQ(v.severity, events::Severity::High);
  // The f suffix matters: 0.85 as a double differs from the nearest float, and the exact
  // comparison would fail.
  EXPECT_EQ(v.confidence, 0.85f);
  EXPECT_EQ(v.mitre, std::vector<std::string>{"T1518.001"});
  EXPECT_EQ(v.ts, now);
}

}  // namespace
}  // namespace velko::core::detect::sigma
