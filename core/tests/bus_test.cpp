/*
 * Tests the channel that hands published values to independent receivers, and the wake signal that
 * calls waiting owners back. A receive gives one of three results: a shared value, Lagged with the
 * number of values lost to a slow reader, or Closed once no holder of the bus is left and the
 * queue is drained. Most tests publish numbered events, so a receiver's output shows exactly which
 * values were kept, lost or reordered. The last Bus test runs several publishers and receivers at
 * once and checks that the counts still add up.
 */
#include "bus.h"

#include "agent/wake_signal.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velko::core {
namespace {

events::Event control(int n) {
  return events::ControlChanged{"c" + std::to_string(n), "on", true, util::DateTime::from_unix(n)};
}

// Undoes control(): "c12" gives 12. std::get throws if the result is Lagged or Closed, so a call
// also asserts that a value arrived.
int number_of(const RecvResult<events::Event>& r) {
  const auto& c = std::get<events::ControlChanged>(*std::get<Shared<events::Event>>(r));
  return std::stoi(c.name.substr(1));
}

TEST(Bus, CapacityRoundsUpAndLagReportsMissed) {
  EXPECT_FALSE(Bus::make(0).has_value());
  EXPECT_EQ(Bus::make(1)->capacity(), 1u);
  EXPECT_EQ(Bus::make(3)->capacity(), 4u);
  EXPECT_EQ(Bus::make_default().capacity(), 4096u);

  // The capacity becomes 4, so the fifth publish overwrites value 1. The first receive reports one
  // missed value without delivering any, and the reader then goes on from the oldest value kept,
  // 2, up to 5.
  auto bus = *Bus::make(3);
  auto rx = bus.events();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(bus.publish_event(control(i)), 1u);
  auto first = rx.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).missed, 1u);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(number_of(rx.recv()), i);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Bus, DefaultBusLagsOnThe4097thUnreadValue) {
  auto bus = Bus::make_default();
  auto rx = bus.events();
  // Values 0 to 4096 are published into 4096 slots, so only value 0 is lost and the next one read
  // is 1.
  for (int i = 0; i < 4097; ++i) bus.publish_event(control(i));
  auto r = rx.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(r));
  EXPECT_EQ(std::get<Lagged>(r).missed, 1u);
  EXPECT_EQ(number_of(rx.recv()), 1);
}

TEST(Bus, ReceiversSeeOnlyLaterValuesAndCountersCountEveryPublish) {
  auto bus = Bus::make_default();
  // With no receiver the publish returns 0 and the value is not kept for later ones, yet it still
  // counts in the event total checked below.
  EXPECT_EQ(bus.publish_event(control(1)), 0u);
  auto a = bus.events();
  auto b = bus.events();
  EXPECT_EQ(bus.event_subscribers(), 2u);
  EXPECT_EQ(bus.publish_event(control(2)), 2u);
  EXPECT_EQ(number_of(a.recv()), 2);
  EXPECT_EQ(number_of(b.recv()), 2);
  bus.publish_alert(events::Alert{});
  bus.publish_verdict(events::Verdict{});
  // Raises the controls counter only. The ControlChanged values sent earlier through publish_event
  // were counted as events, which is why events stays at 2 and controls is 1.
  bus.publish_control(events::ControlChanged{});
  EXPECT_EQ(bus.stats().events.load(), 2u);
  EXPECT_EQ(bus.stats().alerts.load(), 1u);
  EXPECT_EQ(bus.stats().verdicts.load(), 1u);
  EXPECT_EQ(bus.stats().controls.load(), 1u);
}

TEST(Bus, ClosesWhenEveryHolderIsGoneAfterDraining) {
  // Declared outside the block so that the receiver outlives both bus objects.
  std::optional<Receiver<events::Event>> rx;
  {
    auto bus = Bus::make_default();
    // A copy shares the channel: a value published through it reaches a receiver made from the
    // original, and the channel stays open until both are gone.
    auto copy = bus;
    rx.emplace(bus.events());
    copy.publish_event(control(1));
  }
  EXPECT_EQ(number_of(rx->recv()), 1);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx->recv()));
}

TEST(Bus, WaitingReceiverWakesOnPublishAndClose) {
  std::optional<Bus> bus = Bus::make_default();
  auto rx = bus->events();
  std::atomic<int> got{0};
  std::thread t([&] {
    got = number_of(rx.recv());
    // Negating the number records both steps in one variable: -9 means that value 9 came first and
    // the close followed.
    if (std::holds_alternative<Closed>(rx.recv())) got = -got;
  });
  // The thread may or may not be waiting already; the outcome is the same, because a published
  // value stays queued and is delivered before the close.
  bus->publish_event(control(9));
  bus.reset();
  t.join();
  EXPECT_EQ(got.load(), -9);
}

TEST(Bus, NotifyWhenReadyCallsBackOnce) {
  auto bus = Bus::make_default();
  auto rx = bus.events();
  int calls = 0;
  // A request is used up by the first value: the second publish calls nothing until a new request
  // is made.
  rx.notify_when_ready([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  bus.publish_event(control(1));
  bus.publish_event(control(2));
  EXPECT_EQ(calls, 1);
  rx.notify_when_ready([&] { ++calls; });  // a value is waiting: at once
  EXPECT_EQ(calls, 2);
}

TEST(Bus, ADroppedReceiverTakesBackItsWakeUp) {
  // Receivers made and dropped in turn, each asking to be woken (as each
  // backend session does), must not pile up requests until a value comes.
  auto bus = Bus::make_default();
  auto keep = bus.events();  // another receiver keeps the channel in use
  // Each stored callback holds a copy of the token, so its use count shows how many requests are
  // still kept. If the three dropped receivers had left theirs behind, it would be 4 instead of 1.
  auto token = std::make_shared<int>(0);
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    auto rx = bus.events();
    rx.notify_when_ready([token, &calls] { ++calls; });
  }
  EXPECT_EQ(token.use_count(), 1);
  bool kept_woken = false;
  keep.notify_when_ready([&] { kept_woken = true; });
  bus.publish_event(control(1));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(kept_woken);
}

TEST(WakeSignal, AWaiterWhoseOwnerHasGoneIsDroppedAtTheNextRequest) {
  agent::WakeSignal signal;
  auto token = std::make_shared<int>(0);
  {
    auto owner = std::make_shared<int>(1);
    // The signal must not keep the owner alive itself, or the request could never be recognised as
    // abandoned once the block ends.
    signal.notify_when_raised(owner, [token] {});
  }
  EXPECT_EQ(token.use_count(), 2);  // still held: nobody asked since
  auto owner = std::make_shared<int>(2);
  bool woken = false;
  // Making a new request is what clears out the dead one, so the count falls to 1 before anything
  // is raised.
  signal.notify_when_raised(owner, [&] { woken = true; });
  EXPECT_EQ(token.use_count(), 1);
  signal.raise();
  EXPECT_TRUE(woken);
}

TEST(Bus, ConcurrentPublishersAndReceiversStayConsistent) {
  // Small compared with the 80000 values published, so readers that fall behind get Lagged and
  // that path can be exercised too.
  auto bus = *Bus::make(64);
  constexpr int kPublishers = 4, kPerPublisher = 20000, kReceivers = 3;
  std::vector<Receiver<events::Event>> rxs;
  // All receivers exist before the first publish; one made later would miss values without
  // reporting them, and the totals would not add up.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(bus.events());
  std::vector<std::thread> readers;
  // Each reader writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<uint64_t> seen(kReceivers, 0), missed(kReceivers, 0), out_of_order(kReceivers, 0);
  std::optional<Bus> holder = bus;
  for (int i = 0; i < kReceivers; ++i) {
    readers.emplace_back([&, i] {
      // Each publisher's values arrive in the order it published them.
      std::vector<int> last(kPublishers, -1);
      for (;;) {
        auto r = rxs[i].recv();
        if (std::holds_alternative<Closed>(r)) return;
        if (auto* l = std::get_if<Lagged>(&r)) {
          missed[i] += l->missed;
        } else {
          ++seen[i];
          const int n = number_of(r);
          // The number encodes its publisher: 45000 / 20000 is 2, so it is item 5000 of publisher
          // 2. Gaps are allowed, since values may be missed, but a number must never go back.
          int& prev = last[n / kPerPublisher];
          if (n <= prev) ++out_of_order[i];
          prev = n;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int p = 0; p < kPublishers; ++p)
    writers.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i) holder->publish_event(control(p * kPerPublisher + i));
    });
  for (auto& w : writers) w.join();
  // The writers publish through holder, so it is dropped only after they are joined. The original
  // bus must go as well: while either lives, the readers never see Closed and the joins below
  // would hang.
  holder.reset();
  { auto drop = std::move(bus); }
  for (auto& r : readers) r.join();
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_EQ(seen[i] + missed[i], uint64_t(kPublishers * kPerPublisher));
    EXPECT_EQ(out_of_order[i], 0u);
  }
}

}  // namespace
}  // namespace velko::core
