/*
 * Exercises HashCache on an in-memory state database: which rows get still accepts, how put,
 * put_all and remove change them, and what prune drops. Several HashCache objects with different
 * content versions can share one state and see the same table, which is how rows of another
 * version are planted. Raw SQL counts rows and makes those the typed calls would not write. Times
 * are offsets from a fixed kNow, so expiry is tested to the second.
 */
#include "detect/hashcache.h"

#include <array>

#include "../state/state_test_util.h"

namespace velko::core::detect {
namespace {
using state::testing::at;
using state::testing::exec;
using state::testing::memory_state;
using state::testing::query;

using Digest = std::array<uint8_t, 32>;
// Fills all 32 bytes with n, so different numbers give different digests and the small numbers in
// the tables name the rows stored earlier.
Digest digest(uint8_t n) {
  Digest d{};
  d.fill(n);
  return d;
}

constexpr int64_t kNow = 1750000000;
// Equals 7 * 86400 seconds, the greatest age at which a benign or malicious row still counts as
// fresh.
constexpr int64_t kWeek = 604800;

TEST(HashCache, FreshnessRules) {
  auto s = memory_state();
  HashCache cache(*s, 7);
  HashCache old_content(*s, 6);
  HashCache restore(*s, 0, 0);

  // Both the age of a year and the foreign version would make a benign or malicious row stale; an
  // allowed row is exempt from both rules.
  ASSERT_TRUE(restore.put(digest(1), Cached::allowed(), at(kNow - 365 * 86400)).ok());
  ASSERT_TRUE(cache.put(digest(2), Cached::benign(), at(kNow - kWeek)).ok());
  ASSERT_TRUE(cache.put(digest(3), Cached::benign(), at(kNow - kWeek - 1)).ok());
  ASSERT_TRUE(cache.put(digest(4), Cached::malicious("EICAR"), at(kNow)).ok());
  ASSERT_TRUE(old_content.put(digest(5), Cached::malicious("X"), at(kNow)).ok());
  ASSERT_TRUE(cache.put(digest(6), Cached::malicious("tmp"), at(kNow)).ok());
  // The placeholder family tmp picks out digest 6 alone. A NULL family must read back as malicious
  // with an empty name, not as an error or a missing row.
  exec(*s, "UPDATE hash_cache SET family = NULL WHERE status = 'malicious' AND family = 'tmp'");
  ASSERT_TRUE(cache.put(digest(7), Cached::benign(), at(kNow)).ok());
  // The ts condition limits the change to digest 7, because the other benign rows, 2 and 3, are at
  // least a week old. A status that get does not know counts as no row.
  exec(*s, "UPDATE hash_cache SET status = 'suspicious' WHERE ts = " + std::to_string(kNow) +
               " AND status = 'benign'");

  struct Row {
    const char* name;
    uint8_t d;
    std::optional<Cached> want;
  } rows[] = {
      {"allowed of another version, a year old", 1, Cached::allowed()},
      {"benign exactly a week old", 2, Cached::benign()},
      {"benign a second older", 3, std::nullopt},
      {"malicious with family", 4, Cached::malicious("EICAR")},
      {"malicious of other content", 5, std::nullopt},
      {"malicious with NULL family", 6, Cached::malicious("")},
      {"unknown status", 7, std::nullopt},
      {"never stored", 9, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = cache.get(digest(r.d), at(kNow));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(HashCache, PutReplacesAnyEarlierRowAndRemoveDeletes) {
  auto s = memory_state();
  HashCache cache(*s, 1);
  ASSERT_TRUE(cache.put(digest(1), Cached::allowed(), at(kNow)).ok());
  // The second put overwrites an allowed entry with a benign one: the last write wins, and allowed
  // has no precedence here.
  ASSERT_TRUE(cache.put(digest(1), Cached::benign(), at(kNow)).ok());
  EXPECT_EQ(*cache.get(digest(1), at(kNow)), Cached::benign());
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM hash_cache"), 1);
  // A benign row keeps its family NULL, and the digest is stored as 32 raw bytes, not as 64 hex
  // characters.
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM hash_cache WHERE family IS NULL AND length(sha256) = 32"), 1);
  // The result tells whether a row was deleted, so removing an absent digest is a success that
  // yields false.
  EXPECT_TRUE(*cache.remove(digest(1)));
  EXPECT_FALSE(*cache.remove(digest(1)));
  EXPECT_EQ(*cache.get(digest(1), at(kNow)), std::nullopt);
}

TEST(HashCache, WrongColumnTypeIsAnError) {
  auto s = memory_state();
  HashCache cache(*s, 1);
  ASSERT_TRUE(cache.put(digest(1), Cached::benign(), at(kNow)).ok());
  // SQLite can hold text in a column meant for numbers. Such a row must surface as a database
  // error, unlike an unknown status, which reads as absent.
  exec(*s, "UPDATE hash_cache SET ts = 'soon'");
  auto got = cache.get(digest(1), at(kNow));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Db);
}

TEST(HashCache, PruneByAgeVersionAndCountNeverAllowed) {
  struct Row {
    const char* name;
    bool allowed_newest;  // two allowed rows newer than the four others
    uint64_t removed;
    int64_t left;
  } rows[] = {{"keeps the two newest", false, 2, 2}, {"allowed rows take the places", true, 4, 2}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = memory_state();
    HashCache cache(*s, 3);
    // The ages run from 10 seconds for digest 0 down to 7 for digest 3, so a bound of two rows
    // drops digests 0 and 1.
    for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(cache.put(digest(i), Cached::benign(), at(kNow - 10 + i)).ok());
    // Allowed rows count towards the bound although prune never removes them. Two of them fill a
    // bound of 2, so all four benign rows go and two rows are left.
    if (r.allowed_newest) {
      ASSERT_TRUE(cache.put(digest(10), Cached::allowed(), at(kNow)).ok());
      ASSERT_TRUE(cache.put(digest(11), Cached::allowed(), at(kNow)).ok());
    }
    auto n = cache.prune(at(kNow), 2);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, r.removed);
    EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM hash_cache"), r.left);
    if (!r.allowed_newest) {
      EXPECT_TRUE(cache.get(digest(3), at(kNow))->has_value());
      EXPECT_TRUE(cache.get(digest(2), at(kNow))->has_value());
    }
  }

  auto s = memory_state();
  HashCache cache(*s, 3);
  ASSERT_TRUE(HashCache(*s, 2).put(digest(1), Cached::benign(), at(kNow)).ok());         // other version
  ASSERT_TRUE(cache.put(digest(2), Cached::malicious("m"), at(kNow - kWeek - 1)).ok());  // too old
  ASSERT_TRUE(cache.put(digest(3), Cached::allowed(), at(0)).ok());                      // never pruned
  ASSERT_TRUE(cache.put(digest(4), Cached::benign(), at(kNow)).ok());
  // A bound of a million rows plays no part, so the two removed rows fall to the version rule and
  // the age rule, one each.
  EXPECT_EQ(*cache.prune(at(kNow), 1000000), 2u);
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM hash_cache"), 2);
  EXPECT_EQ(*cache.prune(at(kNow), 0), 1u);  // only the allowed row survives a zero bound
}

TEST(HashCache, BatchWritesItsRowsInOrderInOneTransactionOrNotAtAll) {
  auto s = memory_state();
  HashCache cache(*s, 7);
  CacheBatch batch;
  batch.add(digest(1), Cached::benign(), at(kNow));
  batch.add(digest(2), Cached::malicious("Fam"), at(kNow - 5));
  batch.add(digest(1), Cached::malicious("Later"), at(kNow));  // a later row of a digest wins
  ASSERT_TRUE(cache.put_all(batch).ok());
  // A successful write empties the batch, so the same object can be filled again.
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(cache.get(digest(1), at(kNow)).value(), Cached::malicious("Later"));
  EXPECT_EQ(cache.get(digest(2), at(kNow)).value(), Cached::malicious("Fam"));
  // Each row keeps the time given to add, not the time at which the batch is written.
  EXPECT_EQ(query(*s, "SELECT ts FROM hash_cache WHERE family = 'Fam'"), kNow - 5);
  ASSERT_TRUE(cache.put_all(batch).ok());  // an empty batch writes nothing

  // One failing row: none of the batch is written, and the batch is emptied.
  exec(*s, "CREATE TRIGGER full BEFORE INSERT ON hash_cache WHEN NEW.status = 'allowed' "
           "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  batch.add(digest(3), Cached::benign(), at(kNow));
  batch.add(digest(4), Cached::allowed(), at(kNow));
  auto failed = cache.put_all(batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("disk full"), std::string::npos);
  EXPECT_EQ(batch.size(), 0u);
  // Digest 3 alone would have passed the trigger. Its absence shows that its insert was undone
  // together with the failing one.
  EXPECT_EQ(cache.get(digest(3), at(kNow)).value(), std::nullopt);
  EXPECT_EQ(query(*s, "SELECT count(*) FROM hash_cache"), 2);
}

}  // namespace
}  // namespace velko::core::detect
