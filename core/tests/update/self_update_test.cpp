/*
 * Runs the self-update from the signed release description to the installer call, with a fake
 * content host, a fixed clock and recorded processes in place of the real ones. A test edits the
 * fixture's release or package, publish() signs and serves the result, and
 * check_and_install_inner() fetches, verifies and installs it. The tests then compare the returned
 * value or error text with the side effects: requests made, tools run, files left in staging and
 * maintenance windows opened. Edits to the release must come before publish(), because the
 * signature covers the values it has at that moment.
 */
#include "update/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "../content/content_fixtures.h"
#include "content/crypto.h"
#include "detect/self_identity.h"
#include "recording_runner.h"

namespace velko::core::update {
namespace {

using content::test::FakeFetcher;
using content::test::TempDir;
using content::test::TestSigner;
using core::testing::RecordingRunner;

// Lies between the fixture's `created` (1000) and `expires` (2000), so the release is valid unless
// a test moves one of them.
constexpr uint64_t kNow = 1500;
// Entry 1 of the chain carries both things signed_by_team() needs: the installer certificate type
// and the team id in parentheses.
const std::string kGoodChain =
    "Package \"velko.pkg\":\n"
    "   Status: signed by a developer certificate issued by Apple for distribution\n"
    "   Certificate Chain:\n"
    "    1. Developer ID Installer: Velko Inc (VLK7TEAM42)\n"
    "       Expires: 2030-01-01 00:00:00 +0000\n"
    "    2. Developer ID Certification Authority\n"
    "    3. Apple Root CA\n";

// `dir_` is declared before `staging_`, whose path is made from it. The options hold callbacks
// that capture the fixture, so they must not outlive it.
class SelfUpdateTest : public ::testing::Test {
 public:
  SelfUpdateTest() : signer_("r7"), staging_(dir_.sub("db/updates")) {
    // The signed hash and size are taken from these 1000 bytes once, here. A test that later
    // changes only `package_` therefore serves bytes that no longer match the signed release.
    package_ = std::string(1000, 'p');
    // One above the running build is the smallest number that counts as newer.
    release_.build = kOwnBuild + 1;
    release_.version = "0.3.85";
    release_.platform = "macos";
    release_.arch = "arm64";
    release_.url = "https://content.velko.ai/pkg/velko-0.3.85.pkg";
    release_.sha256 = content::sha256_hex(package_);
    release_.size = package_.size();
    release_.created = 1000;
    release_.expires = 2000;
    runner_.set_handler([this](const ProcessRequest& r) -> Result<ProcessOutput> {
      if (r.program == kPkgutil) {
        // The package has to be read while the tool "runs", because the update deletes it before
        // returning. Argument 0 is --check-signature and argument 1 is the path.
        seen_package_ = content::test::read_text(r.args.at(1));
        return RecordingRunner::exited(0, kGoodChain);
      }
      return RecordingRunner::exited(0);
    });
  }

  void publish() {
    // The concurrent test has the fetcher working on another thread, so access to the shared host
    // state goes through its mutex.
    std::lock_guard<std::mutex> lock(host_->mu);
    host_->bodies[kReleaseUrl] = content::test::signed_release_text(signer_, release_);
    host_->bodies[release_.url] = package_;
  }

  SelfUpdateOptions options() {
    SelfUpdateOptions o;
    o.keys = {signer_.trusted()};
    o.make_fetcher = FakeFetcher::factory(host_);
    o.now = [] { return kNow; };
    // Records the window instead of opening the process-wide one, so most tests leave no state
    // behind for others.
    o.begin_maintenance = [this](uint64_t s, const std::string& package) {
      maintenance_.push_back(s);
      window_package_ = package;
    };
    return o;
  }

  Result<std::optional<InstalledRelease>> check() {
    publish();
    return check_and_install_inner(staging_, runner_, options());
  }

  std::vector<std::string> requests() {
    // Returns a copy made under the lock, so a test can look at the list while another thread is
    // still fetching.
    std::lock_guard<std::mutex> lock(host_->mu);
    return host_->requests;
  }
  std::vector<std::string> staged() { return content::test::list_files(staging_); }

  static inline const std::string kReleaseUrl = "https://content.velko.ai/releases/macos-arm64.json";
  TempDir dir_;
  TestSigner signer_;
  std::string staging_;
  std::string package_;
  content::Release release_;
  RecordingRunner runner_;
  std::string seen_package_;
  std::vector<uint64_t> maintenance_;
  std::string window_package_;
  // Shared with the fetchers that the update code makes through the factory: they answer from what
  // the test put here, and the test reads back what they were asked for.
  std::shared_ptr<FakeFetcher::Shared> host_ = std::make_shared<FakeFetcher::Shared>();
};

TEST_F(SelfUpdateTest, InstallsAVerifiedPackage) {
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (InstalledRelease{"0.3.85", kOwnBuild + 1}));
  // The staged name joins the new build number and the process id. The update runs in this same
  // process, so getpid() gives the same id here.
  const std::string pkg = staging_ + "/velko-" + std::to_string(kOwnBuild + 1) + "-" + std::to_string(::getpid()) + ".pkg";
  // The order matters: the signature check has to come before the installer runs.
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{"/usr/sbin/pkgutil --check-signature " + pkg,
                                      "/usr/sbin/installer -pkg " + pkg + " -target /"}));
  EXPECT_EQ(seen_package_, package_);
  EXPECT_TRUE(staged().empty());  // the package is removed after the install
  // Comparing the whole vector also proves that the window was opened exactly once, for 180
  // seconds.
  EXPECT_EQ(maintenance_, std::vector<uint64_t>{180});
  EXPECT_EQ(window_package_, pkg);
  EXPECT_EQ(requests(), (std::vector<std::string>{kReleaseUrl, release_.url}));
  // Index 0 is the first fetch, the release description, which has its own small size limit.
  EXPECT_EQ(host_->max_bodies.at(0), kMaxReleaseBytes);
  EXPECT_EQ(host_->settings.at(0).timeout, std::chrono::seconds(600));
  struct stat st;
  ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may enter the directory, so other users
  // cannot swap the package between the check and the install.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Callers that leave the window alone (the control socket's update command,
// the backend's triggers) still open the process-wide one, so that the
// system installer counts as the agent's own while it runs.
TEST_F(SelfUpdateTest, DefaultOptionsOpenTheProcessWideInstallerWindow) {
  publish();
  SelfUpdateOptions o = options();
  // Only this callback comes from the defaults; the fetcher, keys and clock stay fake.
  o.begin_maintenance = SelfUpdateOptions{}.begin_maintenance;
  // The process-wide window runs on the system clock, not kNow. It has to be closed beforehand, or
  // the later check would prove nothing.
  ASSERT_FALSE(detect::selfid::process_maintenance_window().is_open(detect::selfid::system_unix_seconds()));
  auto r = check_and_install_inner(staging_, runner_, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_TRUE(detect::selfid::process_maintenance_window().is_open(detect::selfid::system_unix_seconds()));
  // The window outlives this test, so it is begun again with length 0 rather than left open for
  // the tests that follow.
  detect::selfid::begin_maintenance(0);
}

// The installer run the update makes, as the event source reports it: own
// while the window the update opened is open, not once it has closed. Its
// parent is taken as not the daemon, so the lineage does not decide.
TEST_F(SelfUpdateTest, OwnInstallerRunRaisesNothingInsideTheWindowOnly) {
  publish();
  detect::selfid::SpawnRegistry spawned;
  detect::selfid::MaintenanceWindow window;
  detect::selfid::SelfIdentity self(500, 500, spawned, window);
  SelfUpdateOptions o = options();
  // Starts the local window at kNow, so the event times below can be given as offsets from it.
  o.begin_maintenance = [&](uint64_t s, const std::string& package) { window.begin(s, kNow, package); };
  auto r = check_and_install_inner(staging_, runner_, o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::vector<ProcessRequest> runs = runner_.requests();
  ASSERT_EQ(runs.size(), 2u);
  // Run 0 is the signature check and run 1 the installer.
  const ProcessRequest& install = runs[1];
  events::ProcessInfo p;
  p.pid = 4100;
  p.ppid = 1;
  p.path = install.program;
  p.platform_binary = true;
  p.args = {install.program};
  // The event's argument list starts with the program itself, which a ProcessRequest keeps apart
  // from its arguments.
  p.args.insert(p.args.end(), install.args.begin(), install.args.end());
  events::ProcessExec exec{p, std::nullopt, util::DateTime::from_unix(kNow)};

  EXPECT_TRUE(self.observe_event(exec, util::DateTime::from_unix(kNow + 10)));
  // An event exactly kMaintenanceSeconds after the opening is already outside: the end of the
  // window is exclusive.
  EXPECT_FALSE(self.observe_event(exec, util::DateTime::from_unix(kNow + kMaintenanceSeconds)));
}

TEST_F(SelfUpdateTest, UpperCaseDigestInstalls) {
  // Done before check() signs the release, so the signature holds and only the comparison of the
  // digests has to ignore case.
  for (auto& c : release_.sha256) c = static_cast<char>(std::toupper(c));
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->has_value());
}

TEST_F(SelfUpdateTest, NotNewerInstallsNothingWithoutDownload) {
  // An equal build is not newer. The result is a success without a value, not an error, and the
  // package is never requested.
  release_.build = kOwnBuild;
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(requests(), std::vector<std::string>{kReleaseUrl});
  EXPECT_TRUE(runner_.requests().empty());
}

TEST_F(SelfUpdateTest, RefusalsBeforeAndAfterTheDownload) {
  // `edit` changes the fixture before it is signed and served; `downloads` tells whether the
  // refusal comes only after the package was fetched.
  struct Row {
    const char* name;
    std::function<void(SelfUpdateTest&)> edit;
    std::string error;
    bool downloads;
  };
  const Row rows[] = {
      {"size 0", [](SelfUpdateTest& t) { t.release_.size = 0; }, "content: release size out of bounds", false},
      {"size above 200 MiB", [](SelfUpdateTest& t) { t.release_.size = kMaxPackageBytes + 1; },
       "content: release size out of bounds", false},
      {"other architecture",
       [](SelfUpdateTest& t) {
         t.release_.arch = "x86_64";
         // The size is wrong too, yet the platform error is expected, which pins the platform
         // check ahead of the size check.
         t.release_.size = 0;
       },
       "content: release is for another platform", false},
      {"other host", [](SelfUpdateTest& t) { t.release_.url = "https://evil.example/velko.pkg"; },
       "content: release URL is not on content.velko.ai", false},
      {"look-alike host", [](SelfUpdateTest& t) { t.release_.url = "https://content.velko.ai.evil.example/velko.pkg"; },
       "content: release URL is not on content.velko.ai", false},
      {"plain http", [](SelfUpdateTest& t) { t.release_.url = "http://content.velko.ai/velko.pkg"; },
       "content: release rejected: signature does not verify", false},
      {"expired", [](SelfUpdateTest& t) { t.release_.expires = kNow - 1; },
       "content: release rejected: manifest expired at 1499 (now 1500)", false},
      {"package one byte short", [](SelfUpdateTest& t) { t.package_.pop_back(); },
       "content: installer size 999 != signed size 1000", true},
      {"package longer than signed", [](SelfUpdateTest& t) { t.package_ += "xx"; },
       "content: installer size 1001 != signed size 1000", true},
      {"package bytes changed", [](SelfUpdateTest& t) { t.package_[0] = 'q'; }, "content: installer hash mismatch",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share one fixture, so everything a row may have edited is put back first. The recorded
    // runs and windows are not cleared, as they must stay empty through all rows.
    host_->bodies.clear();
    host_->requests.clear();
    package_ = std::string(1000, 'p');
    release_.size = 1000;
    release_.arch = "arm64";
    release_.expires = 2000;
    release_.url = "https://content.velko.ai/pkg/velko-0.3.85.pkg";
    row.edit(*this);
    auto r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.error);
    // One request is the description alone; the second is the package.
    EXPECT_EQ(requests().size(), row.downloads ? 2u : 1u);
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(runner_.requests().empty());
    EXPECT_TRUE(maintenance_.empty());
  }
}

TEST_F(SelfUpdateTest, OversizedDescriptionIsRefusedBeforeParsing) {
  publish();
  // Replaces the published description with blanks one byte over the limit. Had they been parsed,
  // the error would be a different one.
  host_->bodies[kReleaseUrl] = std::string(kMaxReleaseBytes + 1, ' ');
  auto r = check_and_install_inner(staging_, runner_, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content: fetch " + kReleaseUrl + ": too large");
}

TEST_F(SelfUpdateTest, FetchFailuresNameTheirStep) {
  publish();
  host_->failures[kReleaseUrl] = {content::FetchFailure::Kind::Request, "connection refused"};
  auto r = check_and_install_inner(staging_, runner_, options());
  EXPECT_EQ(r.error().text(), "content: fetch " + kReleaseUrl + ": connection refused");
  // The description has to be served again, or the second check would stop at the first step and
  // never reach the download.
  host_->failures.clear();
  host_->failures[release_.url] = {content::FetchFailure::Kind::Request, "HTTP status 404"};
  r = check_and_install_inner(staging_, runner_, options());
  EXPECT_EQ(r.error().text(), "content: download: HTTP status 404");
  EXPECT_TRUE(staged().empty());
}

// Only the tool's text is judged here. The type and the id must both stand in the first chain
// entry, and the id must match whole: VLK7TEAM42X is refused although it begins with the right id.
TEST(PackageSignature, OnlyTheTeamsInstallerCertificateFirstInTheChain) {
  struct Row {
    const char* name;
    std::string out;
    bool ok;
  };
  const Row rows[] = {
      {"maker's certificate", kGoodChain, true},
      {"another team", "Certificate Chain:\n 1. Developer ID Installer: Other (OTHERTEAM1)\n", false},
      {"team only mentioned later",
       "Certificate Chain:\n 1. Developer ID Installer: Other (OTHERTEAM1)\n 2. Note (VLK7TEAM42)\n", false},
      {"application certificate",
       "Certificate Chain:\n 1. Developer ID Application: Velko Inc (VLK7TEAM42)\n", false},
      {"substring outside the chain",
       "Status: Developer ID Installer: x (VLK7TEAM42)\nCertificate Chain:\n 1. Apple Root CA\n", false},
      {"no chain", "Status: no signature\n", false},
      {"team id with suffix", "Certificate Chain:\n 1. Developer ID Installer: V (VLK7TEAM42X)\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(signed_by_team(row.out, kTeamId), row.ok);
  }
}

TEST_F(SelfUpdateTest, UnsignedOrFailingInstallerIsReportedAndThePackageRemoved) {
  struct Row {
    const char* name;
    ProcessOutput pkgutil;
    ProcessOutput installer;
    std::string error;
    // Tools run before the error: 1 when the signature check refuses the package, 2 when the
    // installer was reached.
    size_t runs;
  };
  const Row rows[] = {
      {"another team", RecordingRunner::exited(0, "Certificate Chain:\n 1. Developer ID Installer: O (OTHERTEAM1)\n"),
       RecordingRunner::exited(0), "content: installer is not signed by Velko's Developer ID", 1},
      {"right text, failed check", RecordingRunner::exited(1, kGoodChain), RecordingRunner::exited(0),
       "content: installer is not signed by Velko's Developer ID", 1},
      {"installer fails", RecordingRunner::exited(0, kGoodChain),
       RecordingRunner::exited(1, "", "\n  installer: Error - the package is damaged.  \n"),
       "content: installer failed: installer: Error - the package is damaged.", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new runner for each row, so that the number of runs counts that row alone.
    RecordingRunner runner;
    runner.set_handler([&](const ProcessRequest& r) -> Result<ProcessOutput> {
      return r.program == kPkgutil ? row.pkgutil : row.installer;
    });
    publish();
    maintenance_.clear();
    auto r = check_and_install_inner(staging_, runner, options());
    ASSERT_FALSE(r.ok());
    // In the installer row the expected text is the tool's stderr with the surrounding blanks and
    // line breaks trimmed.
    EXPECT_EQ(r.error().text(), row.error);
    EXPECT_EQ(runner.requests().size(), row.runs);
    EXPECT_TRUE(staged().empty());
    // The window is opened even in the rows where the signature check fails and the installer
    // never runs.
    EXPECT_EQ(maintenance_, std::vector<uint64_t>{180});
  }
}

// The package tools as stand-in scripts run by the real process runner.
TEST_F(SelfUpdateTest, StandInToolScripts) {
  // Both scripts append to one log, so it shows their order as well as their arguments.
  const std::string log = dir_.sub("tools.log");
  const std::string pkgutil = dir_.sub("bin/pkgutil");
  const std::string installer = dir_.sub("bin/installer");
  content::test::write_text(pkgutil, "#!/bin/sh\necho \"pkgutil $*\" >> " + log +
                                         "\nprintf 'Certificate Chain:\\n    1. Developer ID Installer: Velko Inc "
                                         "(VLK7TEAM42)\\n'\n");
  // Writes a padded message to stderr and exits with 1, so that a real process's exit code and
  // error output are carried into the reported error.
  content::test::write_text(installer, "#!/bin/sh\necho \"installer $*\" >> " + log +
                                           "\necho '  disk full  ' >&2\nexit 1\n");
  ::chmod(pkgutil.c_str(), 0755);
  ::chmod(installer.c_str(), 0755);
  PosixProcessRunner runner;
  auto o = options();
  o.tools = PackageTools{pkgutil, installer};
  publish();
  auto r = check_and_install_inner(staging_, runner, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content: installer failed: disk full");
  const std::string pkg = staging_ + "/velko-" + std::to_string(kOwnBuild + 1) + "-" + std::to_string(::getpid()) + ".pkg";
  EXPECT_EQ(content::test::read_text(log),
            "pkgutil --check-signature " + pkg + "\ninstaller -pkg " + pkg + " -target /\n");
  EXPECT_TRUE(staged().empty());
}

TEST_F(SelfUpdateTest, SecondConcurrentCheckReportsNothingAtOnce) {
  publish();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Holds the first check inside its first fetch until `release` is set. The flag then stays set,
  // so the package fetch passes straight through.
  host_->before_answer = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // Starts as an error, so the later check on `first` passes only if the thread stored a real
  // result.
  Result<std::optional<InstalledRelease>> first = Error::content("not run");
  std::thread t([&] { first = check_and_install_inner(staging_, runner_, options()); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers the case where the thread got inside before this wait began.
    cv.wait(lock, [&] { return inside; });
  }
  auto second = check_and_install_inner(staging_, runner_, options());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  // The single request belongs to the first check; the second returned without contacting the
  // host.
  EXPECT_EQ(requests().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the mutex, so the waiting thread cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->has_value());
  // The flag has to be cleared when a check ends, or every later one would report nothing.
  EXPECT_FALSE(self_update_in_flight.load());
}

TEST(SelfUpdatePaths, ReleaseUrlAndStagingDir) {
  EXPECT_EQ(release_url({"content.velko.ai", std::nullopt}), "https://content.velko.ai/releases/macos-arm64.json");
  EXPECT_EQ(staging_dir("/var/db/velko/state.db"), "/var/db/velko/updates");
  // A bare file name has no directory to put the updates beside, so the fixed default directory is
  // used.
  EXPECT_EQ(staging_dir("state.db"), "/var/db/velko/updates");
}

}  // namespace
}  // namespace velko::core::update
