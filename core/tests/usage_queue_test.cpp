/*
 * Drives fresh UsageQueue objects through record, take and put_back, and checks which events are
 * kept, in what form and in what order. The time is an argument of record, so the tests step
 * through rate windows by adding to kT0 and never wait. The expected values pin down the cleaning
 * of fields, a limit of 60 accepted events in a window of 600, and a bound of 100 queued events.
 */
#include "usage_queue.h"

#include <gtest/gtest.h>

namespace velko::core::usage {
namespace {

constexpr int64_t kT0 = 1'767'000'000;

TEST(UsageQueue, AcceptsOnlyListedNamesAndCleansTheFields) {
  struct Row {
    const char* name;
    std::string event, item, outcome, reason;
    int64_t value;
    bool queued;
    UsageWire stored;
  };
  const std::string k32(32, 'a');
  const Row rows[] = {
      {"plain", "window.shown", "main", "", "", 5, true, {"window.shown", "main", "", "", 5}},
      {"scan name", "mac.scan_started", "quick", "refused", "busy", 0, true,
       {"mac.scan_started", "quick", "refused", "busy", 0}},
      {"upper-case name", "Window.shown", "", "", "", 0, false, {}},
      {"unknown name", "window.opened", "", "", "", 0, false, {}},
      {"item upper case", "window.closed", "Main", "", "", 0, true, {"window.closed", "", "", "", 0}},
      {"item space", "window.closed", "a b", "", "", 0, true, {"window.closed", "", "", "", 0}},
      {"item 33 bytes", "window.closed", k32 + "a", "", "", 0, true, {"window.closed", "", "", "", 0}},
      {"reason 32 bytes", "window.closed", "", "", k32, 0, true, {"window.closed", "", "", k32, 0}},
      {"outcome other", "window.screen", "", "Refused", "", 0, true, {"window.screen", "", "", "", 0}},
      {"value below", "window.screen", "", "", "", -5, true, {"window.screen", "", "", "", 0}},
      {"value above", "window.screen", "", "", "", 10'000'000, true, {"window.screen", "", "", "", kMaxValue}},
  };
  // A refused name drops the whole event, while a bad item, outcome or value costs just that
  // field: the 33-byte item becomes empty rather than cut to 32, and -5 is stored as 0.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UsageQueue q;
    EXPECT_EQ(q.record(r.event, r.item, r.outcome, r.reason, r.value, kT0), r.queued);
    auto items = q.take();
    if (!r.queued) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], r.stored);
  }
}

TEST(UsageQueue, RateWindowAndRefusedNamesDoNotCount) {
  UsageQueue q;
  // If refused names used up the limit, only 50 of the 60 events after them would fit.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(q.record("nope", "", "", "", 0, kT0));
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(q.record("window.shown", "", "", "", i, kT0 + i));
  // The window is measured from its first event at kT0, not from the latest at kT0 + 59, so 599 is
  // still inside and 600 opens a new one.
  EXPECT_FALSE(q.record("window.shown", "", "", "", 0, kT0 + 599));
  EXPECT_FALSE(q.record("window.shown", "", "", "", 0, kT0 - 100));  // a clock that went back stays inside
  EXPECT_TRUE(q.record("window.shown", "", "", "", 0, kT0 + 600));   // a new window
  EXPECT_EQ(q.take().size(), 61u);
}

TEST(UsageQueue, BoundKeepsTheNewestAndPutBackGoesInFront) {
  UsageQueue q;
  // Events spread over windows so that the rate limit does not interfere.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(q.record("window.shown", "", "", "", i, kT0 + 600 * i));
  // The values 0 to 100 make 101 events, one over the bound, so the oldest, value 0, is gone and
  // the front is 1.
  auto all = q.take();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().value, 1);
  EXPECT_TRUE(q.take().empty());

  UsageQueue p;
  int64_t t = kT0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.record("window.closed", "", "", "", i, t += 600));
  auto sent = p.take();
  for (int i = 0; i < 95; ++i) ASSERT_TRUE(p.record("window.shown", "", "", "", 100 + i, t += 600));
  // Ten returned events and 95 queued ones make 105. The five dropped are the oldest returned,
  // values 0 to 4, which leaves 5 to 9 ahead of 100.
  p.put_back(sent);
  auto back = p.take();
  ASSERT_EQ(back.size(), 100u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back[i].name, "window.closed");
    EXPECT_EQ(back[i].value, 5 + i);  // the newest five returned, in their order
  }
  EXPECT_EQ(back[5].value, 100);
}

}  // namespace
}  // namespace velko::core::usage
