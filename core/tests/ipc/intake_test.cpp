/*
 * Exercises the limits put on incoming requests: cutting an action's texts to length, spacing
 * scans, counting slots and deciding which uid may send which command. The objects are called
 * directly, without a socket or a clock, because times and uids are passed in as plain numbers.
 * ScanSpacing and check_permission both return an optional refusal text, so an empty optional
 * means admitted.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ipc/ai_intake.h"
#include "ipc/permissions.h"
#include "ipc/scan_spacing.h"

namespace velko::core::ipc {
namespace {

TEST(CapAction, CutsEachTextByCharacters) {
  state::AiAction a;
  a.agent = std::string(70, 'a');
  a.tool = std::string(64, 't');
  // The cut keeps 1,000 characters, here 999 s and one whole é, which is 1,001 bytes. A cut at
  // 1,000 bytes would split that é and leave invalid UTF-8.
  a.summary = std::string(999, 's') + "\u00e9\u00e9";  // 1,001 characters, two of them two bytes
  a.cwd = "";
  a.session = std::string(200, 'x');
  a.phase = "attempted-and-more-than-16";
  state::AiAction c = cap_action(a);
  EXPECT_EQ(c.agent, std::string(64, 'a'));
  EXPECT_EQ(c.tool, a.tool);
  EXPECT_EQ(c.summary, std::string(999, 's') + "\u00e9");
  EXPECT_EQ(c.cwd, "");
  EXPECT_EQ(c.session, std::string(128, 'x'));
  EXPECT_EQ(c.phase, "attempted-and-mo");
  // An absent text must stay absent and not become the empty text tested above.
  a.cwd.reset();
  a.session.reset();
  EXPECT_FALSE(cap_action(a).cwd.has_value());
  EXPECT_FALSE(cap_action(a).session.has_value());
}

TEST(ScanSpacing, AdmitsOnceEveryThirtySeconds) {
  ScanSpacing s;
  EXPECT_FALSE(s.admit(1000).has_value());
  EXPECT_EQ(s.admit(1029), std::string(kScanTooSoonRefusal));
  EXPECT_EQ(s.last(), 1000);  // a refusal does not move the record
  EXPECT_FALSE(s.admit(1030).has_value());
  // A clock set back refuses until it passes the record by the spacing.
  EXPECT_TRUE(s.admit(500).has_value());
  // The record is 1030 by now, so 1059 is 29 seconds on and refused, while 1060 reaches the full
  // 30.
  EXPECT_EQ(s.admit(1059), std::string(kScanTooSoonRefusal));
  EXPECT_FALSE(s.admit(1060).has_value());
}

TEST(ScanSpacing, SimultaneousRequestsAdmitOne) {
  for (int round = 0; round < 20; ++round) {
    ScanSpacing s;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        // The threads all pass the same time, so the first one recorded leaves a gap of 0 seconds
        // for the other seven. Checking and recording as two separate steps could admit two.
        if (!s.admit(5000)) admitted.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
  }
}

TEST(DeferredSlots, RefusesBeyondCapacity) {
  DeferredSlots slots(2);
  EXPECT_TRUE(slots.acquire());
  EXPECT_TRUE(slots.acquire());
  // Acquiring must return false when full; waiting for a release would hang this single thread.
  EXPECT_FALSE(slots.acquire());
  slots.release();
  EXPECT_TRUE(slots.acquire());
}

TEST(Permissions, ClassesAndRefusalTexts) {
  // The folder's owner plays the signed-in person.
  const std::string home = "/";
  const uint32_t owner = 0;  // "/" is root's: only uid 0 is its owner
  struct Row {
    const char* name;
    Request r;
    // Empty when the peer's uid is unknown, which the table treats as a stranger.
    std::optional<uint32_t> uid;
    std::optional<std::string> refusal;
  };
  const std::string owner_text(kOwnerOrRootRefusal);
  const Row rows[] = {
      {"ping, no uid", req::Ping{}, std::nullopt, std::nullopt},
      {"status, other user", req::Status{}, 1000, std::nullopt},
      {"software, other user", req::Software{true}, 1000, std::nullopt},
      {"agent_action, no uid", req::AgentAction{}, std::nullopt, std::nullopt},
      {"alerts, other user", req::Alerts{}, 1000, owner_text},
      {"alerts, no uid", req::Alerts{}, std::nullopt, owner_text},
      {"alerts, root", req::Alerts{}, owner, std::nullopt},
      {"startup, other user", req::Startup{false}, 1000, owner_text},
      {"enroll, other user", req::Enroll{}, 1000, owner_text},
      {"update, no uid", req::Update{}, std::nullopt, std::string(kUpdateRefusal)},
      {"quarantine_delete, user", req::QuarantineDelete{"x"}, 1000, std::string(kQuarantineRefusal)},
      {"cis_apply, user", req::CisApply{"nonsense"}, 1000, std::string(kCisApplyRefusal)},
      {"unisolate, root", req::Unisolate{}, 0u, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_permission(row.r, home, row.uid), row.refusal);
  }
  // An unreadable home leaves root alone.
  EXPECT_EQ(check_permission(req::Alerts{}, "/no/such/home", 1000u), owner_text);
  EXPECT_EQ(check_permission(req::Alerts{}, "/no/such/home", 0u), std::nullopt);
  EXPECT_EQ(std::string(kUpdateRefusal), "update requires root \xE2\x80\x94 run: sudo velko update");
}

}  // namespace
}  // namespace velko::core::ipc
