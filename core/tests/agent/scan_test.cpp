#include "agent/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "recording_platform.h"
#include "csig/builder.h"
#include "detect/file_hash.h"
#include "detect/hashcache.h"
#include "detect/sigma/rule_set.h"

namespace velko::core::agent {
namespace {

namespace fs = std::filesystem;
using detect::scanner::ScanHandle;

std::string eicar_text() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

template <typename T>
size_t received(Receiver<T>& r) {
  size_t n = 0;
  while (auto got = r.try_recv()) {
    if (!std::holds_alternative<Shared<T>>(*got)) break;
    ++n;
  }
  return n;
}

const util::DateTime kNow = util::DateTime::from_unix(1766300000);

// Runs `fn` on a thread of its own whose effective user id is `uid`, so
// that file permissions apply to it even when the tests run as root (the
// raw system call changes the calling thread only).
template <typename F>
void as_user(uid_t uid, F fn) {
  std::thread t([&] {
    const bool switched = ::geteuid() == 0 && ::syscall(SYS_setresuid, -1, uid, -1) == 0;
    fn();
    if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
  });
  t.join();
}

class ScanWalkTest : public ::testing::Test {
 protected:
  ScanWalkTest()
      : state_(state::State::open_in_memory().value()), policy_(Policy::make_default()), bus_(Bus::make_default()) {
    std::string tmpl = (fs::temp_directory_path() / "velko-scan-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    policy_.exclusions.push_back("**/excluded");
    csig::Builder b;
    b.add_raw(detect::sha256_bytes(eicar_text()), "EICAR-Test-File", 3, 1);
    write("content/signatures.csig", b.build(1));
    bundle_.rules = std::make_shared<detect::sigma::RuleSet>(std::vector<detect::sigma::Rule>{}, 600);
    bundle_.sigs = std::make_shared<detect::SignatureDb>(
        detect::SignatureDb::open((root_ / "content/signatures.csig").string()).value());
  }
  ~ScanWalkTest() override {
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec)) {
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(root_ / "tree" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  std::string write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  WalkContext ctx() {
    return WalkContext{policy_, bundle_, *state_, platform_, bus_, (root_ / "quarantine").string(), nullptr, {}};
  }
  size_t stored_alerts() { return state_->recent_alerts(100).value().size(); }

  fs::path root_;
  std::shared_ptr<state::State> state_;
  Policy policy_;
  Bus bus_;
  content::Bundle bundle_;
  testing::RecordingPlatform platform_;
};

TEST_F(ScanWalkTest, CountsEachKindOfEntryAndAnswersTheDetectionAfterTheWalk) {
  write("tree/a.txt", "hello");
  write("tree/empty", "");
  write("tree/excluded/inside.txt", "never seen");
  write("tree/sub/eicar.com", eicar_text());
  write("tree/locked/hidden.txt", "not listed");
  fs::permissions(root_ / "tree" / "locked", fs::perms::none);
  fs::create_symlink(root_ / "tree" / "a.txt", root_ / "tree" / "link");
  fs::create_directory_symlink(root_ / "tree" / "sub", root_ / "linkroot");
  auto verdicts = bus_.verdicts();
  auto alerts = bus_.alerts();

  ScanHandle handle;
  ScanReport report;
  as_user(65534, [&] {
    report = walk_paths(ctx(), {(root_ / "tree").string(), (root_ / "linkroot").string()}, handle, kNow);
  });

  EXPECT_EQ(report.scanned, 2u);     // a.txt, eicar.com
  EXPECT_EQ(report.skipped, 1u);     // the empty file
  EXPECT_EQ(report.unreadable, 1u);  // locked/
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(handle.detected(), 1u);
  ASSERT_EQ(report.verdicts.size(), 1u);
  EXPECT_EQ(report.verdicts[0].rule_id, "EICAR-Test-File");
  EXPECT_EQ(report.verdicts[0].ts, kNow);
  // One responder call: one stored alert, one verdict and one alert on the bus.
  EXPECT_EQ(stored_alerts(), 1u);
  EXPECT_EQ(received(verdicts), 1u);
  EXPECT_EQ(received(alerts), 1u);
}

TEST_F(ScanWalkTest, WalkCachesEveryFileThroughBatchesAndTheLastPartOne) {
  const size_t files = detect::CacheBatch::kRows * 2 + 7;
  for (size_t i = 0; i < files; ++i) write("tree/f" + std::to_string(i), "content " + std::to_string(i));
  write("tree/eicar.com", eicar_text());
  ScanHandle handle;
  const ScanReport report = walk_paths(ctx(), {(root_ / "tree").string()}, handle, kNow);
  EXPECT_EQ(report.scanned, files + 1);
  auto conn = state_->conn().value();
  EXPECT_EQ(conn->query_i64("SELECT count(*) FROM hash_cache WHERE status = 'benign'").value(),
            static_cast<int64_t>(files));
  EXPECT_EQ(conn->query_i64("SELECT count(*) FROM hash_cache WHERE status = 'malicious'").value(), 1);
}

TEST_F(ScanWalkTest, TheQuarantineStoreIsNotWalkedUnderAnyName) {
  fs::create_directory_symlink(root_ / "t", root_ / "alias");
  const auto walk_with_store = [&](const fs::path& store) {
    // An earlier walk's answers may have moved these into its store.
    write("t/a.com", eicar_text());
    write("t/quarantine/2026/stored.com", eicar_text());
    WalkContext c = ctx();
    c.quarantine_root = store.string();
    ScanHandle handle;
    return walk_paths(c, {(root_ / "t").string()}, handle, kNow);
  };
  // A store that does not exist (yet) excludes nothing.
  EXPECT_EQ(walk_with_store(root_ / "elsewhere").scanned, 2u);
  // The store named as it is and through a link above it: only a.com.
  for (const auto& store : {root_ / "t" / "quarantine", root_ / "alias" / "quarantine"}) {
    SCOPED_TRACE(store.string());
    auto report = walk_with_store(store);
    EXPECT_EQ(report.scanned, 1u);
    ASSERT_EQ(report.verdicts.size(), 1u);
    EXPECT_EQ(std::get<events::FileSubject>(report.verdicts[0].subject).path, (root_ / "t" / "a.com").string());
  }
}

TEST_F(ScanWalkTest, RootsThatAreFilesOrLinks) {
  const std::string file = write("one.txt", "x");
  fs::create_symlink(file, root_ / "link.txt");
  ScanHandle handle;
  auto report = walk_paths(ctx(), {file, (root_ / "link.txt").string(), (root_ / "missing").string()}, handle, kNow);
  EXPECT_EQ(report.scanned, 1u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_EQ(report.unreadable, 0u);
}

// The verdict named the file by its lossy text, so a name that is not
// UTF-8 was alerted but its quarantine looked for a file that does not
// exist: the file stayed where it was.
TEST_F(ScanWalkTest, NameThatIsNotUtf8IsQuarantined) {
  const std::string odd = write("t/bad\xE9\xE9.com", eicar_text());
  ScanHandle handle;
  auto report = walk_paths(ctx(), {(root_ / "t").string()}, handle, kNow);
  ASSERT_EQ(report.verdicts.size(), 1u);
  EXPECT_EQ(std::get<events::FileSubject>(report.verdicts[0].subject).path, odd);
  auto stored = state_->recent_alerts(10).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].action, events::Action::Quarantined);
  EXPECT_EQ(std::get<events::FileSubject>(stored[0].verdict.subject).path, (root_ / "t/bad\uFFFD\uFFFD.com").string());
  EXPECT_FALSE(fs::exists(odd));
}

TEST_F(ScanWalkTest, TwoDetectionsTwoResponsesWithTheWalkTime) {
  write("t/a.com", eicar_text());
  write("t/b/c.com", eicar_text());
  ScanHandle handle;
  auto report = walk_paths(ctx(), {(root_ / "t").string()}, handle, kNow);
  ASSERT_EQ(report.verdicts.size(), 2u);
  auto stored = state_->recent_alerts(10).value();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& a : stored) EXPECT_EQ(a.verdict.ts, kNow);
}

TEST_F(ScanWalkTest, CancelledHandleStopsAtOnceAndCountsAccumulate) {
  write("t/a.txt", "a");
  ScanHandle handle;
  auto first = walk_paths(ctx(), {(root_ / "t").string()}, handle, kNow);
  EXPECT_EQ(first.scanned, 1u);
  auto second = walk_paths(ctx(), {(root_ / "t").string()}, handle, kNow);
  EXPECT_EQ(second.scanned, 2u);  // the same handle's counters
  handle.cancel();
  auto third = walk_paths(ctx(), {(root_ / "t").string()}, handle, kNow);
  EXPECT_TRUE(third.cancelled);
  EXPECT_EQ(third.scanned, 2u);
}


// Whether another process sees a lock held on `path` (the lock SQLite keeps
// on a WAL database's shared memory while its connection is open).
bool another_process_sees_a_lock(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(2);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, F_GETLK, &fl) != 0) _exit(3);
    _exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ScanWalkTest, AWalkOverTheStateFolderLeavesTheDatabaseLocksInPlace) {
  // Closing any descriptor of a file drops every POSIX lock the process
  // holds on it: a walk that read the database's files would leave the
  // store's connection without its locks. A hard link elsewhere names the
  // same file.
  const fs::path dir = root_ / "statedir";
  fs::create_directories(dir);
  auto store = state::State::open((dir / "state.db").string()).value();
  ASSERT_TRUE(store->insert_alert(events::Alert::make(
                                      [] {
                                        events::Verdict v;
                                        v.rule_id = "r";
                                        v.subject = events::ProcessSubject{1, "/bin/x"};
                                        v.details = util::Json::object();
                                        return v;
                                      }(),
                                      events::Action::None))
                  .ok());
  const std::string shm = (dir / "state.db-shm").string();
  ASSERT_TRUE(fs::exists(shm));
  write("agent.log", "log line\n");
  fs::create_hard_link(shm, root_ / "elsewhere-shm");
  ASSERT_TRUE(another_process_sees_a_lock(shm));

  detect::OwnFiles own(dir.string(), "", (root_ / "quarantine").string());
  WalkContext c = ctx();
  c.own = &own;
  ScanHandle handle;
  const auto report = walk_paths(c, {dir.string(), (root_ / "elsewhere-shm").string()}, handle, kNow);
  EXPECT_TRUE(another_process_sees_a_lock(shm));
  EXPECT_EQ(report.scanned, 0u);
  EXPECT_GE(report.skipped, 3u);  // state.db, -wal, -shm (here and by its link)
  EXPECT_EQ(store->recent_alerts(10).value().size(), 1u);

  // Without the list the same walk drops the lock: the fault this guards.
  ScanHandle again;
  (void)walk_paths(ctx(), {dir.string()}, again, kNow);
  EXPECT_FALSE(another_process_sees_a_lock(shm));
}
}  // namespace
}  // namespace velko::core::agent
