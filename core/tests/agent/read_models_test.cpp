/*
 * Checks functions that turn vulnerability findings, organisation names, stored text and
 * inventories into the values shown for a device. app_issues merges the findings of a bundle into
 * one issue with a level and a fix version, while trainings_to_text and trainings_from_text are a
 * pair in which one reads what the other wrote. The others clean, parse or summarise one input.
 * The tests pass everything as arguments and share no state, so they need no fixture and no order.
 */
#include "agent/read_models.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velko::core::agent {
namespace {

using inventory::SoftwareItem;
using inventory::VulnFinding;

// The CVE identifier is the same in each finding, so the tests vary the bundle, the severity, the
// kev flag and the fix version.
VulnFinding finding(std::string bundle, std::optional<std::string> severity, bool kev,
                    std::optional<std::string> fixed_in) {
  return VulnFinding{std::move(bundle), "CVE-2026-0001", std::move(severity), kev, std::move(fixed_in)};
}

SoftwareItem app(std::string name, std::optional<std::string> bundle) {
  SoftwareItem s;
  s.name = std::move(name);
  s.bundle_id = std::move(bundle);
  s.path = "/Applications/" + s.name + ".app";
  return s;
}

TEST(AppIssues, SameIssueWhateverTheOrderOfTheFindings) {
  struct Row {
    std::string name;
    std::vector<VulnFinding> findings;
    AppIssue expected;
  };
  // The strongest level wins, and the fix version comes from the strongest finding that has one.
  // In the first row the exploited finding has no fix, so 2.0 is taken from the outdated one; in
  // the third it brings its own 9.0, which displaces 1.0.
  const std::vector<Row> rows = {
      {"outdated with fix, then exploited without",
       {finding("com.a", std::nullopt, false, "2.0"), finding("com.a", std::nullopt, true, std::nullopt)},
       {"Alpha", "com.a", "exploited", "2.0"}},
      {"critical without fix, then outdated with fix",
       {finding("com.a", "CRITICAL", false, std::nullopt), finding("com.a", "low", false, "3.1")},
       {"Alpha", "com.a", "critical", "3.1"}},
      {"exploited with fix beats outdated's fix",
       {finding("com.a", std::nullopt, false, "1.0"), finding("com.a", std::nullopt, true, "9.0")},
       {"Alpha", "com.a", "exploited", "9.0"}},
  };
  const std::vector<SoftwareItem> software = {app("Alpha", "com.a")};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reversed list would expose a merge that simply keeps the first or the last finding.
    std::vector<VulnFinding> reversed(row.findings.rbegin(), row.findings.rend());
    EXPECT_EQ(app_issues(software, row.findings), std::vector<AppIssue>{row.expected});
    EXPECT_EQ(app_issues(software, reversed), std::vector<AppIssue>{row.expected});
  }
}

TEST(AppIssues, LevelsAndWhatIsIgnored) {
  struct Row {
    std::string name;
    VulnFinding finding;
    std::optional<std::string> level;  // nothing: no issue
  };
  // The kev flag outranks a low severity, and critical is matched without regard to case. A high
  // severity makes no issue by itself; it needs a usable fix version. White space does not count
  // as one, including the ideographic space U+3000.
  const std::vector<Row> rows = {
      {"kev", finding("b", "low", true, std::nullopt), "exploited"},
      {"critical in mixed case", finding("b", "CriTical", false, std::nullopt), "critical"},
      {"high with fix", finding("b", "high", false, "1.2"), "outdated"},
      {"high without fix", finding("b", "high", false, std::nullopt), std::nullopt},
      {"fix of white space only", finding("b", std::nullopt, false, " \t\u3000"), std::nullopt},
      {"empty fix", finding("b", "medium", false, ""), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto issues = app_issues({}, {row.finding});
    if (!row.level) {
      EXPECT_TRUE(issues.empty());
      continue;
    }
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].level, *row.level);
    EXPECT_EQ(issues[0].name, "b");  // no inventoried application: the identifier
  }
}

TEST(AppIssues, FixVersionKeptAsStored) {
  // Trimming decides whether there is a fix at all, but the reported text keeps its spaces.
  auto issues = app_issues({}, {finding("b", std::nullopt, false, " 1.2 ")});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].fixed_in, " 1.2 ");
}

TEST(AppIssues, OrderedByLevelThenLowerCasedName) {
  // Two applications share com.a: the first one, alpha, names the issue and Other Alpha does not
  // appear. No application has com.o, so that issue is named by its identifier.
  const std::vector<SoftwareItem> software = {app("zeta", "com.z"), app("Beta", "com.b"), app("alpha", "com.a"),
                                              app("Other Alpha", "com.a"), app("Ex", "com.x")};
  const std::vector<VulnFinding> findings = {
      finding("com.z", "critical", false, std::nullopt), finding("com.b", "critical", false, std::nullopt),
      finding("com.a", "critical", false, std::nullopt), finding("com.x", std::nullopt, true, std::nullopt),
      finding("com.o", std::nullopt, false, "1")};
  std::vector<std::string> names;
  for (const auto& i : app_issues(software, findings)) names.push_back(i.name + ":" + i.level);
  // The level is compared first, which puts Ex ahead of alpha. Within critical, lower-casing puts
  // alpha before Beta; a plain byte comparison would put the capital B first.
  EXPECT_EQ(names, (std::vector<std::string>{"Ex:exploited", "alpha:critical", "Beta:critical", "zeta:critical",
                                              "com.o:outdated"}));
}

TEST(OrgName, Cleaning) {
  struct Row {
    std::string name;
    std::string input;
    std::string expected;
  };
  const std::string visible130(130, 'x');
  // Removal comes before both the limit and the trimming. The second row has 122 code points: the
  // zero-width space goes, then z falls away as the 121st. In the fourth row, trimming first would
  // stop at the trailing zero-width space and leave a blank after Corp.
  const std::vector<Row> rows = {
      {"130 visible characters keep 120", visible130, std::string(120, 'x')},
      {"removed characters do not count", "\u200B" + std::string(120, 'y') + "z", std::string(120, 'y')},
      {"only zero-width and spaces", "\u200B \u200D\u2060  \uFEFF", ""},
      {"trimmed, trailing zero-width space removed", "  Acme Corp \u200B", "Acme Corp"},
      {"controls and bidi marks removed", "Ac\x01me\u202E\u00AD Ltd\x7F", "Acme Ltd"},
      {"tag characters removed", "Acme\U000E0041\U000E007F", "Acme"},
      {"non-latin kept", "Zürich 株式会社", "Zürich 株式会社"},
      {"invalid UTF-8 becomes the replacement character", "A\xFFZ", "A\uFFFDZ"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_org_name(row.input), row.expected);
  }
}

TEST(Trainings, StoredFormRoundTripsAndBadValuesReadAsNothing) {
  // The second item covers empty texts and a negative time.
  const std::vector<TrainingItem> items = {{"t1", "Phishing", "https://x/1", 1700000000}, {"t2", "", "", -5}};
  const std::string text = trainings_to_text(items);
  // The text is compared exactly, so the key order and the absence of white space are part of the
  // stored form.
  EXPECT_EQ(text,
            R"([{"id":"t1","title":"Phishing","url":"https://x/1","due_at":1700000000},)"
            R"({"id":"t2","title":"","url":"","due_at":-5}])");
  EXPECT_EQ(trainings_from_text(text), items);
  EXPECT_EQ(trainings_to_text({}), "[]");
  EXPECT_EQ(trainings_from_text("[]"), std::vector<TrainingItem>{});
  // An unknown key is ignored and does not spoil the element.
  EXPECT_EQ(trainings_from_text(R"([{"id":"a","title":"b","url":"c","due_at":1,"extra":true}])"),
            (std::vector<TrainingItem>{{"a", "b", "c", 1}}));

  // One bad element refuses the whole list. The answer is nullopt, which differs from the empty
  // list that a stored [] gives. A number in quotes is not converted, and a repeated key is an
  // error even though a later value could have replaced the first.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not JSON", "{oops"},
      {"not an array", R"({"id":"a"})"},
      {"element lacks due_at", R"([{"id":"a","title":"b","url":"c"}])"},
      {"due_at not an integer", R"([{"id":"a","title":"b","url":"c","due_at":"1"}])"},
      {"repeated key", R"([{"id":"a","id":"b","title":"b","url":"c","due_at":1}])"},
      {"element is an array", R"([["a","b","c",1]])"},
      {"trailing text", R"([] x)"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(trainings_from_text(value), std::nullopt);
  }
}

TEST(DecimalText, Reading) {
  // The value one above INT64_MAX is refused, not wrapped or clamped. INT64_MIN has a magnitude
  // one larger than INT64_MAX, so reading the digits as a positive int64_t and negating afterwards
  // would overflow. A sign needs a digit after it, and leading white space is not skipped.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> rows = {
      {"1700000000", 1700000000},
      {"-42", -42},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_decimal_i64(text), expected);
  }
}

TEST(ControlValues, RulesAndAssistants) {
  EXPECT_EQ(rules_control_value(49, true), "49 sigma rules, self-test ok");
  EXPECT_EQ(rules_control_value(500, false), "500 sigma rules, self-test FAILED");

  inventory::AiInventory inv;
  EXPECT_EQ(ai_agents_control_value(inv), "none");
  EXPECT_EQ(mcp_external_control_value(inv), "none");
  inv.agents = {{"Claude Code", "/h/.claude.json", 2}, {"Cursor", "/h/.cursor/mcp.json", 1}};
  inv.servers = {{"Claude Code", "velko", "http", "https://mcp.velko.ai/mcp", true},
                 {"Claude Code", "github", "stdio", "npx gh", false},
                 {"Cursor", "files", "stdio", "fs", false}};
  EXPECT_EQ(ai_agents_control_value(inv), "Claude Code, Cursor");
  // The server whose last field is true is left out, so two of the three remain, each followed by
  // its assistant's name.
  EXPECT_EQ(mcp_external_control_value(inv), "2: github (Claude Code), files (Cursor)");

  // The second Claude Code entry and its second flagged server must not repeat the name in either
  // list. Of the five servers now present three are flagged, so the external count stays at 2.
  inv.agents.push_back({"Claude Code", "/h2/.claude.json", 0});
  inv.servers.push_back({"Cursor", "velko", "http", "https://mcp.velko.ai/mcp", true});
  inv.servers.push_back({"Claude Code", "velko2", "http", "https://mcp.velko.ai/mcp", true});
  const AssistantSummary s = summarise_assistants(inv);
  EXPECT_EQ(s.assistants, (std::vector<std::string>{"Claude Code", "Cursor"}));
  EXPECT_EQ(s.connected, (std::vector<std::string>{"Claude Code", "Cursor"}));
  EXPECT_EQ(s.external_tools, 2u);
}

TEST(ControlValues, FirstLookReadsControlsExactly) {
  // The search stops at ON, which is not equal to on, and never reaches the second firewall entry
  // that would match. The true beside ON does not change the answer.
  const std::vector<ProtectionState> p = {{"filevault", "off", false, 1}, {"firewall", "ON", true, 1},
                                          {"firewall", "on", true, 2}};
  EXPECT_EQ(control_on(p, "firewall"), false);  // the first entry, compared exactly
  EXPECT_EQ(control_on(p, "filevault"), false);
  // A control that is not listed is unknown, which is kept apart from off.
  EXPECT_EQ(control_on({}, "firewall"), std::nullopt);
  EXPECT_EQ(control_on({{"filevault", "on", true, 1}}, "filevault"), true);
}

}  // namespace
}  // namespace velko::core::agent
