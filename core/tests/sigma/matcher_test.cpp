/*
 * Checks how one detection group written as YAML becomes a matcher, and what that matcher answers
 * for an event. The table tests pass their YAML through selection_of, which reads it, builds a
 * group and wraps it in a Selection; the selection is then asked about a ProcessView or FileView
 * laid over a hand-built event. Where the prepared text or a compile limit is at stake,
 * ValueMatcher::prepare is called directly. The tests share no state, so they can run in any
 * order, and SCOPED_TRACE names the row of a table that failed.
 */
#include "detect/sigma/matcher.h"

#include <gtest/gtest.h>

namespace velko::core::detect::sigma {
namespace {

// Fills only the path and arguments of the target. The instigator stays unset, which the rows
// about a missing parent rely on.
events::ProcessExec exec_of(std::string path, std::vector<std::string> args) {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  return e;
}

events::ProcessInfo process(std::string path, std::vector<std::string> args) {
  events::ProcessInfo p;
  p.path = std::move(path);
  p.args = std::move(args);
  return p;
}

// Builds the one group of `yaml` (a mapping) as a selection.
Expected<Selection, RuleError> selection_of(const std::string& yaml) {
  // A YAML failure has its own error type and is wrapped as a RuleError here; an error from
  // Selection::group is passed on as it is.
  auto v = read_yaml(yaml);
  if (!v) return unexpected(RuleError::yaml(v.error()));
  auto g = Selection::group(v.value());
  if (!g) return unexpected(std::move(g).error());
  // A selection takes a list of groups. With a single group in it, the selection's answer is that
  // group's answer.
  return Selection({std::move(g).value()});
}

TEST(Matcher, FieldMatchingOverProcessExecutions) {
  struct Row {
    std::string name;
    std::string group;  // YAML mapping of one group
    events::ProcessExec exec;
    bool expected;
  };
  const auto csrutil = exec_of("/usr/bin/csrutil", {"csrutil", "disable"});
  // The upper-case twin separates the two ways of comparing: `/csrutil` under endswith must still
  // match it, while `re` finds STATUS in it only because regexes see the recorded case.
  const auto csrutil_upper = exec_of("/USR/BIN/CSRUTIL", {"CSRUTIL", "STATUS"});
  const auto ls = exec_of("/usr/bin/ls", {"ls"});
  // Takes the event by value, so the shared csrutil constant keeps having no instigator for the
  // rows that need that.
  auto with_parent = [](events::ProcessExec e, events::ProcessInfo p) {
    e.instigator = std::move(p);
    return e;
  };
  // Values compare without regard to case, except under re, and a list needs one hit unless `all`
  // is given. CommandLine is the arguments joined by spaces: {"csrutil", "disable"} becomes
  // "csrutil disable", which is why `til dis` is found across the gap. In a null test, an
  // instigator with an empty path counts as absent.
  const Row rows[] = {
      {"endswith", "Image|endswith: /csrutil", csrutil, true},
      {"endswith ignores case", "Image|endswith: /csrutil", csrutil_upper, true},
      {"startswith ignores case", "Image|startswith: /USR/Bin", ls, true},
      {"equals", "Image: /USR/BIN/LS", ls, true},
      {"equals is whole", "Image: /usr/bin/l", ls, false},
      {"contains all needs every value", "CommandLine|contains|all: [disable, csrutil]", csrutil, true},
      {"contains all fails on one", "CommandLine|contains|all: [disable, status]", csrutil, false},
      {"contains any", "CommandLine|contains: [status, disable]", csrutil, true},
      {"contains empty text", "CommandLine|contains: ''", ls, true},
      {"wildcard anchored both ends", "Image: '*/bin/ls'", exec_of("/usr/BIN/ls", {}), true},
      {"wildcard no suffix", "Image: '*/bin/ls'", exec_of("/bin/lsof", {}), false},
      {"wildcard plain", "Image: '*/bin/ls'", exec_of("/bin/ls", {}), true},
      {"question mark", "CommandLine|contains: a?c", exec_of("/x", {"xabcx"}), true},
      {"question mark any case", "CommandLine|contains: a?c", exec_of("/x", {"xaXcx"}), true},
      {"question mark needs a char", "CommandLine|contains: a?c", exec_of("/x", {"xacx"}), false},
      {"startswith star", "CommandLine|startswith: foo*", exec_of("/x", {"foobar", "baz"}), true},
      {"startswith star anchored", "CommandLine|startswith: foo*", exec_of("/x", {"afoo"}), false},
      {"endswith star", "CommandLine|endswith: '*bar'", exec_of("/x", {"a", "xbar"}), true},
      {"wildcard spans line breaks", "CommandLine: 'a*b'", exec_of("/x", {"a\nb"}), true},
      {"wildcard escapes metacharacters", "CommandLine: '(a)*.+'", exec_of("/x", {"(a)zz.+"}), true},
      {"wildcard metacharacters are literal", "CommandLine: '(a)*.+'", exec_of("/x", {"(a)zzx+"}), false},
      {"backslash before star stays literal", "CommandLine: 'C:\\*'", exec_of("/x", {"c:\\windows"}), true},
      {"backslash is required", "CommandLine: 'C:\\*'", exec_of("/x", {"c:windows"}), false},
      {"re keeps case", "CommandLine|re: Disable", csrutil, false},
      {"re with inline flag", "CommandLine|re: (?i)Disable", csrutil, true},
      {"re unanchored", "CommandLine|re: til dis", csrutil, true},
      {"re searches original case", "CommandLine|re: STATUS", csrutil_upper, true},
      {"last modifier counts", "Image|contains|endswith: /usr", csrutil, false},
      {"last modifier counts (positive)", "Image|contains|endswith: csrutil", csrutil, true},
      {"unicode folding", "CommandLine|contains: ÉTÉ", exec_of("/x", {"été"}), true},
      {"unicode folding in wildcard", "CommandLine: 'ÉT*'", exec_of("/x", {"été"}), true},
      {"number value as text", "CommandLine|contains: 5", exec_of("/x", {"-n", "5"}), true},
      {"boolean value as text", "CommandLine: true", exec_of("/x", {"TRUE"}), true},
      {"null: no instigator", "ParentImage: null", csrutil, true},
      {"null: empty instigator path", "ParentImage: ~", with_parent(csrutil, process("", {})), true},
      {"null: instigator present", "ParentImage: null", with_parent(csrutil, process("/bin/sh", {})), false},
      {"list of nulls is a null test", "ParentImage: [null, ~]", csrutil, true},
      {"null among values is skipped", "Image: [null, /bin/ls]", exec_of("/bin/ls", {}), true},
      {"null among values is no null test", "ParentImage: [null, /bin/sh]", csrutil, false},
      {"parent without instigator", "ParentImage|contains: sh", csrutil, false},
      {"parent fields", "ParentImage|endswith: /sh\nParentCommandLine|contains: '-c'",
       with_parent(csrutil, process("/bin/sh", {"sh", "-c", "x"})), true},
      {"user is never offered", "User: root", csrutil, false},
      {"user null always holds", "User: null", csrutil, true},
      {"lower-case field name unsupported", "image: /usr/bin/csrutil", csrutil, false},
      {"unknown field unsupported", "Hashes|contains: abc", csrutil, false},
      {"target filename absent on exec", "TargetFilename|contains: x", csrutil, false},
      {"all entries of a group required", "Image|endswith: /csrutil\nCommandLine|contains: status", csrutil, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto sel = selection_of(r.group);
    // A group that does not build ends the test here, before sel is dereferenced. A wrong answer
    // is only an EXPECT, so the rows after it still run.
    ASSERT_TRUE(sel.ok()) << sel.error().to_string();
    EXPECT_EQ(sel->matches(ProcessView(r.exec)), r.expected);
  }
}

TEST(Matcher, GroupErrors) {
  struct Row {
    std::string yaml;
    std::string expected;
  };
  // Modifiers are split at each `|`, so a trailing or doubled bar yields an empty name, reported
  // as unsupported modifier ``. A mapping as value, or a list holding only lists, counts as no
  // values. The text after "regex: " is the regex engine's own message, so another engine would
  // change those rows. The last row shows that a good first entry does not hide a bad second one.
  const Row rows[] = {
      {"[a, b]", "field: selection item must be a mapping"},
      {"{}", "field: empty selection"},
      {"1: x", "field: non-string field key"},
      {"true: x", "field: non-string field key"},
      {"? [a]\n: x", "field: non-string field key"},
      {"'': x", "field: empty field name"},
      {"'|contains': x", "field: empty field name"},
      {"Image|windash: x", "field: unsupported modifier `windash`"},
      {"Image|base64offset|contains: x", "field: unsupported modifier `base64offset`"},
      {"Image|cidr: x", "field: unsupported modifier `cidr`"},
      {"Image|cased: x", "field: unsupported modifier `cased`"},
      {"'Image|': x", "field: unsupported modifier ``"},
      {"'Image||contains': x", "field: unsupported modifier ``"},
      {"CommandLine|contains: []", "field: `CommandLine|contains` has no values"},
      {"CommandLine|contains: {a: b}", "field: `CommandLine|contains` has no values"},
      {"CommandLine|contains: [[a], [b]]", "field: `CommandLine|contains` has no values"},
      {"CommandLine|re: '('", "regex: missing ): ("},
      {"CommandLine|re: 'a(?!b)'", "regex: invalid perl operator: (?!"},
      {"CommandLine: 'x'\nImage|nope: y", "field: unsupported modifier `nope`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.yaml);
    auto sel = selection_of(r.yaml);
    ASSERT_FALSE(sel.ok());
    EXPECT_EQ(sel.error().to_string(), r.expected);
  }
}

TEST(Matcher, ExpressionsAreBoundInCompiledSize) {
  // An alternation far beyond the compiled-size limit fails to build.
  std::string huge = "(";
  // Builds (w0|w7919|w15838 and so on up to w316752081). The first word gets no bar, so there is
  // no empty alternative.
  for (int i = 0; i < 40000; ++i) huge += (i ? "|" : "") + std::string("w") + std::to_string(i * 7919);
  huge += ")";
  auto vm = ValueMatcher::prepare(huge, Modifier::Re);
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.error().kind, RuleError::Kind::Pattern);
  // A syntax error would be refused as well, so the message is checked to show that the size limit
  // is what stopped this expression.
  EXPECT_NE(vm.error().text.find("too large"), std::string::npos) << vm.error().text;
  // The same limit applies to wildcard expressions.
  std::string wild;
  // Each `ab?*` is translated to `ab..*`, here 20,000 times in a row.
  for (int i = 0; i < 20000; ++i) wild += "ab?*";
  EXPECT_FALSE(ValueMatcher::prepare(wild, Modifier::Equals).ok());
}

TEST(Matcher, ValuePreparation) {
  struct Row {
    std::string text;
    Modifier modifier;
    ValueMatcher::Kind kind;
    std::string prepared;
  };
  // Plain text is lower-cased once, ready for comparison with lower-cased fields. A value with `*`
  // or `?` becomes a regex: `*` turns into `.*`, `?` into `.`, other metacharacters are escaped,
  // and (?is) ignores case and lets the dot cross line breaks. Equals and StartsWith add `^`,
  // Equals and EndsWith add `$`, so `*.Sh` under EndsWith ends up as `(?is).*\.sh$`.
  const Row rows[] = {
      {"/Usr/Bin", Modifier::StartsWith, ValueMatcher::Kind::Text, "/usr/bin"},
      {"a*b", Modifier::Equals, ValueMatcher::Kind::Wildcard, "(?is)^a.*b$"},
      {"a?b", Modifier::Contains, ValueMatcher::Kind::Wildcard, "(?is)a.b"},
      {"A*", Modifier::StartsWith, ValueMatcher::Kind::Wildcard, "(?is)^a.*"},
      {"*.Sh", Modifier::EndsWith, ValueMatcher::Kind::Wildcard, "(?is).*\\.sh$"},
      {"A(b", Modifier::Re, ValueMatcher::Kind::Pattern, "A(b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto vm = ValueMatcher::prepare(r.text, r.modifier);
    // vm holds an error for this row, so the checks further down, which dereference it, must be
    // skipped.
    if (r.kind == ValueMatcher::Kind::Pattern) {
      EXPECT_FALSE(vm.ok());  // "A(b" does not compile: prepared as written
      continue;
    }
    ASSERT_TRUE(vm.ok());
    EXPECT_EQ(vm->kind(), r.kind);
    EXPECT_EQ(vm->text(), r.prepared);
  }
}

TEST(Matcher, FileViewOffersItsThreeFields) {
  events::FileEvent f;
  f.kind = events::EventKind::FileRename;
  f.path = "/Users/a/Library/LaunchAgents/x.plist";
  f.dest_path = "/tmp/y.plist";
  f.actor = process("/bin/mv", {"mv", "a", "b"});
  const FileView view(f);
  // For a rename this is the path before the move. dest_path is set to something else above, so a
  // mix-up of the two would show.
  EXPECT_EQ(view.field("TargetFilename"), f.path);
  EXPECT_EQ(view.field("Image"), "/bin/mv");
  EXPECT_EQ(view.field("CommandLine"), "mv a b");
  EXPECT_EQ(view.field_lower("TargetFilename"), "/users/a/library/launchagents/x.plist");
  // nullopt says that the field is not offered at all, which differs from an empty text. Field
  // names are case-sensitive, so `image` is as unknown as `User`.
  EXPECT_EQ(view.field("ParentImage"), std::nullopt);
  EXPECT_EQ(view.field("User"), std::nullopt);
  EXPECT_EQ(view.field("image"), std::nullopt);

  auto parent_null = selection_of("ParentImage: null");
  // `contains ''` holds for whatever text a field has, so it can fail below only because the field
  // is absent.
  auto parent_any = selection_of("ParentImage|contains: ''");
  EXPECT_TRUE(parent_null->matches(view));
  EXPECT_FALSE(parent_any->matches(view));
}

TEST(Matcher, ViewsRepairBytesThatAreNotUtf8) {
  // The name is the byte FF, which cannot occur in UTF-8, followed by É (C3 89), T and É again.
  auto e = exec_of("/tmp/\xFF\xC3\x89T\xC3\x89", {});
  const ProcessView view(e);
  EXPECT_EQ(view.field("Image"), e.target.path);  // as recorded
  // The stray FF becomes U+FFFD (EF BF BD), and the valid letters around it are still folded: É to
  // é (C3 A9), T to t.
  EXPECT_EQ(view.field_lower("Image"), "/tmp/\xEF\xBF\xBD\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(selection_of("Image|endswith: ÉTÉ")->matches(view));
}

}  // namespace
}  // namespace velko::core::detect::sigma
