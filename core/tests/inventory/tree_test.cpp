/*
 * Checks that reads, listings and folder tests relative to an opened root never leave that root.
 * The single test builds a home folder with links of several kinds beside an outside folder, opens
 * the home as a Tree, and asks for each path in turn. A refused path gives an empty optional or
 * false, not an error.
 */
#include "inventory/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"

namespace velko::core::inventory {
namespace {

TEST(Tree, FollowsLinksOnlyWhileTheyStayInside) {
  testing::TempTree t;
  t.write("home/a/file.txt", "inside");
  t.write("outside/secret.txt", "secret");
  t.link("home/rel-in", "a/file.txt");
  // Contains ".." yet resolves to home/a/file.txt, so climbing alone is no ground for refusal;
  // only the final place counts.
  t.link("home/a/up-in", "../a/file.txt");
  // An absolute link is accepted too when its target lies under the root.
  t.link("home/abs-in", t.path("home/a"));
  t.link("home/rel-out", "../outside/secret.txt");
  t.link("home/abs-out", t.path("outside"));
  t.link("home/loop", "loop");
  ASSERT_EQ(::mkfifo(t.path("home/fifo").c_str(), 0600), 0);
  t.write("home/big", std::string(100, 'x'));

  auto tree = Tree::open(t.path("home"));
  ASSERT_TRUE(tree.has_value());
  struct Row {
    std::string rel;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"a/file.txt", "inside"},
      {"rel-in", "inside"},
      {"a/up-in", "inside"},
      {"abs-in/file.txt", "inside"},
      {"rel-out", std::nullopt},
      {"abs-out/secret.txt", std::nullopt},
      {"../outside/secret.txt", std::nullopt},
      {"a/../../outside/secret.txt", std::nullopt},
      {"loop", std::nullopt},
      {"fifo", std::nullopt},  // never opened for reading, never blocks
      {"a", std::nullopt},     // a directory
      {"big", std::nullopt},   // over the bound
      {"missing", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    // The bound of 50 bytes refuses the 100-byte "big"; the later read with a bound of exactly 100
    // succeeds, so the bound is inclusive.
    EXPECT_EQ(tree->read(row.rel, 50), row.expected);
  }
  EXPECT_TRUE(tree->is_dir("abs-in"));
  EXPECT_FALSE(tree->is_dir("abs-out"));
  // The link stays inside but ends at a file, so it is no folder.
  EXPECT_FALSE(tree->is_dir("rel-in"));
  EXPECT_TRUE(tree->list("abs-in").has_value());
  EXPECT_FALSE(tree->list("abs-out").has_value());
  EXPECT_EQ(tree->read("big", 100), std::string(100, 'x'));
  EXPECT_EQ(tree->path_of("a/file.txt"), t.path("home") + "/a/file.txt");
}

}  // namespace
}  // namespace velko::core::inventory
