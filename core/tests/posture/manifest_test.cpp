/*
 * Checks how JSON text turns into a Manifest and which inputs are refused. Text in memory goes
 * through Manifest::parse and files through Manifest::load; both give a result whose ok() is
 * tested before the value or the error is read. Two tests run tables of rows, one with unusual
 * text that must be accepted and one with text that must fail with a given error kind and message
 * part.
 */
#include "posture/manifest.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velko::core::posture {
namespace {

// Shared by the field test and the load test, which both expect three rules. It has no essential
// profile, and the field test relies on that gap.
constexpr const char* kGood = R"({
  "benchmark": "CIS Test Benchmark", "version": "1.0.0",
  "profiles": {
    "balanced": {"desc": "b", "apply": ["r1", "r2"]},
    "fortress": {"desc": "f", "apply": ["r1", "r2", "r3"]}
  },
  "rules": [
    {"id": "r1", "title": "Rule one", "script": "r1.sh", "level": "1"},
    {"id": "r2", "title": "Rule two", "script": "r2.sh", "level": "1"},
    {"id": "r3", "title": "Rule three", "script": "r3.sh", "level": "2"}
  ]
})";

TEST(Manifest, ReadsEveryFieldInOrder) {
  auto m = Manifest::parse(kGood);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->benchmark, "CIS Test Benchmark");
  EXPECT_EQ(m->version, "1.0.0");
  ASSERT_EQ(m->rules.size(), 3u);
  // Comparing by position also holds the rules to the order of the text.
  EXPECT_EQ(m->rules[1], (Rule{"r2", "Rule two", "r2.sh", "1"}));
  EXPECT_EQ(m->profiles.at("fortress").apply, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(m->profile_apply(SecurityProfile::Balanced), (std::vector<std::string>{"r1", "r2"}));
  // A profile the manifest does not name gives an empty list, not an error.
  EXPECT_TRUE(m->profile_apply(SecurityProfile::Essential).empty());
}

// A record may be an object or an array whose items are read by position: benchmark, version,
// profiles, rules. Object keys may come in any order, and unknown ones are skipped even when
// repeated.
TEST(Manifest, AcceptsArrayFormsUnknownKeysAndRepeatedProfiles) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> balanced;
    size_t rules;
  };
  // Profile names are map keys, not fixed fields, so a repeat is no error: an apply list of "a"
  // followed by one of "b" leaves "b".
  const Row rows[] = {
      {"records as arrays", R"(["b", "v", {"balanced": ["d", ["x"]]}, [["x", "t", "x.sh", "1"]]])", {"x"}, 1},
      {"unknown keys at every level, repeated unknown key",
       R"({"benchmark": "b", "extra": {"a": 1, "a": 2}, "version": "v", "extra": 3,
           "profiles": {"balanced": {"desc": "d", "apply": [], "more": true}},
           "rules": [{"id": "x", "title": "t", "script": "s", "level": "1", "note": null}]})",
       {},
       1},
      {"later profile of the same name wins",
       R"({"benchmark": "b", "version": "v",
           "profiles": {"balanced": {"desc": "1", "apply": ["a"]}, "balanced": {"desc": "2", "apply": ["b"]}},
           "rules": [{"id": "x", "title": "t", "script": "s", "level": "1"}]})",
       {"b"},
       1},
      {"empty profiles", R"({"benchmark": "b", "version": "v", "profiles": {},
           "rules": [{"id": "x", "title": "t", "script": "s", "level": "1"}]})",
       {},
       1},
      {"keys in any order", R"({"rules": [{"level": "1", "script": "s", "title": "t", "id": "x"}],
           "profiles": {}, "version": "v", "benchmark": "b"})",
       {},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = Manifest::parse(row.text);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->profile_apply(SecurityProfile::Balanced), row.balanced);
    EXPECT_EQ(m->rules.size(), row.rules);
  }
}

// The Json kind covers both broken syntax and text of the wrong shape. Content is for a manifest
// that reads well but has an empty rule list.
TEST(Manifest, RefusesMalformedContentWithTheReadersText) {
  struct Row {
    const char* name;
    const char* text;
    Error::Kind kind;
    const char* message;  // a part of the error's message
  };
  // Some rows also fix which error comes first. The repeated benchmark row has an empty rule list
  // too, yet it reports the duplicate. The trailing text row lacks several fields, yet it reports
  // a parse error and not a missing field.
  const Row rows[] = {
      {"no rules", R"({"benchmark": "b", "version": "v", "profiles": {}, "rules": []})", Error::Kind::Content,
       "CIS manifest has no rules"},
      {"rule without level",
       R"({"benchmark": "b", "version": "v", "profiles": {}, "rules": [{"id": "x", "title": "t", "script": "s"}]})",
       Error::Kind::Json, "missing field `level`"},
      {"missing rules", R"({"benchmark": "b", "version": "v", "profiles": {}})", Error::Kind::Json,
       "missing field `rules`"},
      {"repeated known field",
       R"({"benchmark": "b", "benchmark": "c", "version": "v", "profiles": {}, "rules": []})", Error::Kind::Json,
       "duplicate field `benchmark`"},
      {"repeated rule field",
       R"({"benchmark": "b", "version": "v", "profiles": {},
           "rules": [{"id": "x", "id": "y", "title": "t", "script": "s", "level": "1"}]})",
       Error::Kind::Json, "duplicate field `id`"},
      {"manifest of wrong type", R"("text")", Error::Kind::Json, "expected struct Manifest"},
      {"rule of wrong type", R"({"benchmark": "b", "version": "v", "profiles": {}, "rules": [5]})",
       Error::Kind::Json, "invalid type: integer `5`, expected struct Rule"},
      {"profile of wrong type",
       R"({"benchmark": "b", "version": "v", "profiles": {"balanced": "x"}, "rules": []})", Error::Kind::Json,
       "expected struct Profile"},
      {"apply of wrong type",
       R"({"benchmark": "b", "version": "v", "profiles": {"balanced": {"desc": "d", "apply": "r1"}}, "rules": []})",
       Error::Kind::Json, "expected a sequence"},
      {"short array record", R"(["b", "v", {}])", Error::Kind::Json,
       "invalid length 3, expected struct Manifest with 4 elements"},
      {"long array record", R"(["b", "v", {}, [["x", "t", "s", "1", "extra"]]])", Error::Kind::Json,
       "trailing characters"},
      {"syntax error", R"({"benchmark": )", Error::Kind::Json, "line 1"},
      {"trailing text", R"({"benchmark": "b"} x)", Error::Kind::Json, "parse error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = Manifest::parse(row.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), row.kind);
    EXPECT_NE(m.error().message().find(row.message), std::string::npos) << m.error().text();
  }
}

TEST(Manifest, LoadReportsFileErrors) {
  auto missing = Manifest::load("/nonexistent/cis/manifest.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);

  auto dir = std::filesystem::temp_directory_path() / ("velko-manifest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before
  // load opens the path.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  auto good = Manifest::load(write("good.json", kGood));
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->rules.size(), 3u);

  // The byte 0xff never occurs in UTF-8. The expected kind is Io, not Json: a bad encoding counts
  // as a failure to read the file.
  auto bad_utf8 = Manifest::load(write("bad.json", std::string("{\"benchmark\": \"\xff\"}")));
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind(), Error::Kind::Io);

  // One byte over the limit. Blank text is not valid JSON either, so the Io kind shows that the
  // size caused the refusal, not the syntax.
  auto huge = Manifest::load(write("huge.json", std::string(kMaxManifestBytes + 1, ' ')));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), Error::Kind::Io);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velko::core::posture
