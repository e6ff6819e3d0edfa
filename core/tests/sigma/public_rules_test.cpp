// The engine against the public rule collection (VELKO_TESTDATA): every
// file loads or fails with a clear reason, the macOS process rules pass the
// self-test, and several rules match their own obvious positive and not a
// near miss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "detect/sigma/rule_set.h"

namespace velko::core::detect::sigma {
namespace {

namespace fs = std::filesystem;

// Without the variable the folder is looked up relative to the working directory. Where it does
// not exist, the tests skip instead of failing.
fs::path public_rules() {
  const char* root = std::getenv("VELKO_TESTDATA");
  return fs::path(root ? root : "../shared/testdata") / "sigma-public";
}

// Every folder of the collection that holds rule files.
std::vector<fs::path> rule_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory()) dirs.push_back(e.path());
  // The iterator yields what lies below root but not root itself. Folders are listed one by one
  // because load_dir does not descend into subfolders, and sorting is needed because directory
  // order is unspecified.
  dirs.push_back(root);
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The reason of a failure with the rule-specific part cut off: the error up
// to its first backquote or colon after the kind, e.g. "field: unsupported
// modifier `windash`" stays whole, "regex: invalid perl operator: (?<" keeps
// the engine's message kind.
std::string reason_of(const std::string& error) {
  const size_t colon = error.find(": ");
  if (error.starts_with("unsupported logsource.category") || error.starts_with("missing")) return error;
  if (colon == std::string::npos) return error;
  // In "regex: invalid perl operator: (?<" the first colon is at 5, the search resumes at 7 and
  // finds the next at 28, so "regex: invalid perl operator" remains. Without the + 2 it would find
  // the first colon again.
  const size_t second = error.find(": ", colon + 2);
  return second == std::string::npos ? error : error.substr(0, second);
}

TEST(PublicRules, WholeCollectionLoadsWithReasonedFailures) {
  const fs::path root = public_rules();
  if (!fs::exists(root)) GTEST_SKIP() << "public rules not found at " << root;
  size_t loaded = 0, files = 0;
  std::map<std::string, size_t> reasons;
  for (const auto& dir : rule_dirs(root)) {
    auto set = RuleSet::load_dir(dir, 600);
    loaded += set.rules.size();
    // Counts the files the loader tried. Those it passes over, such as names with another
    // extension, are in neither list.
    files += set.rules.size() + set.failures.size();
    for (const auto& f : set.failures) {
      EXPECT_FALSE(f.error.empty()) << f.path;
      ++reasons[reason_of(f.error)];
    }
  }
  std::ostringstream report;
  report << "public rules: " << files << " files, " << loaded << " loaded, " << (files - loaded) << " failed\n";
  for (const auto& [r, n] : reasons) report << "  " << n << "  " << r << "\n";
  std::cout << report.str();
  RecordProperty("loaded", std::to_string(loaded));
  // files includes loaded, so the difference cannot wrap below zero. RecordProperty puts both
  // counts into the XML output of the test.
  RecordProperty("failed", std::to_string(files - loaded));
  // Most of the collection is inside the accepted subset.
  EXPECT_GT(loaded, files / 2);
}

TEST(PublicRules, MacosProcessRulesPassSelfTest) {
  const fs::path dir = public_rules() / "rules" / "macos" / "process_creation";
  if (!fs::exists(dir)) GTEST_SKIP() << "public rules not found at " << dir;
  auto set = RuleSet::load_dir(dir, 600);
  ASSERT_GT(set.rules.size(), 50u);
  // self_test returns a reason on failure, so nullopt is the pass: `csrutil disable` hit a
  // protection rule and `ls /tmp` hit none.
  EXPECT_EQ(set.rules.self_test(), std::nullopt);
}

events::ProcessExec exec_of(std::string path, std::vector<std::string> args, std::string parent = "") {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  e.target.pid = 1234;
  // An empty parent means no instigator at all, not an instigator with an empty path.
  if (!parent.empty()) {
    e.instigator = events::ProcessInfo{};
    e.instigator->path = std::move(parent);
    // Copies from the stored path, because parent has been moved from by now. The parent's command
    // line is thus just its path.
    e.instigator->args = {e.instigator->path};
  }
  return e;
}

bool matched_title(const RuleSet& set, const events::ProcessExec& e, const std::string& title) {
  // Uses matches and not evaluate, so no cooldown is involved and the same event can be tried
  // again. Other rules that match the event do not matter.
  for (const Rule* r : set.matches(events::Event(e)))
    if (r->title() == title) return true;
  return false;
}

TEST(PublicRules, MacosProcessRulesMatchPositivesNotNearMisses) {
  const fs::path dir = public_rules() / "rules" / "macos" / "process_creation";
  if (!fs::exists(dir)) GTEST_SKIP() << "public rules not found at " << dir;
  auto set = RuleSet::load_dir(dir, 600);
  struct Row {
    std::string title;
    events::ProcessExec positive;
    events::ProcessExec near_miss;
  };
  // Each near miss stays close to its positive. In the first six rows the program is the same and
  // only the arguments differ, as with `disable` and `enable`; the Office row changes the parent,
  // and the base64 row moves the program from /usr/bin to /usr/local/bin.
  const Row rows[] = {
      {"System Integrity Protection (SIP) Disabled", exec_of("/usr/bin/csrutil", {"csrutil", "disable"}),
       exec_of("/usr/bin/csrutil", {"csrutil", "enable"})},
      {"Time Machine Backup Deletion Attempt Via Tmutil - MacOS",
       exec_of("/usr/bin/tmutil", {"tmutil", "delete", "/Volumes/Backup/2024-01-01"}),
       exec_of("/usr/bin/tmutil", {"tmutil", "listbackups"})},
      {"Gatekeeper Bypass via Xattr",
       exec_of("/usr/bin/xattr", {"xattr", "-d", "com.apple.quarantine", "/Applications/Evil.app"}),
       exec_of("/usr/bin/xattr", {"xattr", "-l", "com.apple.quarantine", "/Applications/Evil.app"})},
      {"Credentials from Password Stores - Keychain",
       exec_of("/usr/bin/security", {"security", "dump-keychain", "-d", "login.keychain"}),
       exec_of("/usr/bin/security", {"security", "list-keychains"})},
      {"User Added To Admin Group Via Dscl",
       exec_of("/usr/bin/dscl", {"dscl", ".", "-append", "/Groups/admin", "GroupMembership", "eve"}),
       exec_of("/usr/bin/dscl", {"dscl", ".", "-read", "/Groups/admin", "GroupMembership"})},
      {"Hidden User Creation",
       exec_of("/usr/bin/dscl", {"dscl", ".", "-create", "/Users/eve", "IsHidden", "1"}),
       exec_of("/usr/bin/dscl", {"dscl", ".", "-read", "/Users/eve", "IsHidden"})},
      {"Suspicious Microsoft Office Child Process - MacOS",
       exec_of("/bin/zsh", {"zsh", "-c", "id"}, "/Applications/Microsoft Word.app/Contents/MacOS/Microsoft Word"),
       exec_of("/bin/zsh", {"zsh", "-c", "id"}, "/Applications/Pages.app/Contents/MacOS/Pages")},
      {"Decode Base64 Encoded Text -MacOs", exec_of("/usr/bin/base64", {"base64", "-d", "payload.txt"}),
       exec_of("/usr/local/bin/base64", {"base64", "-d", "payload.txt"})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    // This check also shows that the titled rule is in the set. The near miss alone would pass if
    // the rule were gone or renamed.
    EXPECT_TRUE(matched_title(set.rules, r.positive, r.title));
    EXPECT_FALSE(matched_title(set.rules, r.near_miss, r.title));
  }
  // An ordinary listing matches nothing at all.
  EXPECT_TRUE(set.rules.matches(events::Event(exec_of("/bin/ls", {"ls", "/tmp"}))).empty());
}

}  // namespace
}  // namespace velko::core::detect::sigma
