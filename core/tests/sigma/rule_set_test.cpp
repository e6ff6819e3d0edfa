/*
 * Checks the rule set as a whole: loading a folder of rule files, the self-test, the verdicts made
 * from matches, the cooldown that holds repeats back, and the index of literal texts that picks
 * the rules worth trying. Rules start as YAML text, are parsed by set_of or loaded from a
 * RulesDir, and are then shown hand-built events. matches lists the rules that hold, while
 * evaluate also consults and updates the cooldown, so the order of evaluate calls within a test
 * matters. Index tests compare matches with asking each rule directly. Times come from fixed
 * values, so nothing waits on the real clock.
 */
#include "detect/sigma/rule_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "util/json.h"

namespace velko::core::detect::sigma {
namespace {

namespace fs = std::filesystem;

// The selection is pasted under `selection:` as it is, so it must bring its own four-space indent
// and end in a newline; otherwise `condition:` would join its last line. An empty id leaves the id
// line out.
std::string rule_yaml(const std::string& title, const std::string& category, const std::string& selection,
                      const std::string& id = "") {
  std::string s = "title: " + title + "\n";
  if (!id.empty()) s += "id: " + id + "\n";
  s += "logsource:\n  category: " + category + "\ndetection:\n  selection:\n" + selection + "  condition: selection\n";
  return s;
}

// Also the rule that lets the self-test pass: it matches `csrutil disable` and has the word
// Protection in its title.
const std::string kCsrutil = rule_yaml("Disable System Integrity Protection", "process_creation",
                                       "    Image|endswith: /csrutil\n    CommandLine|contains: disable\n", "sip-1");

// A temporary rules folder with verbs to fill it.
class RulesDir {
 public:
  RulesDir() {
    // The process id keeps test runs going on at the same time apart, and the counter keeps apart
    // the folders within one process.
    path_ = fs::temp_directory_path() / ("velko-sigma-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~RulesDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // loader reads it. The stream does not create folders: for a name such as sub/z.yml,
    // mkdir("sub") must come first.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  void mkdir(const std::string& name) const { fs::create_directories(path_ / name); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

RuleSet set_of(const std::vector<std::string>& texts, uint64_t cooldown = 600) {
  std::vector<Rule> rules;
  for (const auto& t : texts) {
    auto r = Rule::parse(t);
    // A text that does not parse fails the test but does not end it; the set is built from the
    // rules that are left.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (r) rules.push_back(std::move(r).value());
  }
  return RuleSet(std::move(rules), cooldown);
}

events::ProcessExec exec_of(std::string path, std::vector<std::string> args) {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  e.target.pid = 77;
  e.target.euid = 501;
  return e;
}

// Times are given relative to one fixed moment, so at(599, 900'000'000) lies 599.9 seconds after
// at(0).
util::DateTime at(int64_t secs, uint32_t nanos = 0) { return util::DateTime::from_unix(1'700'000'000 + secs, nanos); }

TEST(RuleSet, LoadDirOrderExtensionsAndFailures) {
  RulesDir dir;
  // Written out of name order on purpose of the check below: A from a.yaml must come before B from
  // b.yml.
  dir.write("b.yml", rule_yaml("B", "process_creation", "    Image: /b\n"));
  dir.write("a.yaml", rule_yaml("A", "process_creation", "    Image: /a\n"));
  // The extension is compared with its case, so c.YML is passed over without a failure entry. The
  // same goes for d.yaml.bak and for a name that is nothing but `.yml`.
  dir.write("c.YML", rule_yaml("C", "process_creation", "    Image: /c\n"));
  dir.write("d.yaml.bak", rule_yaml("D", "process_creation", "    Image: /d\n"));
  dir.write(".yml", rule_yaml("E", "process_creation", "    Image: /e\n"));
  dir.write("f.yml", "title: [broken\n");
  // E9 opens a three-byte sequence in UTF-8, but a newline follows instead of a continuation byte,
  // so the text is invalid.
  dir.write("g.yml", "title: caf\xE9\n");
  dir.write("h.yml", rule_yaml("H", "file_event", "    TargetFilename|endswith: .plist\n"));
  // The key and the newline around kMaxRuleFileBytes characters put the file just over the limit.
  dir.write("i.yml", "a: " + std::string(kMaxRuleFileBytes, 'x') + "\n");
  dir.mkdir("x.yml");
  dir.mkdir("sub");
  dir.write("sub/z.yml", rule_yaml("Z", "process_creation", "    Image: /z\n"));
  // Opening a pipe for reading blocks until a writer comes, so a loader that opened it like a
  // plain file would hang here. It must look at the file type first.
  ASSERT_EQ(::mkfifo((dir.path() / "p.yml").c_str(), 0600), 0);

  auto loaded = RuleSet::load_dir(dir.path(), 600);
  std::vector<std::string> titles;
  for (const auto& r : loaded.rules.rules()) titles.push_back(r.title());
  EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "H"}));
  EXPECT_EQ(loaded.rules.size(), 3u);
  EXPECT_EQ(loaded.rules.cooldown_secs(), 600u);

  struct Failure {
    std::string file;
    std::string error_start;
  };
  // Failures come in name order too. The folder x.yml is reported because its name has a rule
  // extension, while `sub` is passed over silently and its z.yml is not loaded.
  const Failure expected[] = {
      {"f.yml", "yaml: "},
      {"g.yml", "read: not valid UTF-8"},
      {"i.yml", "read: file larger than 1048576 bytes"},
      {"p.yml", "read: not a regular file"},
      {"x.yml", "read: not a regular file"},
  };
  // The count must be asserted first, since the loop indexes the failures by the expected list.
  ASSERT_EQ(loaded.failures.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].file);
    EXPECT_EQ(fs::path(loaded.failures[i].path).filename(), expected[i].file);
    EXPECT_TRUE(loaded.failures[i].error.starts_with(expected[i].error_start)) << loaded.failures[i].error;
  }
}

TEST(RuleSet, MissingFolderIsEmptyAndFailsSelfTest) {
  auto loaded = RuleSet::load_dir("/nonexistent/velko/sigma/macos", 600);
  EXPECT_EQ(loaded.rules.size(), 0u);
  // A missing folder is not reported as a failure. That nothing is loaded shows in the self-test,
  // which then has no protection rule to match.
  EXPECT_TRUE(loaded.failures.empty());
  EXPECT_EQ(loaded.rules.self_test(), "csrutil disable did not match a protection rule");
  EXPECT_TRUE(loaded.rules.evaluate(exec_of("/usr/bin/csrutil", {"csrutil", "disable"}), at(0)).empty());
}

TEST(RuleSet, SelfTest) {
  struct Row {
    std::string name;
    std::vector<std::string> rules;
    std::optional<std::string> expected;
  };
  const std::string every_exec = rule_yaml("Any Execution", "process_creation", "    Image|startswith: /\n");
  const std::string other_title = rule_yaml("Csrutil Use", "process_creation", "    Image|endswith: /csrutil\n");
  // A passing set needs a rule that matches `csrutil disable` and has "protection" in its title in
  // whatever case; it need not be the first match. "Csrutil Use" matches the command but not the
  // title condition. After that `ls /tmp` must match nothing, and the message names the rule that
  // did.
  const Row rows[] = {
      {"passes", {kCsrutil}, std::nullopt},
      {"protection in title", {rule_yaml("Gatekeeper PROTECTION off", "process_creation", "    Image|endswith: /csrutil\n")},
       std::nullopt},
      {"title names nothing protective", {other_title}, "csrutil disable did not match a protection rule"},
      {"a later protection rule counts", {other_title, kCsrutil}, std::nullopt},
      {"ls matches", {kCsrutil, every_exec}, "`ls /tmp` matched Any Execution"},
      {"empty", {}, "csrutil disable did not match a protection rule"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto set = set_of(r.rules);
    EXPECT_EQ(set.self_test(), r.expected);
    // The self-test must leave no entry in the cooldown table, or it could hold back a real
    // verdict for the same command.
    EXPECT_EQ(set.cooldown_entries(), 0u);
  }
}

TEST(RuleSet, ProcessVerdictDetailsInOrder) {
  auto set = set_of({kCsrutil});
  auto e = exec_of("/usr/bin/csrutil", {"csrutil", "disable", "--password", "hunter2"});
  auto verdicts = set.evaluate(e, at(0));
  ASSERT_EQ(verdicts.size(), 1u);
  const auto& v = verdicts[0];
  EXPECT_EQ(v.rule_id, "sip-1");
  EXPECT_EQ(v.title, "Disable System Integrity Protection");
  EXPECT_EQ(v.detector, events::Detector::Sigma);
  EXPECT_EQ(v.severity, events::Severity::Medium);
  EXPECT_EQ(v.confidence, 0.7f);
  EXPECT_EQ(v.subject, events::Subject(events::ProcessSubject{77, "/usr/bin/csrutil"}));
  EXPECT_EQ(v.ts, at(0));
  // Compared as text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(util::to_json_text(v.details),
            "{\"command_line\":\"" + e.target.command_line_redacted() + "\",\"parent\":null,\"uid\":501}");
  // The expected text above comes from command_line_redacted itself, so this line checks on its
  // own that the secret is gone.
  EXPECT_EQ(v.details["command_line"].get<std::string>().find("hunter2"), std::string::npos);

  // The cooldown key uses the unmasked command line: other secrets are
  // other keys.
  auto e2 = exec_of("/usr/bin/csrutil", {"csrutil", "disable", "--password", "other"});
  EXPECT_EQ(set.evaluate(e2, at(1)).size(), 1u);

  auto e3 = exec_of("/usr/bin/csrutil", {"csrutil", "disable"});
  e3.instigator = exec_of("/bin/zsh", {"zsh"}).target;
  // Only two seconds after the first verdict, but the command line lacks the password arguments,
  // so the key is new and the cooldown does not apply.
  auto with_parent = set.evaluate(e3, at(2));
  ASSERT_EQ(with_parent.size(), 1u);
  EXPECT_EQ(util::to_json_text(with_parent[0].details),
            "{\"command_line\":\"csrutil disable\",\"parent\":\"/bin/zsh\",\"uid\":501}");
}

TEST(RuleSet, FileVerdictsReportTheSourcePath) {
  auto set = set_of({rule_yaml("Launch Agent Written", "file_event",
                               "    TargetFilename|contains: /LaunchAgents/\n", "la-1")});
  events::FileEvent f;
  f.kind = events::EventKind::FileRename;
  f.path = "/Users/a/Library/LaunchAgents/x.plist";
  f.dest_path = "/Users/a/elsewhere.plist";
  f.actor = exec_of("/bin/mv", {"mv"}).target;
  f.actor.pid = 900;
  auto verdicts = set.evaluate(f, at(0));
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].subject, events::Subject(events::FileSubject{f.path, std::nullopt}));
  EXPECT_EQ(util::to_json_text(verdicts[0].details),
            "{\"actor\":\"/bin/mv\",\"actor_pid\":900,\"operation\":\"file_rename\"}");

  // The destination is not offered; process rules ignore file events.
  f.path = "/tmp/x";
  f.dest_path = "/Users/a/Library/LaunchAgents/x.plist";
  EXPECT_TRUE(set.evaluate(f, at(1)).empty());
  auto procs = set_of({kCsrutil});
  f.path = "/usr/bin/csrutil";
  EXPECT_TRUE(procs.matches(f).empty());
  // An event that is neither a process execution nor a file event yields no verdict, even from a
  // set that has rules.
  EXPECT_TRUE(set.evaluate(events::ControlChanged{"protection.firewall", "off", false, at(0)}, at(0)).empty());

  // Same file, other actor: a new key.
  f.path = "/Users/a/Library/LaunchAgents/x.plist";
  EXPECT_TRUE(set.evaluate(f, at(2)).empty());  // same key as the first
  f.actor.path = "/bin/cp";
  // The actor's path is part of the key for file events, so replacing mv by cp is enough to be
  // admitted one second after the refusal.
  EXPECT_EQ(set.evaluate(f, at(3)).size(), 1u);
}

TEST(RuleSet, CooldownPerKey) {
  struct Row {
    std::string name;
    std::vector<util::DateTime> times;
    std::vector<bool> admitted;
  };
  // An event is admitted once 600 whole seconds have passed since the last admitted one: 599.9
  // counts as 599 and is refused. A refusal does not move the stored time, so 0, 300, 600 admits
  // the third. After the clock goes back from 1000 to 0, the age is -1000 and the event is
  // refused; the key opens again at 1600. In the last row 600.4 - 0.5 is 599.9, again cut to 599.
  const Row rows[] = {
      {"within cooldown", {at(0), at(599, 900'000'000)}, {true, false}},
      {"at cooldown", {at(0), at(600), at(1199), at(1200)}, {true, true, false, true}},
      {"refusal keeps the time", {at(0), at(300), at(600)}, {true, false, true}},
      {"clock went back", {at(1000), at(0), at(1599), at(1600)}, {true, false, false, true}},
      {"fraction cut toward zero", {at(0, 500'000'000), at(600, 400'000'000), at(600, 500'000'000)}, {true, false, true}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a new set, because admitted times would carry over from the row before.
    auto set = set_of({kCsrutil});
    const auto e = exec_of("/usr/bin/csrutil", {"csrutil", "disable"});
    for (size_t i = 0; i < r.times.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(set.evaluate(e, r.times[i]).size(), r.admitted[i] ? 1u : 0u);
    }
  }
}

TEST(RuleSet, RulesSharingAnIdShareTheCooldown) {
  // Two rules without id and with one title: one key, so only the first of
  // them, in load order, yields a verdict.
  const std::string a = rule_yaml("Same Title", "process_creation", "    Image|endswith: /csrutil\n");
  const std::string b = rule_yaml("Same Title", "process_creation", "    CommandLine|contains: disable\n");
  auto set = set_of({a, b});
  auto e = exec_of("/usr/bin/csrutil", {"csrutil", "disable"});
  // Both rules hold for the event, so the single verdict that follows is the work of the cooldown
  // and not of matching.
  ASSERT_EQ(set.matches(e).size(), 2u);
  EXPECT_EQ(set.evaluate(e, at(0)).size(), 1u);
  // Other arguments: a new key.
  e.target.args = {"csrutil", "disable", "--now"};
  EXPECT_EQ(set.evaluate(e, at(1)).size(), 1u);
}

TEST(RuleSet, IndexedMatchingCoversEveryConditionShape) {
  auto rule = [](const std::string& title, const std::string& detection) {
    return "title: " + title + "\nlogsource:\n  category: process_creation\ndetection:\n" + detection;
  };
  // The conditions differ in what a text index can do for them. Some hang on a literal at a fixed
  // end or anywhere in the field; others, such as `not f`, a null test or an empty text, can hold
  // although no literal was found, and must not be skipped. Each title names its shape, so the
  // list at the end reads as an answer.
  const std::vector<std::string> texts = {
      rule("equals", "  s:\n    Image: /bin/ls\n  condition: s\n"),
      rule("startswith", "  s:\n    Image|startswith: /bin/ls\n  condition: s\n"),
      rule("endswith", "  s:\n    Image|endswith: /bin/ls\n  condition: s\n"),
      rule("contains", "  s:\n    Image|contains: /bin/ls\n  condition: s\n"),
      rule("contains all", "  s:\n    CommandLine|contains|all: [-l, -a]\n  condition: s\n"),
      rule("not only", "  f:\n    Image|endswith: /ls\n  condition: not f\n"),
      rule("sel and not filter", "  s:\n    Image|contains: bin\n  f:\n    CommandLine|contains: safe\n  condition: s and not f\n"),
      rule("null test", "  s:\n    ParentImage: null\n  condition: s\n"),
      rule("wildcard", "  s:\n    Image: '*/l?'\n  condition: s\n"),
      rule("empty contains", "  s:\n    CommandLine|contains: ''\n  condition: s\n"),
      rule("mixed groups", "  s:\n    - Image|endswith: /zsh\n    - CommandLine|re: '-la$'\n  condition: s\n"),
      rule("or of anchored and not", "  a:\n    Image: /x\n  b:\n    Image: /y\n  condition: a or not b\n"),
  };
  auto set = set_of(texts);
  const std::vector<events::ProcessExec> execs = {
      exec_of("/bin/ls", {"ls", "-la"}),     exec_of("/bin/lsof", {"lsof", "-a"}),
      exec_of("/usr/bin/ls", {"ls", "-l"}), exec_of("/bin/zsh", {"zsh", "safe"}),
      exec_of("/y", {}),                     exec_of("/BIN/LS", {"LS", "-LA"}),
  };
  for (const auto& e : execs) {
    SCOPED_TRACE(e.target.path);
    const ProcessView view(e);
    std::vector<const Rule*> expected;
    // Asking each rule in turn is the reference. Pointers are compared, so matches must return the
    // same rules in the same load order.
    for (const auto& r : set.rules())
      if (r.matches(view)) expected.push_back(&r);
    EXPECT_EQ(set.matches(e), expected);
  }
  std::vector<std::string> titles;
  for (const Rule* r : set.matches(execs[1])) titles.push_back(r->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"startswith", "contains", "not only", "sel and not filter", "null test",
                                              "empty contains", "or of anchored and not"}));
}

// Rules are skipped unless a value their condition needs was found: filters
// under "not" trigger nothing, groups naming a field no event offers never
// hold, and "all" waits for one of its values. Skipping must never change the
// answer.
TEST(RuleSet, IndexedMatchingSkipsOnlyRulesThatCannotMatch) {
  auto rule = [](const std::string& title, const std::string& detection) {
    return "title: " + title + "\nlogsource:\n  category: process_creation\ndetection:\n" + detection;
  };
  // OriginalFileName is not offered for these events, so a group that names it cannot hold. `not
  // s` over such a group therefore holds, `1 of them` depends on b alone, and `all of them` cannot
  // hold.
  const std::vector<std::string> texts = {
      rule("filter needs no trigger",
           "  s1:\n    Image|endswith: /nc\n  f:\n    CommandLine|contains: l\n  s2:\n    Image|endswith: /nmap\n"
           "  condition: (s1 and not f) or s2\n"),
      rule("unknown field group",
           "  s:\n    - CommandLine|contains: --svc\n    - OriginalFileName|contains: agent\n"
           "  f:\n    Image|endswith: /agent\n  condition: s and not f\n"),
      rule("all of two", "  s:\n    CommandLine|contains|all: [-q, user-long]\n  condition: s\n"),
      rule("not of a group that never holds", "  s:\n    OriginalFileName: x\n  condition: not s\n"),
      rule("one of them with a dead selection", "  a:\n    OriginalFileName: x\n  b:\n    Image: /x\n  condition: 1 of them\n"),
      rule("all of them with a dead selection", "  a:\n    OriginalFileName: x\n  b:\n    Image: /x\n  condition: all of them\n"),
  };
  auto set = set_of(texts);
  // Some arguments are in upper case and one event has letters beyond ASCII, so the index has to
  // fold case just as the direct comparison does.
  const std::vector<events::ProcessExec> execs = {
      exec_of("/usr/bin/nc", {"nc", "-l"}),        exec_of("/usr/bin/nc", {"nc", "host"}),
      exec_of("/usr/bin/nmap", {"nmap", "-l"}),    exec_of("/tmp/agent", {"agent", "--svc"}),
      exec_of("/tmp/other", {"other", "--SVC"}),   exec_of("/x", {"x", "-q", "USER-LONG"}),
      exec_of("/x", {"x", "user-long"}),           exec_of("/\xC3\x84RGER", {"\xC3\x89", "-Q", "User-Long"}),
  };
  std::vector<std::vector<std::string>> got;
  for (const auto& e : execs) {
    SCOPED_TRACE(e.target.path);
    const ProcessView view(e);
    std::vector<const Rule*> expected;
    for (const auto& r : set.rules())
      if (r.matches(view)) expected.push_back(&r);
    const auto matched = set.matches(e);
    EXPECT_EQ(matched, expected);
    got.emplace_back();
    for (const Rule* r : matched) got.back().push_back(r->title());
  }
  using T = std::vector<std::string>;
  const std::string never = "not of a group that never holds";
  // With `nc host` the filter on `l` finds nothing and s1 decides. With `nmap -l` in the next line
  // the filter does hit, but it belongs to the s1 branch only, and s2 holds without it.
  EXPECT_EQ(got[1], (T{"filter needs no trigger", never}));
  EXPECT_EQ(got[2], (T{"filter needs no trigger", never}));
  // `--SVC` is found as `--svc` and /tmp/other is not filtered. For /tmp/agent, one event earlier,
  // the filter holds.
  EXPECT_EQ(got[4], (T{"unknown field group", never}));
  EXPECT_EQ(got[5], (T{"all of two", never, "one of them with a dead selection"}));
  // `-Q` and `User-Long` are both found in spite of their case, although a two-byte letter stands
  // before them.
  EXPECT_EQ(got[7], (T{"all of two", never}));
}

// `n` varied printable characters that lower-casing keeps, without
// wildcards or quotes: 64 distinct bytes.
std::string varied_text(std::mt19937& rng, size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // The range is `!` (33) to `~` (126), 94 characters. Dropping 26 capitals and the four
    // excluded signs leaves 64. A rejected draw is repeated, so the result has exactly n
    // characters. A single quote would end the YAML scalar into which some tests paste the text.
    const char c = char('!' + rng() % 94);
    if (c != '*' && c != '?' && c != '\'' && c != '"' && !(c >= 'A' && c <= 'Z')) s += c;
  }
  return s;
}

// One value of 1,000,000 varied characters once made the index build a
// table of a million states by every byte class, twice: hundreds of MB.
// Such a text is left out of the index and compared on its own.
TEST(LiteralIndex, TextsBeyondTheBudgetAreLeftOutShortestFirst) {
  // The output of mt19937 for a given seed is fixed by the C++ standard, so the texts are the same
  // on each run.
  std::mt19937 rng(5);
  const std::string huge = varied_text(rng, 1'000'000);
  // Enough texts of 2,000 characters over 65 byte classes to pass the table
  // budget about twice over.
  const size_t count = 2 * LiteralIndex::kMaxTableBytes / (65 * 4) / 2000 + 1;
  std::vector<std::string> mid;
  for (size_t i = 0; i < count; ++i) mid.push_back(varied_text(rng, 2000));
  LiteralIndex index;
  const uint32_t big = index.add(FieldId::CommandLine, huge, Modifier::Contains);
  const uint32_t small = index.add(FieldId::CommandLine, "curl", Modifier::Contains);
  const uint32_t prefix = index.add(FieldId::CommandLine, huge, Modifier::StartsWith);
  const uint32_t equal = index.add(FieldId::Image, huge, Modifier::Equals);
  std::vector<uint32_t> mid_slots;
  for (const auto& t : mid) mid_slots.push_back(index.add(FieldId::CommandLine, t, Modifier::Contains));
  // Since the shortest texts go first, the choice can be made only when all are known: add
  // everything, then build, then ask indexed or scan.
  index.build();
  EXPECT_FALSE(index.indexed(big));
  EXPECT_EQ(prefix, big);  // one slot per text: left out for every comparison
  EXPECT_TRUE(index.indexed(small));
  EXPECT_TRUE(index.indexed(equal));  // equality costs a hash entry, no table
  size_t kept = 0;
  for (uint32_t slot : mid_slots) kept += index.indexed(slot);
  EXPECT_GT(kept, 0u);
  // Some texts must fit and some must not; without both bounds the test could pass without the
  // budget being reached in the middle of the list.
  EXPECT_LT(kept, mid.size());
  // The shortest texts are taken first; among equal lengths, the first added.
  EXPECT_TRUE(index.indexed(mid_slots.front()));
  EXPECT_FALSE(index.indexed(mid_slots.back()));

  events::ProcessExec e;
  e.target.path = huge;
  // The command line is "curl", a space and the first middle text. One text stands at the start
  // and the other at the end, hence kPrefix for the first and kSuffix for the second.
  e.target.args = {"curl", mid.front()};
  std::vector<uint8_t> hits;
  std::vector<uint32_t> found;
  // hits is empty here and is read by slot number below, so scan has to size it.
  index.scan(ProcessView(e), hits, found);
  EXPECT_EQ(hits[small], LiteralIndex::kFound | LiteralIndex::kPrefix);
  EXPECT_EQ(hits[mid_slots.front()], LiteralIndex::kFound | LiteralIndex::kSuffix);
  // The path is the whole text, and a whole match is also a prefix and a suffix, so all four flags
  // are set.
  EXPECT_EQ(hits[equal], LiteralIndex::kFound | LiteralIndex::kPrefix | LiteralIndex::kSuffix | LiteralIndex::kWhole);
}

// Values left out of the index must answer exactly as indexed ones: rules
// whose texts pass the table and trie budgets, beside short ones.
TEST(RuleSet, ValuesBeyondTheIndexBudgetsAnswerAsIndexedOnes) {
  std::mt19937 rng(9);
  auto rule = [](const std::string& title, const std::string& key, const std::string& value) {
    return "title: " + title + "\nlogsource:\n  category: process_creation\ndetection:\n  s:\n    " + key + ": '" +
           value + "'\n  condition: s\n";
  };
  std::vector<std::string> texts, contains, prefixes;
  // Same reckoning as in the index test, with 3000 * 65 * 4 = 780,000 bytes per text, for about
  // twice the table budget.
  const size_t n_contains = 2 * LiteralIndex::kMaxTableBytes / (65 * 4) / 3000 + 1;
  for (size_t i = 0; i < n_contains; ++i) {
    contains.push_back(varied_text(rng, 3000));
    texts.push_back(rule("contains " + std::to_string(i), "CommandLine|contains", contains.back()));
  }
  // Here the trie budget is the one to pass: 20,000 characters are reckoned as 20,000 nodes. Each
  // text serves a startswith and an endswith rule, so both directions are covered.
  const size_t n_prefixes = 2 * LiteralIndex::kMaxTrieNodes / 20000 + 1;
  for (size_t i = 0; i < n_prefixes; ++i) {
    prefixes.push_back(varied_text(rng, 20000));
    texts.push_back(rule("startswith " + std::to_string(i), "CommandLine|startswith", prefixes.back()));
    texts.push_back(rule("endswith " + std::to_string(i), "CommandLine|endswith", prefixes.back()));
  }
  texts.push_back(rule("short", "CommandLine|contains", "curl"));
  // Among texts of equal length the first added are kept, so the last one is the likeliest to be
  // left out. It now has to answer for two rules.
  texts.push_back(rule("all", "CommandLine|contains|all", contains.back()));
  const auto set = set_of(texts);
  const std::vector<events::ProcessExec> execs = {
      exec_of("/bin/sh", {"sh", "x" + contains.front() + "y"}),
      exec_of("/bin/sh", {"sh", contains.back() + " curl"}),
      exec_of("/bin/sh", {prefixes.back() + " curl " + prefixes.front()}),
      exec_of("/bin/sh", {prefixes.front().substr(1)}),
      exec_of("/bin/sh", {"curl"}),
  };
  size_t positives = 0;
  for (const auto& e : execs) {
    const ProcessView view(e);
    std::vector<const Rule*> expected;
    for (const auto& r : set.rules())
      if (r.matches(view)) expected.push_back(&r);
    EXPECT_EQ(set.matches(e), expected);
    positives += expected.size();
  }
  // One term per event: the first value inside other text; the last value under its own rule and
  // `all`, plus curl; one startswith, one endswith and curl; a value without its first character,
  // which matches nothing; curl alone. The fixed sum of 8 keeps the comparison above from passing
  // on empty lists.
  EXPECT_EQ(positives, 1u + 3u + 3u + 0u + 1u);
}

// The whole road for the long value: the file is read, parsed and indexed
// within the loader's limits, and the rule matches as its text says.
TEST(RuleSet, RuleWithAMillionCharacterValueLoadsAndMatches) {
  std::mt19937 rng(3);
  // A million characters plus the few YAML lines stay under the loader's limit of 1,048,576 bytes.
  const std::string value = varied_text(rng, 1'000'000);
  RulesDir dir;
  dir.write("long.yml", rule_yaml("Long", "process_creation", "    CommandLine|contains: '" + value + "'\n"));
  dir.write("sip.yml", kCsrutil);
  auto loaded = RuleSet::load_dir(dir.path(), 600);
  // Must stop here on failure, before the answers are read. The message is evaluated only when the
  // list is not empty, so front() is valid.
  ASSERT_TRUE(loaded.failures.empty()) << loaded.failures.front().error;
  ASSERT_EQ(loaded.rules.size(), 2u);
  auto titles = [&](const events::ProcessExec& e) {
    std::vector<std::string> out;
    for (const Rule* r : loaded.rules.matches(e)) out.push_back(r->title());
    return out;
  };
  using T = std::vector<std::string>;
  EXPECT_EQ(titles(exec_of("/bin/sh", {"sh", "-c", value})), T{"Long"});
  // One character short of the value must not match, so the comparison has to run to the very end
  // of the long text.
  EXPECT_EQ(titles(exec_of("/bin/sh", {"sh", "-c", value.substr(0, value.size() - 1)})), T{});
  EXPECT_EQ(titles(exec_of("/usr/bin/csrutil", {"csrutil", "disable"})), T{"Disable System Integrity Protection"});
}

TEST(CooldownTable, PrunesOnlyAboveThresholdAndOnlyOldEntries) {
  const auto now = at(10'000);
  {
    CooldownTable t(600);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.admit("old" + std::to_string(i), at(0)));
    for (int i = 0; i < 8001; ++i) ASSERT_TRUE(t.admit("new" + std::to_string(i), now));
    // The last admit above saw 10,000 entries, which is not over the threshold, so it removed
    // nothing. The next one sees 10,001 and prunes before it inserts: 8,001 recent entries stay
    // and "fresh" makes 8,002.
    ASSERT_EQ(t.size(), 10'001u);
    EXPECT_TRUE(t.admit("fresh", now));
    EXPECT_EQ(t.size(), 8'002u);  // the 2,000 old entries went first
  }
  {
    CooldownTable t(600);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.admit("old" + std::to_string(i), at(0)));
    for (int i = 0; i < 8000; ++i) ASSERT_TRUE(t.admit("new" + std::to_string(i), now));
    ASSERT_EQ(t.size(), 10'000u);
    EXPECT_TRUE(t.admit("fresh", now));
    EXPECT_EQ(t.size(), 10'001u);  // at the threshold nothing is removed
    EXPECT_TRUE(t.admit("old0", now));  // but an old key is admitted again
  }
}

TEST(CooldownTable, NeverGrowsPastItsCaps) {
  // The arguments are the cooldown, the cap on entries and the cap on bytes. A hundred short keys
  // stay far below 1 << 20 bytes, so only the count is at work here.
  CooldownTable by_count(600, 100, 1 << 20);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(by_count.admit("k" + std::to_string(i), at(i)));
  EXPECT_EQ(by_count.size(), 100u);
  // k999 was admitted at 999 and is one second old, so the refusal proves that it is still in the
  // table.
  EXPECT_FALSE(by_count.admit("k999", at(1000)));  // the newest are kept
  EXPECT_TRUE(by_count.admit("k0", at(1000)));      // the oldest were dropped

  CooldownTable by_bytes(600, 1000, 10 * 1024);
  const std::string big(1024, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(by_bytes.admit(big + std::to_string(i), at(i)));
  // A key is 1,025 or 1,026 bytes long, so ten of them already exceed the cap of 10,240 bytes.
  EXPECT_LE(by_bytes.size(), 10u);
  EXPECT_FALSE(by_bytes.admit(big + "49", at(50)));
}

TEST(CooldownTable, AgeInWholeSeconds) {
  struct Row {
    util::DateTime now, stored;
    int64_t age;
  };
  // Seconds and nanoseconds are subtracted together and the result is cut toward zero.
  // 10.000000001 - 0.000000002 is just under 10 and gives 9; the reverse gives -9, where rounding
  // down would give -10. Subtracting the seconds alone would give 10 in the second row.
  const Row rows[] = {
      {at(10), at(0), 10},
      {at(10, 1), at(0, 2), 9},
      {at(0, 2), at(10, 1), -9},
      {at(0), at(0, 999'999'999), 0},
      {at(-5), at(0), -5},
  };
  for (const auto& r : rows) EXPECT_EQ(CooldownTable::age_seconds(r.now, r.stored), r.age);
}

}  // namespace
}  // namespace velko::core::detect::sigma
