/*
 * Pins down the wildcard rules of glob_match with a table of patterns and texts, then checks that
 * long inputs stay cheap. A pattern must cover the whole text and case counts; a single star or
 * question mark stays inside one path segment, while a double star crosses slashes.
 */
#include "detect/glob.h"

#include <gtest/gtest.h>

#include "policy.h"

namespace velko::core::detect {
namespace {

TEST(GlobMatch, MatchesByTheRulesOfEachWildcard) {
  struct Row {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "dir/notes.txt", false},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/a/", true},
      {"/a/**", "/a", false},
      {"/a/**c", "/a/x/yc", true},
      {"**", "", true},
      {"**", "/any/thing", true},
      // "**/" stands for whole segments only.
      {"**/x", "x", true},
      {"**/x", "a/x", true},
      {"**/x", "/a/b/x", true},
      {"**/x", "ax", false},
      {"**/x", "a/bx", false},
      {"/Users/**/Library", "/Users/Library", true},
      {"/Users/**/Library", "/Users/a/b/Library", true},
      {"/Users/**/Library", "/Users/aLibrary", false},
      {"**/.DS_Store", "/a/.DS_Store", true},
      {"**/.DS_Store", "/a/b.DS_Store", false},
      {"**/.DS_Store", "x.DS_Store", false},
      {"**/.git/objects/**", "/r/.git/objects/ab/cd", true},
      {"**/.git/objects/**", "/r/evil.git/objects/ab", false},
      {"**/*.photoslibrary/**", "/Users/u/Pictures/Photos Library.photoslibrary/db", true},
      {"**/*.photoslibrary/**", "/Users/u/x.photoslibrary", false},
      {"/Volumes/**", "/Volumes/USB/file", true},
      {"/Volumes/**", "/Volumes", false},
      {"a**/b", "a/b", false},  // "**/" cannot start inside a name
      {"a/**/**/b", "a/b", true},
      // Stars pair up from the left: "***" is "**" followed by "*".
      {"***/x", "x", false},
      {"***/x", "/x", true},
      {"***/x", "a/b/x", true},
      {"***/x", "ax", false},
      {"***", "a/b", true},
      {"/a/***.log", "/a/b/c.log", true},
      {"****/x", "x", true},
      {"****/x", "a/x", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.text);
    EXPECT_EQ(glob_match(row.pattern, row.text), row.expected);
  }
}

TEST(GlobMatch, LongTextsStayLinear) {
  // Many stars against a long text that almost matches: a backtracking
  // matcher would take exponential time here.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*b";
  // The text holds no b, so the match must fail, yet each a in the pattern could bind at thousands
  // of positions before that is known.
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob_match(pattern, text));
  EXPECT_TRUE(glob_match("**" + std::string("/x"), std::string(3000, '/') + "x"));
}

}  // namespace
}  // namespace velko::core::detect
