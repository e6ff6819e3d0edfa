#include "detect/self_identity.h"

#include <gtest/gtest.h>

namespace velko::core::detect::selfid {
namespace {

using events::ProcessInfo;
using util::DateTime;

constexpr uint32_t kOwnPid = 500;
constexpr uint32_t kOwnPgid = 500;

DateTime at(int64_t s) { return DateTime::from_unix(1'700'000'000 + s); }
uint64_t secs(int64_t s) { return static_cast<uint64_t>(at(s).unix_seconds()); }

ProcessInfo proc(uint32_t pid, uint32_t ppid, std::optional<int64_t> start = std::nullopt) {
  ProcessInfo p;
  p.path = "/usr/bin/thing";
  p.pid = pid;
  p.ppid = ppid;
  if (start) p.start_time = DateTime::from_unix(*start);
  return p;
}

events::Event exec_of(ProcessInfo target, std::optional<ProcessInfo> instigator) {
  return events::ProcessExec{std::move(target), std::move(instigator), at(0)};
}

class SelfIdentityTest : public ::testing::Test {
 protected:
  SpawnRegistry spawned_;
  MaintenanceWindow maintenance_;
  SelfIdentity self_{kOwnPid, kOwnPgid, spawned_, maintenance_};
};

TEST_F(SelfIdentityTest, OwnPidChildrenAndLineage) {
  EXPECT_TRUE(self_.is_self(proc(kOwnPid, 1), at(0)));
  EXPECT_TRUE(self_.is_self(proc(600, kOwnPid), at(0)));
  EXPECT_FALSE(self_.is_self(proc(700, 600), at(0)));  // grandchild, parent's exec unseen
  EXPECT_TRUE(self_.observe_event(exec_of(proc(600, kOwnPid), proc(kOwnPid, 1)), at(0)));
  EXPECT_TRUE(self_.is_self(proc(700, 600), at(0)));
  events::FileEvent f{events::EventKind::FileWrite, "/x", std::nullopt, proc(700, 600), at(0)};
  EXPECT_TRUE(self_.observe_event(f, at(0)));
  EXPECT_FALSE(self_.observe_event(exec_of(proc(900, 800), proc(800, 1)), at(0)));
  EXPECT_FALSE(self_.observe_event(events::ControlChanged{"firewall", "off", false, at(0)}, at(0)));
}

TEST_F(SelfIdentityTest, WalkStopsAfterSixAncestors) {
  // own(500) <- 1001 <- 1002 ... each recorded not own except via the chain.
  self_.insert(1001, 42, false);
  for (uint32_t pid = 1002; pid <= 1006; ++pid) self_.insert(pid, pid - 1, false);
  self_.insert(42, kOwnPid, true);
  // From 1007: ancestors 1006..1001 are six not-own steps; 42 is the seventh.
  EXPECT_FALSE(self_.is_self(proc(1007, 1006), at(0)));
  // From 1006: 1005..1001 (five), then 42 own on the sixth step.
  EXPECT_TRUE(self_.is_self(proc(1100, 1005), at(0)));
}

TEST_F(SelfIdentityTest, StartTimeTellsReusedPids) {
  // The daemon's child 600 started at 100 and was recorded own.
  self_.observe(proc(600, kOwnPid, 100), proc(kOwnPid, 1), at(0));
  // A process that started at 150 with parent 600 descends from it.
  EXPECT_TRUE(self_.is_self(proc(700, 600, 150), at(0)));
  // One that started at 50, before the recorded 600, had another parent 600.
  EXPECT_FALSE(self_.is_self(proc(701, 600, 50), at(0)));
  // Pid 600 reused by a stranger (start 300) that now execs something: the
  // own record does not carry over to it.
  self_.observe(proc(702, 600, 310), proc(600, 77, 300), at(0));
  EXPECT_FALSE(self_.lookup(600)->own);
  EXPECT_FALSE(self_.lookup(702)->own);
  // Unknown start times keep the plain pid rule.
  EXPECT_FALSE(self_.is_self(proc(703, 702), at(0)));
}

TEST_F(SelfIdentityTest, SpawnGuardWindow) {
  uint64_t clock = secs(0);
  {
    SpawnGuard guard(4242, spawned_, [&] { return clock; });
    EXPECT_TRUE(self_.is_self(proc(4242, 1), at(0)));
    EXPECT_TRUE(self_.is_self(proc(4300, 4242), at(0)));  // a child of it, by the walk
    clock = secs(10'000);
    EXPECT_TRUE(self_.is_self(proc(4242, 1), at(10'000)));
  }
  // Released at 10'000: own until 10'300.
  EXPECT_TRUE(self_.is_self(proc(4242, 1), at(10'299)));
  EXPECT_FALSE(self_.is_self(proc(4242, 1), at(10'300)));
  // A new registration purges the expired one.
  spawned_.register_pid(1, secs(10'300));
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(SelfIdentityTest, MakerSignatureAndInstaller) {
  struct Row {
    const char* name;
    std::optional<std::string> team;
    uint32_t flags;
    bool own;
  };
  const Row rows[] = {
      {"maker, valid", "VLK7TEAM42", events::kCsValid, true},
      {"maker, flags not reported", "VLK7TEAM42", 0, true},
      {"maker, ad hoc", "VLK7TEAM42", events::kCsValid | events::kCsAdhoc, false},
      {"maker, invalid", "VLK7TEAM42", events::kCsAdhoc, false},
      {"other case", "vlk7team42", events::kCsValid, false},
      {"no team", std::nullopt, events::kCsValid, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ProcessInfo p = proc(3000, 2999);
    p.team_id = r.team;
    p.cs_flags = r.flags;
    EXPECT_EQ(self_.is_signed_by_us(p, at(0)), r.own);
  }

}

// The update runs the installer on its package while the window it opened
// for that package is open; the installer's parent is not the daemon here,
// so no other rule makes it own.
TEST_F(SelfIdentityTest, UpdateInstallerIsOwnOnlyInItsWindowAndOnlyOnItsPackage) {
  const std::string package = "/var/db/velko/updates/velko-385-500.pkg";
  auto installer = [](std::vector<std::string> args) {
    ProcessInfo p = proc(3100, 1);
    p.path = std::string(kSystemInstallerPath);
    p.platform_binary = true;
    p.args = {"installer"};
    p.args.insert(p.args.end(), args.begin(), args.end());
    return p;
  };
  const ProcessInfo run = installer(installer_arguments(package));
  EXPECT_EQ(run.args, (std::vector<std::string>{"installer", "-pkg", package, "-target", "/"}));
  EXPECT_FALSE(self_.is_self(run, at(0)));  // no window
  maintenance_.begin(180, secs(0), package);
  EXPECT_TRUE(self_.is_self(run, at(0)));
  EXPECT_TRUE(self_.is_self(run, at(179)));
  EXPECT_FALSE(self_.is_self(run, at(180)));

  maintenance_.begin(180, secs(1000), package);
  struct Row {
    const char* name;
    ProcessInfo p;
  };
  ProcessInfo shell = run;
  shell.path = "/bin/sh";
  ProcessInfo unsigned_copy = run;
  unsigned_copy.platform_binary = false;
  const Row strangers[] = {
      {"another package", installer(installer_arguments("/tmp/evil.pkg"))},
      {"another target", installer({"-pkg", package, "-target", "/Volumes/x"})},
      {"an argument more", installer({"-pkg", package, "-target", "/", "-verbose"})},
      {"no arguments", installer({})},
      {"the old sandbox words",
       installer({"-pkg", "/private/tmp/PKInstallSandbox.x/ai.velko.installer.pkg", "-target", "/"})},
      {"another program with the same arguments", shell},
      {"not the system's binary", unsigned_copy},
  };
  for (const auto& row : strangers) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(self_.is_self(row.p, at(1000)));
  }

  // What the install starts is own through the installer's recorded exec.
  EXPECT_TRUE(self_.observe_event(exec_of(run, proc(1, 0)), at(1000)));
  EXPECT_TRUE(self_.observe_event(exec_of(proc(3200, 3100), run), at(1001)));
  EXPECT_TRUE(self_.is_self(proc(3300, 3200), at(1002)));

  // A window opened without a package exempts no installer run.
  maintenance_.begin(180, secs(2000));
  EXPECT_FALSE(self_.is_self(run, at(2000)));
}

TEST(SelfIdentityGroup, GroupRuleOnlyWhenLeading) {
  SpawnRegistry spawned;
  MaintenanceWindow maintenance;
  SelfIdentity leader(kOwnPid, kOwnPid, spawned, maintenance);
  SelfIdentity member(kOwnPid, 77, spawned, maintenance);
  ProcessInfo p = proc(5000, 4999);
  p.pgid = kOwnPid;
  EXPECT_TRUE(leader.is_self(p, at(0)));
  p.pgid = 77;
  EXPECT_FALSE(member.is_self(p, at(0)));
  SelfIdentity zero(0, 0, spawned, maintenance);
  p.pgid = 0;
  EXPECT_FALSE(zero.is_self(p, at(0)));
}

TEST_F(SelfIdentityTest, LineageBoundKeepsOwnEntriesAndTheDaemon) {
  for (uint32_t pid = 10'000; self_.lineage_size() < kLineageCapacity; ++pid) self_.insert(pid, 9, pid % 2 == 0);
  // The daemon plus 8191 entries, 4096 of them own: the insert drops the
  // 4095 not-own ones first.
  self_.insert(99'999, 9, true);
  EXPECT_EQ(self_.lineage_size(), 4096u + 1 + 1);
  EXPECT_TRUE(self_.lookup(10'000).has_value());
  EXPECT_FALSE(self_.lookup(10'001).has_value());

  for (uint32_t pid = 200'000; self_.lineage_size() < kLineageCapacity; ++pid) self_.insert(pid, 9, true);
  self_.insert(99'998, 9, false);  // only own entries: all go but the daemon
  EXPECT_EQ(self_.lineage_size(), 2u);
  ASSERT_TRUE(self_.lookup(kOwnPid).has_value());
  EXPECT_TRUE(self_.lookup(kOwnPid)->own);
  EXPECT_TRUE(self_.is_self(proc(123, kOwnPid), at(0)));
}

TEST(ProcessWide, GuardAndWindowHelpers) {
  EXPECT_FALSE(spawned_is_ours(987'654));
  {
    SpawnGuard guard(987'654);
    EXPECT_TRUE(spawned_is_ours(987'654));
  }
  EXPECT_TRUE(spawned_is_ours(987'654));  // in its grace period
  begin_maintenance(180, "/p.pkg");
  EXPECT_TRUE(process_maintenance_window().is_open(system_unix_seconds()));
  EXPECT_EQ(process_maintenance_window().package(), "/p.pkg");
  begin_maintenance(0);
  EXPECT_FALSE(process_maintenance_window().is_open(system_unix_seconds()));
}

}  // namespace
}  // namespace velko::core::detect::selfid
