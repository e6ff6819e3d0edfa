/*
 * Covers the two ways the daemon runs its event side: active, with a main client and a credential
 * client attached, or waiting, with a probe repeated until access is granted. EventModes::start
 * picks the mode from what the source allows, then plans its timers on the queue it is given. Time
 * is moved by hand, so each schedule is checked just before and just at its due moment. Both modes
 * end by finishing the queue with status 0, active when access is revoked and waiting when it is
 * granted. The real Asio queue gets a short test of its own at the end.
 */
#include "daemon/event_modes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/recording_sink.h"
#include "es/replay_source.h"

namespace velko::host::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A source whose n-th client (1-based) cannot be created, or whose m-th
// client refuses subscriptions; 0 for none.
class FailingSource final : public es::EventSource {
 public:
  FailingSource(int fail_create, int fail_subscribe) : fail_create_(fail_create), fail_subscribe_(fail_subscribe) {}
  core::Result<std::unique_ptr<es::Client>> new_client(es::Handler h) override {
    // The count goes up before the checks, so a failed creation uses up its number as well and the
    // numbers match the order of the requests.
    ++created_;
    if (created_ == fail_create_) return core::Error::platform("not permitted");
    auto c = inner_.new_client(std::move(h));
    if (!c.ok() || created_ != fail_subscribe_) return c;
    // Wraps a working client and forwards the muting calls, so the refusal comes from the
    // subscription alone.
    struct NoSubscribe final : es::Client {
      std::unique_ptr<es::Client> inner;
      core::Status subscribe(const std::vector<es::EventType>&) override { return core::Error::platform("refused"); }
      core::Status invert_target_path_muting() override { return inner->invert_target_path_muting(); }
      core::Status mute_target_prefix(const std::string& p) override { return inner->mute_target_prefix(p); }
    };
    auto n = std::make_unique<NoSubscribe>();
    n->inner = std::move(*c);
    return std::unique_ptr<es::Client>(std::move(n));
  }
  es::Access check_access() override { return es::Access::granted; }

 private:
  es::ReplaySource inner_;
  int fail_create_;
  int fail_subscribe_;
  int created_ = 0;
};

// The callbacks made by options() capture this object, so it has to stay in place and outlive the
// modes; the tests declare it first for that reason.
struct Fixture {
  RecordingSink sink;
  ManualQueue queue;
  RecordingHostLog log;
  int polls = 0;
  int probes = 0;
  bool probe_answer = false;
  es::Access access = es::Access::granted;

  ModeOptions options() {
    ModeOptions o;
    o.probe = [this] {
      ++probes;
      return probe_answer;
    };
    o.protection_poll = [this] { ++polls; };
    o.credential_dirs = {"/Users/ann/.ssh"};
    o.argv_of = [](int32_t) { return std::vector<std::string>{"cat"}; };
    return o;
  }
};

TEST(ActiveMode, LinesPollsAndRevocation) {
  Fixture f;
  // The second callback reads f.access at each check, which lets the test change the answer while
  // the modes run.
  es::ReplaySource src({[] { return true; }, [&f] { return f.access; }});
  auto modes = EventModes::start(src, f.sink, f.queue, f.log, f.options());
  ASSERT_TRUE(modes->active());
  EXPECT_TRUE(modes->credential_attached());
  EXPECT_EQ(f.sink.es_active(), std::vector<bool>{true});
  EXPECT_EQ(f.log.err, (std::vector<std::string>{
                           "[velko] Full Disk Access present \u2014 watching EXEC + CREATE.",
                           "[velko] watching credential access (keychain, browser logins, SSH).",
                       }));
  EXPECT_EQ(f.log.sys, std::vector<std::string>{"velko: ES active, watching EXEC+CREATE"});

  // The protection poll fires at once, then every 30 seconds.
  f.queue.run_due();
  EXPECT_EQ(f.polls, 1);
  // At 29 seconds the count is still 1, and one more second brings the second poll.
  f.queue.advance(seconds(29));
  EXPECT_EQ(f.polls, 1);
  f.queue.advance(seconds(1));
  EXPECT_EQ(f.polls, 2);

  // Both clients feed the sink.
  ASSERT_TRUE(src.deliver_line(R"({"type":"open","path":"/Users/ann/.ssh/id_ed25519","process":{"pid":9,"path":"/bin/cat"}})").ok());
  // The public key is delivered without error but filtered out, so the sink holds the private
  // key's opening only.
  ASSERT_TRUE(src.deliver_line(R"({"type":"open","path":"/Users/ann/.ssh/id_ed25519.pub","process":{"pid":9,"path":"/bin/cat"}})").ok());
  ASSERT_EQ(f.sink.files().size(), 1u);
  EXPECT_EQ(f.sink.files()[0].actor.argv, std::vector<std::string>{"cat"});

  // Revocation: checked every 10 seconds; "unknown" changes nothing.
  f.access = es::Access::unknown;
  // The clock goes from 30 to 60 seconds, past the checks at 40, 50 and 60, all answered with
  // unknown. The revocation is then still unseen at 69 seconds and found at 70.
  f.queue.advance(seconds(30));
  EXPECT_FALSE(f.queue.status());
  f.access = es::Access::revoked;
  f.queue.advance(seconds(9));
  EXPECT_FALSE(f.queue.status());
  f.queue.advance(seconds(1));
  EXPECT_EQ(f.queue.status(), std::optional<int>(0));
  EXPECT_EQ(f.log.err.back(), "[velko] Full Disk Access was turned off \u2014 restarting to report it.");
  EXPECT_EQ(f.log.sys.back(), "velko: FDA revoked; exiting for launchd respawn in waiting mode");
}

TEST(ActiveMode, CredentialClientFailuresAreWarnings) {
  struct Row {
    const char* name;
    int fail_create;
    int fail_subscribe;
    const char* line;
  };
  // The main client is created first, so number 2 is the credential client in both rows.
  const Row rows[] = {
      {"creation", 2, 0, "[velko] warning: credential-access ES client failed (1)"},
      {"subscription", 0, 2, "[velko] warning: credential-access subscription failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    FailingSource src(r.fail_create, r.fail_subscribe);
    auto modes = EventModes::start(src, f.sink, f.queue, f.log, f.options());
    EXPECT_TRUE(modes->active());
    EXPECT_FALSE(modes->credential_attached());
    EXPECT_EQ(f.log.err.back(), r.line);
    f.queue.run_due();
    EXPECT_EQ(f.polls, 1);  // active mode runs on
  }
}

TEST(WaitingMode, ProbeScheduleAndGrant) {
  Fixture f;
  // The first callback refuses the client, which sends the start into waiting mode and leaves the
  // sink untold of any activity.
  es::ReplaySource src({[] { return false; }, [] { return es::Access::granted; }});
  auto modes = EventModes::start(src, f.sink, f.queue, f.log, f.options());
  ASSERT_FALSE(modes->active());
  EXPECT_TRUE(f.sink.es_active().empty());
  ASSERT_EQ(f.log.err.size(), 1u);
  EXPECT_EQ(f.log.err[0],
            "[velko] online. Control socket up. Real-time protection is WAITING for Full Disk Access (run: velko "
            "grant-fda) and activates automatically once granted.");

  // There is no probe at the start itself; the first is due after 5 seconds.
  f.queue.advance(seconds(4));
  EXPECT_EQ(f.probes, 0);
  f.queue.advance(seconds(1));
  EXPECT_EQ(f.probes, 1);
  // 120 probes 5 seconds apart take 10 minutes.
  f.queue.advance(seconds(5 * 119));
  EXPECT_EQ(f.probes, 120);
  EXPECT_EQ(f.queue.now(), seconds(600));
  // The 121st comes 30 seconds after the 120th.
  EXPECT_EQ(f.queue.next_due(), std::optional<milliseconds>(seconds(630)));
  f.queue.advance(seconds(29));
  EXPECT_EQ(f.probes, 120);
  f.queue.advance(seconds(1));
  EXPECT_EQ(f.probes, 121);
  EXPECT_FALSE(f.queue.status());

  f.probe_answer = true;
  // The clock stood at 630 seconds, so probe 122 falls at 660 with the slower step still in force.
  f.queue.advance(seconds(30));
  EXPECT_EQ(f.probes, 122);
  EXPECT_EQ(f.queue.status(), std::optional<int>(0));
  EXPECT_EQ(f.log.err.back(), "[velko] Full Disk Access granted \u2014 restarting to activate protection.");
  EXPECT_EQ(f.log.sys.back(), "velko: FDA granted; exiting for launchd respawn to start ES");
}

TEST(WaitingMode, MainSubscriptionFailureDeletesTheClient) {
  Fixture f;
  // The client itself is created, so this covers the later failure: without its main subscription
  // the daemon must not count as active.
  FailingSource src(0, 1);  // the first client cannot subscribe
  auto modes = EventModes::start(src, f.sink, f.queue, f.log, f.options());
  EXPECT_FALSE(modes->active());
  EXPECT_TRUE(f.sink.es_active().empty());
}

}  // namespace
}  // namespace velko::host::daemon

namespace velko::host::daemon {
namespace {

// This queue runs on the real clock, hence the delays of a few milliseconds. The tasks are added
// out of order to show that the due time decides. finish(7) makes run return 7 although a task an
// hour away is still pending.
TEST(AsioMainQueue, RunsTasksInDueOrderUntilFinished) {
  AsioMainQueue q;
  std::vector<int> order;
  q.after(milliseconds(2), [&] {
    order.push_back(2);
    q.finish(7);
  });
  q.after(milliseconds(0), [&] { order.push_back(1); });
  q.after(seconds(3600), [&] { order.push_back(3); });  // never due
  EXPECT_EQ(q.run(), 7);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace velko::host::daemon
