// The exports as a native host drives them: start against a temporary state
// folder and a Sigma fixture, feed records, steer, stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_hooks.h"
#include "test_host.h"
#include "velko.h"

namespace velko::ffi {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;
using namespace std::chrono_literals;

// The agent log is set up once per process, beside the first database
// started; every test keeps its database in this one folder so that the log
// is always "agent.log" here.
const fs::path& process_dir() {
  // Built on first use, which is the first test's SetUp, so HOME is replaced before any agent
  // starts.
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/velko-boundary-XXXXXX";
    // The ASSERT macros need a function that returns void, and no test can run without the folder,
    // so a failure ends the program.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    // The start-up inventory walks $HOME when there is no users folder:
    // an empty one here, so no test reads the real home.
    const fs::path home = fs::path(tmpl) / "user-home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    return fs::path(tmpl);
  }();
  return dir;
}

// The folder goes when the program ends.
class RemoveProcessDir : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing during the final teardown.
    fs::remove_all(process_dir(), ec);
  }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the environment and deletes it.
[[maybe_unused]] const auto* const kRemoveProcessDir = ::testing::AddGlobalTestEnvironment(new RemoveProcessDir);

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts hits that do not overlap by going on behind each one. `what` must not be empty, or the
// search would stop advancing.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

fs::path log_path() { return process_dir() / "agent.log"; }
// What the agent log holds past `from` bytes.
std::string log_since(size_t from) {
  std::string all = read_file(log_path());
  // The log is shared by every test of the process, so a test notes log_size() first and looks
  // only at what came later. The comparison also keeps substr from throwing when `from` lies past
  // the end.
  return from < all.size() ? all.substr(from) : std::string();
}
size_t log_size() {
  std::error_code ec;
  auto n = fs::file_size(log_path(), ec);
  // Before the first start there is no log yet. Zero then makes log_since return the whole file.
  return ec ? 0 : static_cast<size_t>(n);
}

// The same path stands in kFixtureRule, which compares it in full; change both together.
constexpr const char* kFixtureImage = "/opt/fixture/bin/evil-tool";

// The alert test compares this rule's id with the one in the alert, so the id is part of the
// fixture too.
const char* kFixtureRule = R"(title: Fixture tool executed
id: 0f5b7a52-7d1c-4c65-9a3e-3c1d2f3b9e11
status: test
description: The fixture's tool was run.
logsource:
    product: macos
    category: process_creation
detection:
    selection:
        Image: '/opt/fixture/bin/evil-tool'
    condition: selection
level: medium
)";

// Answers the rule set's self-test: csrutil switching protection off.
const char* kProtectionRule = R"(title: System protection switched off
id: 6a0e41f3-2b8c-4f4e-8d71-5c9a0b7e2d34
status: test
logsource:
    product: macos
    category: process_creation
detection:
    selection:
        Image|endswith: '/csrutil'
        CommandLine|contains: 'disable'
    condition: selection
level: medium
)";

// The scan test writes this marker into a file in the home folder; the two texts have to agree.
const char* kFixtureYara = R"(rule velko_fixture_marker {
  strings:
    $a = "velko-fixture-marker-7f3c"
  condition:
    $a
})";

// One test's files: content root with the fixture rule, a home, the database.
class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example "Boundary.EsActiveReachesTheAgent": one name per test keeps folders and
    // databases apart within the shared process folder.
    name_ = std::string(info->test_suite_name()) + "." + info->name();
    base_ = process_dir() / name_;
    fs::create_directories(base_ / "content" / "sigma" / "macos");
    fs::create_directories(base_ / "content" / "yara");
    fs::create_directories(base_ / "home");
    std::ofstream(base_ / "content" / "sigma" / "macos" / "fixture.yml") << kFixtureRule;
    std::ofstream(base_ / "content" / "sigma" / "macos" / "protection.yml") << kProtectionRule;
    std::ofstream(base_ / "content" / "yara" / "fixture.yar") << kFixtureYara;
    // The database lies directly in the process folder, not in base_. This keeps agent.log in one
    // place and leaves base_ free of database files, which the content update test relies on when
    // it lists that folder.
    db_ = (process_dir() / (name_ + ".db")).string();
    sigma_ = (base_ / "content" / "sigma" / "macos").string();
    home_ = (base_ / "home").string();
  }
  void TearDown() override {
    // A test that shuts down by itself has to set handle_ to null afterwards, or the same handle
    // would be shut down a second time here.
    if (handle_) velko_agent_shutdown(handle_);
  }

  velko_start_config config(const char* home = nullptr, const char* backend = nullptr) {
    velko_start_config c;
    th_fill_config(&c, &counters_, db_.c_str(), sigma_.c_str(), home, backend);
    return c;
  }
  velko_agent_handle* start(const velko_start_config& c, velko_start_report* report = nullptr) {
    // Replaces handle_ without looking at the old value, so a test that starts again must shut the
    // first agent down beforehand.
    handle_ = velko_agent_start(&c, report);
    return handle_;
  }
  std::optional<std::string> config_value(const char* key) {
    auto v = testing::agent_of(handle_)->state()->config_get(key);
    // A failed read and a missing key both come back as nullopt; the tests compare with an
    // expected value, so either one fails them.
    return v.ok() ? *v : std::nullopt;
  }
  // Reads at most 100 rows, far above the single alert the tests expect.
  size_t stored_alerts() { return testing::agent_of(handle_)->state()->recent_alerts(100)->size(); }
  size_t outbox_rows() { return testing::agent_of(handle_)->state()->outbox_pending(100)->size(); }

  std::string name_;
  fs::path base_;
  std::string db_, sigma_, home_;
  th_counters counters_{};
  velko_agent_handle* handle_ = nullptr;
};

// Waits for the next alert on `rx`, at most `limit`.
std::optional<ev::Alert> next_alert(core::Receiver<ev::Alert>& rx, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so items that are skipped use up the same allowance instead of
  // starting the wait again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0ns) return std::nullopt;
    auto r = rx.recv_for(left);
    if (!r) return std::nullopt;
    // The receiver can also hand over something other than an alert; that is passed over and the
    // wait goes on with the time left.
    if (auto* a = std::get_if<core::Shared<ev::Alert>>(&*r)) return **a;
  }
}

TEST_F(Boundary, StartsWithReportLogAndHome) {
  velko_start_report report{};
  auto c = config(home_.c_str());
  c.yara = nullptr;
  ASSERT_NE(start(c, &report), nullptr);
  EXPECT_EQ(report.signatures, -1);  // no signature database named
  EXPECT_EQ(report.yara_rules, 0u);
  // SetUp writes two rule files with one rule each. The second of them answers the self-test,
  // hence the 1 below.
  EXPECT_EQ(report.sigma_rules, 2u);
  EXPECT_EQ(report.self_test_ok, 1);
  EXPECT_EQ(config_value("home"), home_);

  struct stat st;
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first;
  // The start record is written once per process, so it may stem from an earlier test's start. The
  // check therefore holds in whatever order the tests run.
  std::getline(std::istringstream(read_file(log_path())) >> std::ws, first);
  EXPECT_NE(first.find("velko agent logging started"), std::string::npos) << first;
  EXPECT_NE(first.find("0.3.84"), std::string::npos) << first;
}

TEST_F(Boundary, HomeDefaultsToRootAndYaraIsCounted) {
  // Without this rule one Sigma rule remains and the self-test has nothing to match. The start
  // still succeeds: a failed self-test is reported, not fatal.
  fs::remove(base_ / "content" / "sigma" / "macos" / "protection.yml");
  velko_start_report report{};
  auto c = config(nullptr);
  std::string yara = (base_ / "content" / "yara").string();
  // The config holds a bare pointer, so the string has to stay alive until the start has been
  // called.
  c.yara = yara.c_str();
  ASSERT_NE(start(c, &report), nullptr);
  EXPECT_EQ(report.yara_rules, 1u);
  EXPECT_EQ(report.sigma_rules, 1u);
  EXPECT_EQ(report.self_test_ok, 0);  // no rule answers the self-test
  EXPECT_EQ(config_value("home"), "/");
}

TEST_F(Boundary, StartFinishesAContentUpdateThatAStopCutShort) {
  // The stop came between moving the old content aside and the new one in:
  // only the finished staging folder of a process that is gone is left.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and static destructors the child shares with the test program,
  // and the waitpid below reaps it, so the number then belongs to no running process.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The process number in the folder's name tells a leftover from an update still at work, which
  // is why a real but ended process is needed.
  const fs::path staging = base_ / (".velko-content-staging-" + std::to_string(gone));
  // Moves the whole content root away, so the start finds no "content" folder and sigma_ names a
  // path that does not exist for the moment.
  fs::rename(base_ / "content", staging);
  std::ofstream(staging / "manifest.json") << "{}";
  fs::create_directories(base_ / (".velko-content-old-" + std::to_string(gone)) / "sigma");
  velko_start_report report{};
  ASSERT_NE(start(config(), &report), nullptr);
  // Both rules are counted, so the staged content was put back before the rules were loaded.
  EXPECT_EQ(report.sigma_rules, 2u);
  EXPECT_TRUE(fs::exists(base_ / "content" / "sigma" / "macos" / "fixture.yml"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(base_)) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  // Just the two ordinary folders remain: the staging folder has become "content" again and the
  // old one has been removed.
  EXPECT_EQ(beside, (std::vector<std::string>{"content", "home"}));
}

TEST_F(Boundary, StartRefusesBadConfigurations) {
  // The byte FF occurs nowhere in valid UTF-8. The C3 in the table is the other kind of error, the
  // start of a two-byte character whose second byte is missing.
  const std::string bad_utf8 = "/tmp/\xFF.db";
  const std::string unopenable = (base_ / "missing" / "dir" / "state.db").string();
  struct Row {
    const char* name;
    const char* state_db;
    const char* sigma;
  };
  const Row rows[] = {
      {"no database", nullptr, sigma_.c_str()},
      {"database not UTF-8", bad_utf8.c_str(), sigma_.c_str()},
      {"no sigma folder", db_.c_str(), nullptr},
      {"sigma folder not UTF-8", db_.c_str(), "/tmp/\xC3"},
      {"database cannot be opened", unopenable.c_str(), sigma_.c_str()},
  };
  EXPECT_EQ(velko_agent_start(nullptr, nullptr), nullptr);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    velko_start_config c;
    th_fill_config(&c, &counters_, r.state_db, r.sigma, nullptr, nullptr);
    velko_start_report report{};
    // A value no start here would report, so the check below can tell an untouched report from one
    // filled with zeros.
    report.sigma_rules = 99;
    velko_agent_handle* h = velko_agent_start(&c, &report);
    EXPECT_EQ(h, nullptr);
    // If a start succeeds against expectation, its threads must not run on into the next row, and
    // handle_ does not know about it.
    if (h) velko_agent_shutdown(h);
    EXPECT_EQ(report.sigma_rules, 99u);  // not touched before the agent exists
  }
  // Starting at all sets the log up; the store failure is in it.
  EXPECT_NE(read_file(log_path()).find("failed to open state db"), std::string::npos);
}

TEST_F(Boundary, MatchingExecYieldsOneAlertAndOneOutboxRow) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  // The receiver is taken before the push, so the alert cannot go out while nobody listens.
  auto alerts = testing::bus_of(handle_).alerts();
  th_push_exec(handle_, kFixtureImage, "evil-tool", "--now", 1'767'000'000);
  auto alert = next_alert(alerts, 30s);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->verdict.rule_id, "0f5b7a52-7d1c-4c65-9a3e-3c1d2f3b9e11");
  // Both counts are read without waiting, so the alert and its outbox row must be stored by the
  // time the alert appears on the bus.
  EXPECT_EQ(stored_alerts(), 1u);
  EXPECT_EQ(outbox_rows(), 1u);
}

TEST_F(Boundary, PushedRecordsReachTheBusAsConverted) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  auto events = testing::bus_of(handle_).events();
  th_push_exec_without_path(handle_, 1'767'000'000);  // nothing
  // 10^15 seconds is far beyond the range accepted for a timestamp. The record is kept with the
  // time set to zero, not dropped.
  th_push_exec(handle_, "/usr/bin/true", nullptr, nullptr, 1'000'000'000'000'000);
  th_push_file(handle_, VELKO_FILE_RENAMED, "/Users/a/x", nullptr, "/bin/mv", 1'767'000'100);
  th_push_file(handle_, 9, "/Users/a/y", nullptr, "/bin/mv", 1'767'000'100);  // unknown kind: nothing
  th_push_file(handle_, VELKO_FILE_CREATED, nullptr, nullptr, "/bin/mv", 1'767'000'100);  // no path: nothing
  velko_push_control(handle_, "protection.firewall", "o\xFF", 1);                         // not UTF-8: nothing
  velko_push_control(handle_, "protection.firewall", "on", 2);
  // NULL arguments are ignored.
  velko_push_exec(handle_, nullptr);
  velko_push_file(handle_, nullptr);
  velko_push_control(handle_, nullptr, "on", 1);
  velko_push_control(handle_, "x", nullptr, 1);
  velko_push_exec(nullptr, nullptr);
  velko_push_file(nullptr, nullptr);
  velko_push_control(nullptr, "x", "on", 1);
  velko_set_es_active(nullptr, 1);

  std::vector<ev::Event> got;
  // try_recv does not wait, so this works only because each push has put its event on the bus
  // before it returns.
  while (auto r = events.try_recv()) {
    if (auto* e = std::get_if<core::Shared<ev::Event>>(&*r)) got.push_back(**e);
  }
  // Of all the calls above three leave an event: the exec of /usr/bin/true, the rename and the
  // valid "on". They arrive in the order they were pushed.
  ASSERT_EQ(got.size(), 3u);
  const auto& exec = std::get<ev::ProcessExec>(got[0]);
  EXPECT_EQ(exec.target.path, "/usr/bin/true");
  EXPECT_EQ(exec.ts.unix_seconds(), 0);  // out of range: the epoch
  EXPECT_EQ(exec.instigator->path, "/bin/zsh");
  const auto& file = std::get<ev::FileEvent>(got[1]);
  EXPECT_EQ(file.kind, ev::EventKind::FileRename);
  // A destination given as NULL becomes an absent value, not an empty path.
  EXPECT_EQ(file.dest_path, std::nullopt);
  const auto& control = std::get<ev::ControlChanged>(got[2]);
  EXPECT_EQ(control.value, "on");
  EXPECT_TRUE(control.enabled);
}

TEST_F(Boundary, EsActiveReachesTheAgent) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  velko_set_es_active(handle_, 0);
  EXPECT_FALSE(testing::agent_of(handle_)->realtime_active());
  // The flag is a C int, and a value other than zero counts as active, not just 1.
  velko_set_es_active(handle_, 5);
  EXPECT_TRUE(testing::agent_of(handle_)->realtime_active());
}

TEST_F(Boundary, ThrowingBlockingJobIsLoggedOnceAndTheCoreGoesOn) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  const size_t from = log_size();
  auto alerts = testing::bus_of(handle_).alerts();
  // The exception leaves the job and ends run() on that pool thread; run_guarded logs it and
  // enters run() again.
  testing::post_blocking(handle_, [] { throw std::runtime_error("fixture job failed"); });
  // An alert for an event pushed after the throw shows that the pool still does its work.
  th_push_exec(handle_, kFixtureImage, "evil-tool", nullptr, 1'767'000'000);
  ASSERT_TRUE(next_alert(alerts, 30s).has_value());

  // Once every pool thread has taken a job after the throw, the record of
  // the throw is written.
  auto all_busy = std::make_shared<std::latch>(static_cast<ptrdiff_t>(kBlockingThreads));
  // Each job holds its thread until all eight have arrived, so no thread can take two of them. The
  // thread that threw must therefore be back as well, and it writes its record before it takes
  // another job. Had that thread ended, the latch would not open and the test would hang.
  for (size_t i = 0; i < kBlockingThreads; ++i) {
    testing::post_blocking(handle_, [all_busy] { all_busy->arrive_and_wait(); });
  }
  all_busy->wait();
  const std::string added = log_since(from);
  // Exactly one record: the throw is neither lost nor logged again when the thread goes back to
  // its loop.
  EXPECT_EQ(count_of(added, "PANIC in agent"), 1u) << added;
  EXPECT_NE(added.find("fixture job failed"), std::string::npos);
  EXPECT_EQ(stored_alerts(), 1u);
}

TEST_F(Boundary, ShutdownReturnsWhileABlockingJobStillWaits) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  // The promises are shared with the job, which may still be using them on its own thread while
  // this function is ending.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  // Held weakly, so the test itself does not keep the agent alive and can see at the end whether
  // it is gone.
  auto agent = std::weak_ptr<core::agent::Agent>(testing::agent_of(handle_));
  testing::post_blocking(handle_, [released, started, finished, agent] {
    started->set_value();
    released.wait();
    // The core is still usable by a job that outlives the shutdown.
    if (auto a = agent.lock()) (void)a->realtime_active();
    finished->set_value();
  });
  // Shutdown drops jobs that are only queued. Waiting until this one has begun makes sure it is
  // the running kind.
  started->get_future().wait();
  // Has to be asked for while the handle is still valid; after the shutdown there is none to ask.
  auto gone = testing::runtime_gone(handle_);

  const auto t0 = std::chrono::steady_clock::now();
  // The job cannot end before `release` is set, so the pool does not empty. The wait runs through
  // its grace of 2,000 ms, and the busy thread is then detached instead of joined.
  velko_agent_shutdown(handle_);
  handle_ = nullptr;
  const auto took = std::chrono::steady_clock::now() - t0;
  // The bound is about two seconds; generous here, it is not a speed goal.
  EXPECT_LT(took, 5s);
  release->set_value();
  // The job reaches this point after locking the agent, which shows that what it uses outlived the
  // handle.
  finished->get_future().wait();
  // The job's thread releases the runtime last; the agent goes with it.
  gone.wait();
  EXPECT_TRUE(agent.expired());
}

TEST_F(Boundary, ShutdownOfAnIdleCoreAndNullArguments) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  velko_agent_shutdown(handle_);
  handle_ = nullptr;
  velko_agent_shutdown(nullptr);
  velko_string_free(nullptr);
  // Strings from the library are released through this function; a plain malloc buffer must be
  // acceptable to it as well.
  velko_string_free(static_cast<char*>(std::malloc(8)));
}

TEST_F(Boundary, QuarantineAndScanFailureValues) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  struct Row {
    const char* name;
    velko_agent_handle* handle;
    const char* id;
  };
  const Row rows[] = {
      {"no handle", nullptr, "6f1c2a7e-8a43-4b0e-9d2f-1a2b3c4d5e6f"},
      {"no id", handle_, nullptr},
      {"not a UUID", handle_, "not-a-uuid"},
      {"not UTF-8", handle_, "6f1c2a7e-8a43-4b0e-9d2f-1a2b3c4d5e6\xFF"},
      {"unknown entry", handle_, "6f1c2a7e-8a43-4b0e-9d2f-1a2b3c4d5e6f"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All failures share the value 1, so a caller cannot tell a malformed id from a well-formed
    // one that has no entry.
    EXPECT_EQ(velko_quarantine_restore(r.handle, r.id), 1);
    EXPECT_EQ(velko_quarantine_delete(r.handle, r.id), 1);
  }
  // Failure is -1 here because the result is otherwise a count, where 0 means that nothing was
  // found.
  EXPECT_EQ(velko_scan_profile(nullptr, "quick"), -1);
  EXPECT_EQ(velko_scan_profile(handle_, nullptr), -1);
  EXPECT_EQ(velko_scan_profile(handle_, "qu\xFFick"), -1);
}

TEST_F(Boundary, ScanProfileCountsVerdictsBelowEveryThreshold) {
  auto c = config(home_.c_str());
  std::string yara = (base_ / "content" / "yara").string();
  c.yara = yara.c_str();
  ASSERT_NE(start(c), nullptr);
  // The home folder is still empty, which gives the baseline for the one file added next.
  EXPECT_EQ(velko_scan_profile(handle_, "quick"), 0);
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the scan reads it.
  std::ofstream(fs::path(home_) / "note.txt") << "plain text velko-fixture-marker-7f3c end\n";
  EXPECT_EQ(velko_scan_profile(handle_, "quick"), 1);
}

TEST_F(Boundary, BackendAddressDecisions) {
  // Three starts share one log and one database here, so each takes its own mark first and checks
  // only the records it caused.
  const size_t from = log_size();
  ASSERT_NE(start(config(home_.c_str(), "")), nullptr);
  EXPECT_NE(log_since(from).find("backend address empty; no backend channel"), std::string::npos);
  velko_agent_shutdown(handle_);
  handle_ = nullptr;

  const size_t again = log_size();
  // Names under ".invalid" are reserved and do not resolve, so the test reaches no real server.
  ASSERT_NE(start(config(home_.c_str(), "https://backend.invalid")), nullptr);
  // Not enrolled and no join token: the backend task waits at the
  // company-enrolment gate, which it reaches in its first turn on the async
  // workers.
  EXPECT_TRUE(testing::async_queue_passed(handle_, 2000ms));
  // The barrier before this line occupied both async workers with jobs queued after the start's
  // own tasks. Those tasks have had their first turn by now, so the state read here does not
  // depend on timing.
  EXPECT_TRUE(testing::agent_of(handle_)->company().needs_company());
  const std::string added = log_since(again);
  EXPECT_EQ(added.find("backend address empty"), std::string::npos);
  velko_agent_shutdown(handle_);
  handle_ = nullptr;

  // A join token alone starts nothing.
  const size_t last = log_size();
  auto c = config(home_.c_str(), nullptr);
  c.join_token = "vjt_abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrst";
  ASSERT_NE(start(c), nullptr);
  // Looks for the bare word, so a new start-up record that mentions "backend" for another reason
  // would fail this test.
  EXPECT_EQ(log_since(last).find("backend"), std::string::npos) << log_since(last);
}

// ---- Control socket ----

// Connects to `path`, writes `line` and reads one reply line (empty when
// the daemon closes first). The reads give up after a few seconds so a
// fault shows as a failure, not a hang.
std::string round_trip(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failures come back as words because an empty result already means that the daemon closed
  // without replying. The refusal test needs the two kept apart.
  if (fd < 0) return "socket failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit is cut and still terminated, so it cannot run past the address
  // structure.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // A refused peer may find the connection closed already: no SIGPIPE.
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // A close, an error and the five-second timeout all end the loop alike, and what has arrived so
  // far is returned. The newline itself is not part of the result.
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got.push_back(c);
  ::close(fd);
  return got;
}

TEST_F(Boundary, IpcStartBindsBeforeItReturns) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  const std::string sock = (base_ / "velko.sock").string();
  ASSERT_EQ(velko_ipc_start(handle_, sock.c_str(), 0666, nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);  // there before the call returned
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The full 0666 is expected, so the process umask must not take bits away from the mode the
  // caller asked for.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // Without a verify function every peer is admitted.
  const std::string reply = round_trip(sock, "{\"cmd\":\"status\"}\n");
  EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
}

TEST_F(Boundary, IpcUnenrollReachesTheEnrolmentModule) {
  // The daemon decides by the user at the other end of the socket, and here that is the test
  // process itself.
  if (::geteuid() != 0) GTEST_SKIP() << "\"unenroll\" is answered for root peers only; run as root";
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  const std::string sock = (base_ / "velko.sock").string();
  ASSERT_EQ(velko_ipc_start(handle_, sock.c_str(), 0600, nullptr, nullptr), 0);
  // Not enrolled: nothing to tell the backend.
  const std::string reply = round_trip(sock, "{\"cmd\":\"unenroll\"}\n");
  // An agent that was not enrolled still gets a proper reply; it says only that the backend was
  // not told.
  EXPECT_NE(reply.find("\"notified\":false"), std::string::npos) << reply;
}

TEST_F(Boundary, IpcVerifierDecidesAdmission) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  const std::string refused = (base_ / "refused.sock").string();
  const std::string admitted = (base_ / "admitted.sock").string();
  // Each socket hands its own counter to its verify function, so the calls can be told apart
  // although both sockets belong to one agent.
  th_counters refusals{};
  ASSERT_EQ(velko_ipc_start(handle_, refused.c_str(), 0600, th_verify_refuse, &refusals), 0);
  th_counters admissions{};
  ASSERT_EQ(velko_ipc_start(handle_, admitted.c_str(), 0600, th_verify_admit, &admissions), 0);
  // A refused peer gets no error text: the connection closes without a reply, which round_trip
  // returns as an empty string.
  EXPECT_EQ(round_trip(refused, "{\"cmd\":\"status\"}\n"), "");
  // The count of one shows that the refusal came from the verify function, asked once for the
  // connection.
  EXPECT_EQ(refusals.verifications, 1);
  EXPECT_NE(round_trip(admitted, "{\"cmd\":\"status\"}\n").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(admissions.verifications, 1);
}

TEST_F(Boundary, IpcStartFailureValues) {
  ASSERT_NE(start(config(home_.c_str())), nullptr);
  const std::string in_missing_dir = (base_ / "no" / "such" / "dir" / "velko.sock").string();
  // The last part alone has 200 characters, while the path field of a Unix socket address holds
  // little more than 100.
  const std::string too_long = (base_ / std::string(200, 's')).string();
  struct Row {
    const char* name;
    velko_agent_handle* handle;
    const char* path;
  };
  const Row rows[] = {
      {"no handle", nullptr, "/tmp/x.sock"},
      {"no path", handle_, nullptr},
      {"path not UTF-8", handle_, "/tmp/\xFF.sock"},
      {"folder missing", handle_, in_missing_dir.c_str()},
      {"path too long for a socket address", handle_, too_long.c_str()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each failure gives 1, whether it is found in the arguments or only when the socket is bound.
    EXPECT_EQ(velko_ipc_start(r.handle, r.path, 0666, nullptr, nullptr), 1);
  }
}

}  // namespace
}  // namespace velko::ffi
