// Alerts and the outbox.
#include <atomic>
#include <thread>

#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;

// Checks how alerts are stored and how the outbox queues their bodies for delivery. Inserting an
// alert writes its row and a queue row in one transaction, while enqueueing writes the queue row
// alone. Pending rows are read in seq order, acknowledgements stamp them as delivered, the cap
// drops the oldest pending rows, and pruning deletes delivered ones. Each fixture test has a fresh
// store, so seq starts at 1 and the tests can name rows by number. They often read the tables
// through SQL, so that a result does not rest only on the method under test.
class AlertsTest : public ::testing::Test {
 protected:
  std::shared_ptr<State> s = memory_state();

  int64_t count(const std::string& sql) { return query(*s, sql); }
  // Inserts n outbox rows through enqueue_alert, alert times 1..n.
  void enqueue(int n) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test carries on
    // with fewer rows.
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(s->enqueue_alert(make_alert(i)).ok());
  }
};

TEST_F(AlertsTest, InsertWritesMatchingAlertAndOutboxRows) {
  auto a = make_alert(1741064767);
  // A quarter second is stored as ".25", without trailing zeros, and must read back as the same
  // time from the outbox.
  a.verdict.ts = at(1741064767, 250000000);
  a.action = events::Action::Quarantined;
  ASSERT_TRUE(s->insert_alert(a).ok());

  const std::string body = *events::alert_to_json(a);
  EXPECT_EQ(query_text(*s, "SELECT id FROM alerts"), a.id.to_string());
  EXPECT_EQ(query_text(*s, "SELECT ts FROM alerts"), "2025-03-04 05:06:07.25+00:00");
  EXPECT_EQ(query_text(*s, "SELECT severity || ',' || detector || ',' || rule_id || ',' || action FROM alerts"),
            "high,signature,signature.match,quarantined");
  EXPECT_EQ(query_text(*s, "SELECT body FROM alerts"), body);
  EXPECT_EQ(query_text(*s, "SELECT kind || ',' || ref_id || ',' || ts FROM outbox"),
            "alert," + a.id.to_string() + ",2025-03-04 05:06:07.25+00:00");
  EXPECT_EQ(query_text(*s, "SELECT body FROM outbox"), body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE delivered IS NULL"), 1);

  auto pending = s->outbox_pending(100);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].kind, "alert");
  EXPECT_EQ((*pending)[0].ts, a.verdict.ts);
  EXPECT_EQ((*pending)[0].body, body);
  EXPECT_FALSE((*pending)[0].unreadable.has_value());
}

TEST_F(AlertsTest, SecondInsertOfTheSameIdFailsAndLeavesOneOutboxRow) {
  auto a = make_alert(10);
  ASSERT_TRUE(s->insert_alert(a).ok());
  // The id is already taken, so the alert row is refused, and the outbox must not gain a second
  // row for it.
  auto again = s->insert_alert(a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), Error::Kind::Db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  // The failed transaction is gone: the next insert works.
  EXPECT_TRUE(s->insert_alert(make_alert(11)).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
}

TEST_F(AlertsTest, OutboxFailureRollsBackTheAlertRow) {
  // The trigger refuses outbox rows while the alerts table still accepts its own. An alert count
  // of 0 therefore shows that both writes stand or fall together.
  exec(*s, "CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox full'); END");
  auto r = s->insert_alert(make_alert(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "database: outbox full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 0);
}

TEST_F(AlertsTest, AGroupIsStoredWholeWithItsOutboxRowsOrNotAtAll) {
  auto a = make_alert(1), b = make_alert(2), c = make_alert(3);
  ASSERT_TRUE(s->insert_alerts({&a, &b}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE delivered IS NULL"), 2);
  // One row of a group fails (an id already stored): none of it is kept.
  auto r = s->insert_alerts({&c, &a});
  // Alert c is new and comes first in the group, so it could have been stored alone. Both counts
  // staying at 2 show that it was undone along with the refused a.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
  // Likewise when an outbox row fails; the store takes the next group.
  exec(*s, "CREATE TRIGGER no_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox full'); END");
  EXPECT_FALSE(s->insert_alerts({&c}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 2);
  exec(*s, "DROP TRIGGER no_outbox");
  // This works only because the two failed attempts left no row with the id of c behind.
  EXPECT_TRUE(s->insert_alerts({&c}).ok());
  // An empty group succeeds and writes nothing, so the totals below rise by c alone.
  EXPECT_TRUE(s->insert_alerts({}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 3);
}

TEST_F(AlertsTest, EnqueueWritesOutboxOnly) {
  ASSERT_TRUE(s->enqueue_alert(make_alert(5)).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE delivered IS NULL AND kind = 'alert'"), 1);
}

TEST_F(AlertsTest, RecentAlertsNewestFirstSkippingUnreadableRows) {
  std::vector<events::Alert> alerts;
  for (int i = 1; i <= 5; ++i) {
    alerts.push_back(make_alert(100 + i));
    ASSERT_TRUE(s->insert_alert(alerts.back()).ok());
  }
  EXPECT_TRUE(s->recent_alerts(0)->empty());
  auto two = s->recent_alerts(2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], alerts[4]);
  EXPECT_EQ((*two)[1], alerts[3]);

  // The newest row's body is damaged: it is skipped and does not count.
  exec(*s, "UPDATE alerts SET body = '{not json' WHERE id = '" + alerts[4].id.to_string() + "'");
  exec(*s, "UPDATE alerts SET body = 7 WHERE id = '" + alerts[2].id.to_string() + "'");
  // Alerts 105 and 103 are now unreadable. A limit of 3 still gives 104, 102 and 101, so the limit
  // counts the alerts returned and not the rows looked at.
  auto got = s->recent_alerts(3);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], alerts[3]);
  EXPECT_EQ((*got)[1], alerts[1]);
  EXPECT_EQ((*got)[2], alerts[0]);
}

TEST_F(AlertsTest, SetAlertActionRewritesActionAndBodyOnly) {
  auto a = make_alert(1);
  ASSERT_TRUE(s->insert_alert(a).ok());
  // An unknown id is no error: the call succeeds with false and changes no row.
  EXPECT_FALSE(*s->set_alert_action(util::Uuid::new_v4(), events::Action::Killed));
  EXPECT_EQ(query_text(*s, "SELECT action FROM alerts"), "none");

  ASSERT_TRUE(*s->set_alert_action(a.id, events::Action::Killed));
  EXPECT_EQ(query_text(*s, "SELECT action FROM alerts"), "killed");
  auto got = s->recent_alerts(1);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].action, events::Action::Killed);
  // The queued body is a copy taken at insertion, so it still shows the action the alert had then.
  EXPECT_EQ(query_text(*s, "SELECT body FROM outbox"), *events::alert_to_json(a));
}

TEST_F(AlertsTest, AlertsPruneByAgeThenByCount) {
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(s->insert_alert(make_alert(i * 100)).ok());
  struct Row {
    const char* name;
    int64_t cutoff;
    uint64_t keep;
    uint64_t removed;
    int64_t left;
  } rows[] = {
      {"nothing older, keep many", 50, 50000, 0, 6},
      {"two older than the cut-off", 250, 50000, 2, 4},
      {"keep the newest three", 0, 3, 1, 3},
      {"cut-off after every alert", 10000, 50000, 3, 0},
  };
  // The cases share one store and build on each other. Of the alerts at 100 to 600, the cut-off of
  // 250 removes two, keeping three removes the one at 300, and the last cut-off removes the
  // remaining three.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto n = s->alerts_prune(at(r.cutoff), r.keep);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, r.removed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM alerts"), r.left);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 6);  // the outbox is not touched
}

TEST_F(AlertsTest, OutboxCapDropsOldestPendingOnly) {
  enqueue(10005);
  ASSERT_EQ(*s->outbox_ack_seq(1), 1u);  // one delivered row among the oldest
  // With row 1 delivered, 10004 rows are pending, so rows 2 to 5 go and the lowest pending seq
  // becomes 6.
  auto n = s->outbox_cap(10000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);  // pending 2..10005: the four lowest go
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE delivered IS NULL"), 10000);
  EXPECT_EQ(count("SELECT MIN(seq) FROM outbox WHERE delivered IS NULL"), 6);
  // A delivered row neither counts towards the cap nor is removed by it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE seq = 1"), 1);
  EXPECT_EQ(*s->outbox_cap(10000), 0u);
}

TEST_F(AlertsTest, OutboxPendingInQueueOrderWithoutDeliveredRows) {
  enqueue(150);
  // This acknowledges every pending row up to and including seq 10, unlike outbox_ack_seq, which
  // takes a single row. The first row read below is therefore 11.
  ASSERT_EQ(*s->outbox_ack(10), 10u);
  auto rows = s->outbox_pending(100);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 100u);
  for (size_t i = 0; i < rows->size(); ++i) ASSERT_EQ((*rows)[i].seq, static_cast<int64_t>(11 + i));
  EXPECT_TRUE(s->outbox_pending(0)->empty());
}

TEST_F(AlertsTest, UnreadableOutboxRowIsHandedOverNotFatal) {
  enqueue(3);
  // A time that cannot be parsed must not block the queue. The row keeps its place and carries a
  // text naming the bad value, so the caller learns its seq and can retire it. If it were left
  // out, it would stay pending unnoticed.
  exec(*s, "UPDATE outbox SET ts = 'yesterday' WHERE seq = 2");
  auto rows = s->outbox_pending(10);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE((*rows)[0].unreadable);
  ASSERT_TRUE((*rows)[1].unreadable);
  EXPECT_NE((*rows)[1].unreadable->find("yesterday"), std::string::npos);
  EXPECT_FALSE((*rows)[2].unreadable);
  // Delivery retires it and the queue moves on.
  EXPECT_EQ(*s->outbox_ack_seq(2), 1u);
  EXPECT_EQ(s->outbox_pending(10)->size(), 2u);
}

TEST_F(AlertsTest, AcknowledgementsMarkOnlyPendingRowsOnce) {
  auto a = make_alert(1);
  ASSERT_TRUE(s->insert_alert(a).ok());
  ASSERT_TRUE(s->enqueue_alert(a).ok());  // a second row of the same alert
  enqueue(2);                              // seq 3 and 4

  // Both rows that refer to the alert, seq 1 and 2, are marked at once. The second call finds
  // neither pending and returns 0.
  EXPECT_EQ(*s->outbox_ack_ref(a.id.to_string()), 2u);
  EXPECT_EQ(*s->outbox_ack_ref(a.id.to_string()), 0u);
  EXPECT_EQ(*s->outbox_ack_ref("no-such-id"), 0u);

  // An old, fixed delivery time makes a second stamp visible: the acknowledgement must return 0
  // and leave this text as it is.
  exec(*s, "UPDATE outbox SET delivered = '2001-01-01 00:00:00.0+00:00' WHERE seq = 1");
  EXPECT_EQ(*s->outbox_ack_seq(1), 0u);
  EXPECT_EQ(query_text(*s, "SELECT delivered FROM outbox WHERE seq = 1"), "2001-01-01 00:00:00.0+00:00");
  EXPECT_EQ(*s->outbox_ack_seq(999), 0u);
  // The range covers seq 1 to 3, but 1 and 2 are already delivered, so only row 3 is counted.
  EXPECT_EQ(*s->outbox_ack(3), 1u);
  EXPECT_EQ(*s->outbox_ack(4), 1u);
  EXPECT_EQ(*s->outbox_ack(4), 0u);
  // Delivery times are stored date-time text.
  EXPECT_TRUE(util::parse_stored_text(query_text(*s, "SELECT delivered FROM outbox WHERE seq = 4")).has_value());
}

TEST_F(AlertsTest, OutboxPruneDeletesOnlyRowsDeliveredBeforeTheCutoff) {
  enqueue(3);
  exec(*s, "UPDATE outbox SET delivered = '2025-01-01 00:00:00.0+00:00' WHERE seq = 1");
  exec(*s, "UPDATE outbox SET delivered = '2025-01-03 00:00:00.0+00:00' WHERE seq = 2");
  auto cutoff = util::parse_stored_text("2025-01-02 00:00:00.0+00:00");
  // The cut-off lies between the two delivery times, so only row 1 goes. Row 3 has no delivery
  // time at all.
  EXPECT_EQ(*s->outbox_prune(*cutoff), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
  // Even the latest possible cut-off removes only row 2, because a pending row does not qualify
  // whatever the cut-off.
  EXPECT_EQ(*s->outbox_prune(at(util::DateTime::kMaxUnix)), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE delivered IS NULL"), 1);  // pending stays
}

TEST(AlertsConcurrency, ThreadsSharingTheStoreNeverInterleave) {
  TempDir dir;
  auto opened = State::open(dir.file("state.db"));
  ASSERT_TRUE(opened.ok());
  auto s = *opened;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run. The
    // other captures may be references, since the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Threads only count failures, in an atomic, and the check follows the join. An ASSERT in
        // here would leave just the lambda, not the test.
        if (!s->insert_alert(make_alert(t * 1000 + i)).ok()) ++failures;
        if (!s->outbox_pending(10).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 100 alerts each must leave 400 rows in both tables: none lost, none without
  // its partner.
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM alerts"), kThreads * kEach);
  EXPECT_EQ(query(*s, "SELECT COUNT(*) FROM outbox"), kThreads * kEach);
}

}  // namespace
}  // namespace velko::core::state
