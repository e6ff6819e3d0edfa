#include "error.h"

#include <gtest/gtest.h>

namespace velko::core {
namespace {

TEST(Error, TextForms) {
  struct Row {
    Error e;
    std::string text;
    std::string debug;
    std::optional<std::string> source;
  };
  const Row rows[] = {
      {Error::db("disk I/O error"), "database: disk I/O error", "Db(\"disk I/O error\")", "disk I/O error"},
      {Error::json("missing field `id`"), "json: missing field `id`", "Json(\"missing field `id`\")",
       "missing field `id`"},
      {Error::schema_too_new(12, 11), "database schema version 12 is newer than supported 11",
       "SchemaTooNew { found: 12, supported: 11 }", std::nullopt},
      {Error::content("bad"), "content: bad", "Content(\"bad\")", std::nullopt},
      {Error::platform("shell callback returned 1"), "platform: shell callback returned 1",
       "Platform(\"shell callback returned 1\")", std::nullopt},
      {Error::quarantine("no such entry"), "quarantine: no such entry", "Quarantine(\"no such entry\")", std::nullopt},
      {Error::policy("max_events_per_sec must be > 0"), "invalid policy: max_events_per_sec must be > 0",
       "Policy(\"max_events_per_sec must be > 0\")", std::nullopt},
      {Error::io("No such file or directory"), "io: No such file or directory", "Io(\"No such file or directory\")",
       "No such file or directory"},
      {Error::lock_poisoned(), "internal lock poisoned", "LockPoisoned", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.e.text(), r.text);
    EXPECT_EQ(r.e.debug(), r.debug);
    EXPECT_EQ(r.e.source(), r.source);
  }
}

TEST(Error, ResultPropagates) {
  auto inner = [](bool fail) -> Result<int> {
    if (fail) return Error::io("boom");
    return 7;
  };
  auto outer = [&](bool fail) -> Result<int> {
    VELKO_ASSIGN_OR_RETURN(int v, inner(fail));
    return v + 1;
  };
  EXPECT_EQ(*outer(false), 8);
  auto r = outer(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "io: boom");
}

}  // namespace
}  // namespace velko::core
