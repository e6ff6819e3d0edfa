/*
 * Checks the gate that holds the intake back while the agent is behind. The gauge taken from a
 * receiver counts the events it has not read; has_room and wait_for_room refuse once that count
 * reaches the bus capacity less kIntakeReserve, and accept again as the receiver reads.
 */
#include "road.h"

#include <gtest/gtest.h>

#include "bus.h"
#include "velko.h"

namespace velko::ffi {
namespace {

using namespace std::chrono_literals;

core::events::Event control(int i) {
  return core::events::ControlChanged{"c" + std::to_string(i), "v", true, core::util::DateTime::from_unix(1)};
}

TEST(IntakeRoad, TheGateClosesBeforeTheChannelWouldOverwriteAndOpensAsTheAgentReads) {
  auto bus = *core::Bus::make(1024);
  auto agent_rx = bus.events();
  auto gauge = agent_rx.gauge();
  const uint64_t limit = bus.capacity() - kIntakeReserve;
  // Stops one event short of the limit, so the next publish is the one that closes the gate.
  for (uint64_t i = 0; i + 1 < limit; ++i) (void)bus.publish_event(control(static_cast<int>(i)));
  EXPECT_EQ(gauge->unread(), limit - 1);
  EXPECT_TRUE(has_room(*gauge));
  (void)bus.publish_event(control(-1));
  EXPECT_FALSE(has_room(*gauge));
  EXPECT_FALSE(wait_for_room(*gauge, 0ms));
  EXPECT_FALSE(wait_for_room(*gauge, 2ms));
  // Another receiver that reads nothing does not hold the intake back.
  auto other = bus.events();
  ASSERT_TRUE(agent_rx.try_recv().has_value());
  EXPECT_EQ(gauge->unread(), limit - 1);
  EXPECT_TRUE(wait_for_room(*gauge, 0ms));
  // Nothing was lost on the way.
  uint64_t read = 1;
  while (auto r = agent_rx.try_recv()) {
    ASSERT_TRUE(std::holds_alternative<core::Shared<core::events::Event>>(*r));
    ++read;
  }
  EXPECT_EQ(read, limit);
  EXPECT_EQ(gauge->unread(), 0u);
}

TEST(IntakeRoad, AGoneReceiverHoldsNothingBack) {
  auto bus = *core::Bus::make(1024);
  // Declared outside the block so that the shared gauge outlives its receiver, whose end must
  // bring the unread count back to 0.
  std::shared_ptr<const core::ReadGauge> gauge;
  {
    auto rx = bus.events();
    gauge = rx.gauge();
    for (int i = 0; i < 1000; ++i) (void)bus.publish_event(control(i));
    EXPECT_FALSE(has_room(*gauge));
  }
  EXPECT_EQ(gauge->unread(), 0u);
  EXPECT_TRUE(has_room(*gauge));
}

TEST(IntakeRoad, TheExportAnswersForAMissingHandle) { EXPECT_EQ(velko_intake_wait(nullptr, 0), -1); }

}  // namespace
}  // namespace velko::ffi
