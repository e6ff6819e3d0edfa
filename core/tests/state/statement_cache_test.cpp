// The connection's cache of prepared statements.
#include <string>

#include "state/sqlite.h"

#include <gtest/gtest.h>

namespace velko::core::state {
namespace {

TEST(StatementCache, LeasesNeverShareBindingsOrCursors) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  constexpr const char* kEcho = "SELECT ?1";
  {
    auto st = conn->cached(kEcho);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->bind_all("first").ok());
    ASSERT_TRUE(*(*st)->step());
    EXPECT_EQ((*st)->text(0).value(), "first");
    // The same text while the first lease is still stepping: its own statement.
    auto inner = conn->cached(kEcho);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE((*inner)->bind_all("second").ok());
    ASSERT_TRUE(*(*inner)->step());
    EXPECT_EQ((*inner)->text(0).value(), "second");
    EXPECT_EQ((*st)->text(0).value(), "first");
  }
  // The next lease starts from the beginning, with no value left bound.
  auto again = conn->cached(kEcho);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(*(*again)->step());
  EXPECT_TRUE((*again)->is_null(0));
}

TEST(Statement, EmptyTextAndBlobBindAsEmptyValuesNotNull) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  auto st = conn->cached("SELECT ?1 IS NULL, ?2 IS NULL, length(?1), length(?2)");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->bind_text(1, std::string_view{}).ok());
  ASSERT_TRUE((*st)->bind_blob(2, std::span<const uint8_t>{}).ok());
  ASSERT_TRUE(*(*st)->step());
  EXPECT_EQ((*st)->i64(0).value(), 0);
  EXPECT_EQ((*st)->i64(1).value(), 0);
  EXPECT_EQ((*st)->i64(2).value(), 0);
  EXPECT_EQ((*st)->i64(3).value(), 0);
}

TEST(StatementCache, ManyTextsAndBadTextsStillWork) {
  auto conn = Connection::open_memory();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->execute("CREATE TABLE t (v INTEGER)").ok());
  // More distinct texts than the cache holds: the rest are one-off statements.
  for (size_t i = 0; i < Connection::kMaxCachedStatements + 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(conn->execute("INSERT INTO t (v) VALUES (" + std::to_string(i) + ")").ok());
  }
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM t").value(),
            static_cast<int64_t>(Connection::kMaxCachedStatements + 8));
  // A failing text is not cached and fails the same way each time.
  for (int i = 0; i < 2; ++i) {
    auto st = conn->cached("SELECT * FROM missing");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text().find("no such table"), std::string::npos) << st.error().text();
  }
  EXPECT_FALSE(conn->cached("SELECT 1; SELECT 2").ok());
  // A statement that failed while stepping is usable again at the next lease.
  ASSERT_TRUE(conn->execute("CREATE TABLE u (v INTEGER NOT NULL)").ok());
  constexpr const char* kInsert = "INSERT INTO u (v) VALUES (?1)";
  EXPECT_FALSE(conn->execute(kInsert, Null{}).ok());
  EXPECT_TRUE(conn->execute(kInsert, 7).ok());
  EXPECT_EQ(conn->query_i64("SELECT v FROM u").value(), 7);
}

}  // namespace
}  // namespace velko::core::state
