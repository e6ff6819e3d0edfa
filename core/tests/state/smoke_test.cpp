/*
 * Inserts one alert into an in-memory store and expects the recent list to hold one entry.
 */
#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;

TEST(StateSmoke, InsertAndList) {
  auto s = memory_state();
  ASSERT_TRUE(s->insert_alert(make_alert(1000)).ok());
  auto got = s->recent_alerts(10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
}

}  // namespace
}  // namespace velko::core::state
