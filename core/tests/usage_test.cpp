/*
 * Checks the exact JSON text of a usage message: an empty text leaves out its key, while the value
 * is written even when negative.
 */
#include "usage.h"

#include <gtest/gtest.h>

namespace velko::core {
namespace {

TEST(UsageWire, LeavesOutEmptyTexts) {
  std::vector<UsageWire> items = {{"scan", "", "", "", 3}, {"cis", "rule.a", "ok", "why", -1}};
  EXPECT_EQ(usage_message_json(items),
            R"({"type":"usage","items":[{"name":"scan","value":3},)"
            R"({"name":"cis","item":"rule.a","outcome":"ok","reason":"why","value":-1}]})");
}

}  // namespace
}  // namespace velko::core
