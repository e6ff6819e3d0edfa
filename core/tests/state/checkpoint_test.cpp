// The WAL of a file store under a long run of commits.
#include <sys/stat.h>

#include "state/checkpointer.h"
#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;

TEST(WalCheckpoints, WalStaysBoundedAndEveryAlertSurvivesReopening) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  // Each alert dirties several pages (table, three indexes, outbox, its
  // index, the sequence); this run writes well past twice the inline bound.
  constexpr int kAlerts = 1200;
  std::string newest;
  {
    auto s = State::open(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (int i = 0; i < kAlerts; ++i) {
      auto a = make_alert(1750000000 + i);
      newest = a.id.to_string();
      ASSERT_TRUE((*s)->insert_alert(a).ok());
    }
    struct stat wal {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0);
    // The committing connection checkpoints once the WAL reaches the bound,
    // and the next commit starts the WAL afresh; one commit's frames of slack.
    constexpr off_t kFrame = 4096 + 24;
    EXPECT_LE(wal.st_size, (WalCheckpointer::kInlinePages + 64) * kFrame + 32);
  }
  auto s = State::open(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(query(**s, "SELECT COUNT(*) FROM alerts"), kAlerts);
  EXPECT_EQ(query(**s, "SELECT COUNT(*) FROM outbox WHERE delivered IS NULL"), kAlerts);
  auto page = (*s)->recent_alerts(1);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().id.to_string(), newest);
}

}  // namespace
}  // namespace velko::core::state
