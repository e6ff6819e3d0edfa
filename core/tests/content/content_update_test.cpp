/*
 * Drives content installation end to end against an in-memory host: a signed manifest is
 * published, a check runs, and the tests then compare the result, the requests made and the files
 * on disk. The fixture's signer, host map and root directory are shared by its helpers, so a test
 * publishes first, then checks, then inspects. Other tests feed the installer from a local
 * directory, read the installed version directly, or lay out the remains of an interrupted swap
 * and run the repair. Many tests also look beside the root, because staging and old directories
 * are placed there and must not be left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "content/channel.h"
#include "content/crypto.h"
#include "content/update.h"
#include "content_fixtures.h"

namespace velko::core::content {
namespace {

using test::FakeFetcher;
using test::TempDir;
using test::TestSigner;

// Lies between the 1000 and 2000 that manifest_of() uses for created and expires, so those
// manifests are current unless a test changes them.
constexpr uint64_t kNow = 1500;

class ContentUpdateTest : public ::testing::Test {
 protected:
  // The root is two levels below the temporary directory and is not created here, so a first
  // install has to make its parent as well.
  ContentUpdateTest() : signer_("t1"), root_(dir_.sub("share/velko")) {}

  // A manifest of `version` listing `files` (path -> content) with their hashes.
  Manifest manifest_of(uint64_t version, const std::map<std::string, std::string>& files) {
    // The hashes come from the files given here, while serve() takes its own bodies. Passing
    // different maps to the two is how a test publishes tampered or missing files.
    Manifest m;
    m.version = version;
    m.created = 1000;
    m.expires = 2000;
    for (const auto& [path, body] : files) m.files[path] = sha256_hex(body);
    return m;
  }

  // Publishes a version on the fake host.
  void serve(const Manifest& m, const std::map<std::string, std::string>& files) {
    // The fetcher reads this map under the same mutex, possibly from another thread.
    std::lock_guard<std::mutex> lock(host_->mu);
    host_->bodies[base_ + "/manifest.json"] = test::signed_manifest_text(signer_, m);
    for (const auto& [path, body] : files) host_->bodies[base_ + "/" + std::to_string(m.version) + "/" + path] = body;
  }

  // The host name keeps its default, which base_ has to match, or the fake host would answer 404
  // to every request. The fixed clock makes expiry independent of the day the test runs.
  ContentCheckOptions options() {
    ContentCheckOptions o;
    o.keys = {signer_.trusted()};
    o.make_fetcher = FakeFetcher::factory(host_);
    o.now = [] { return kNow; };
    return o;
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(host_->mu);
    return host_->requests;
  }

  // Names in the root's parent other than the root itself.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // This iterator throws if the parent directory does not exist, so call it after something has
    // created the root or a sibling. The order of entries is unspecified, which is harmless while
    // a test expects at most one name.
    for (const auto& e : std::filesystem::directory_iterator(content_parent(root_))) {
      if (e.path().string() != root_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Declared before root_, whose initializer calls dir_.sub(); members are initialized in
  // declaration order.
  TempDir dir_;
  TestSigner signer_;
  std::string root_;
  std::shared_ptr<FakeFetcher::Shared> host_ = std::make_shared<FakeFetcher::Shared>();
  std::string base_ = "https://content.velko.ai/content";
};

TEST_F(ContentUpdateTest, InstallsIntoAFreshRootWithSubdirectories) {
  const std::map<std::string, std::string> files = {{"a/b/c.yml", "title: c\n"}, {"signatures.csig", "CSG2..."}};
  serve(manifest_of(7, files), files);
  auto r = check_and_install_inner(root_, options());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The 2 counts the listed files; the manifest is installed too but not counted.
  EXPECT_EQ(*r, (ContentCheck{ContentCheck::Kind::Installed, 7, 2}));
  EXPECT_EQ(test::list_files(root_), (std::vector<std::string>{"a/b/c.yml", "manifest.json", "signatures.csig"}));
  EXPECT_EQ(test::read_text(root_ + "/a/b/c.yml"), "title: c\n");
  // The manifest must be stored byte for byte as it was served, signature included.
  EXPECT_EQ(test::read_text(root_ + "/manifest.json"), host_->bodies[base_ + "/manifest.json"]);
  // The manifest comes first, then the files in the sorted order of the manifest's map.
  EXPECT_EQ(requests(), (std::vector<std::string>{base_ + "/manifest.json", base_ + "/7/a/b/c.yml",
                                                  base_ + "/7/signatures.csig"}));
  EXPECT_EQ(host_->settings.at(0).timeout, std::chrono::seconds(120));
  EXPECT_EQ(host_->settings.at(0).user_agent, "velko-agent/0.3.84");
  EXPECT_EQ(installed_version(root_), 7u);
  EXPECT_TRUE(leftovers().empty());
}

// Started under umask 000, content was written 0666 and 0777, so any user
// could rewrite the detection rules; under the daemon's 077 nobody could
// read them. The modes are explicit now.
TEST_F(ContentUpdateTest, InstalledContentModesDoNotFollowTheUmask) {
  const std::map<std::string, std::string> files = {{"a/b/c.yml", "title: c\n"}, {"signatures.csig", "CSG2..."}};
  uint64_t version = 7;
  // 0000 would leave modes too open and 0077 too closed if they followed the umask; 0022 is the
  // usual case. The first pass installs into a fresh root and the later ones replace an existing
  // one.
  for (mode_t mask : {mode_t{0000}, mode_t{0077}, mode_t{0022}}) {
    SCOPED_TRACE(mask);
    serve(manifest_of(version, files), files);
    // The umask belongs to the whole process, so it is put back right after the check, before an
    // ASSERT can leave the test early.
    const mode_t old = ::umask(mask);
    auto r = check_and_install_inner(root_, options());
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->kind, ContentCheck::Kind::Installed);
    // Each pass needs a higher version (7, 8, 9), otherwise the check would answer UpToDate and
    // write nothing.
    ++version;
    // lstat() looks at the entry itself rather than a link's target, and the mask 07777 also
    // exposes set-id and sticky bits.
    auto mode = [](const std::string& p) {
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
      return st.st_mode & 07777;
    };
    for (const std::string& d : {root_, root_ + "/a", root_ + "/a/b"}) EXPECT_EQ(mode(d), 0755u) << d;
    for (const std::string& f : {root_ + "/a/b/c.yml", root_ + "/signatures.csig", root_ + "/manifest.json"})
      EXPECT_EQ(mode(f), 0644u) << f;
  }
}

// Version 3 is in place and 4 is offered. old.yml is in neither manifest, so its absence
// afterwards shows that the root is swapped as a whole and not merged.
TEST_F(ContentUpdateTest, ReplacesTheWholeRootAndDropsUnlistedFiles) {
  test::write_text(root_ + "/old.yml", "old");
  test::write_text(root_ + "/manifest.json", test::signed_manifest_text(signer_, manifest_of(3, {})));
  const std::map<std::string, std::string> files = {{"new.yml", "new"}};
  serve(manifest_of(4, files), files);
  auto r = check_and_install_inner(root_, options());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->version, 4u);
  EXPECT_EQ(test::list_files(root_), (std::vector<std::string>{"manifest.json", "new.yml"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ContentUpdateTest, InstalledOrOlderVersionIsUpToDateWithoutFurtherRequests) {
  test::write_text(root_ + "/manifest.json", test::signed_manifest_text(signer_, manifest_of(5, {})));
  // Equal (5) and older (4) offers give the same answer. The reported version is the installed 5,
  // not the offered one, and the single request shows that x was not downloaded.
  for (uint64_t offered : {5u, 4u}) {
    SCOPED_TRACE(offered);
    host_->requests.clear();
    serve(manifest_of(offered, {{"x", "x"}}), {{"x", "x"}});
    auto r = check_and_install_inner(root_, options());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (ContentCheck{ContentCheck::Kind::UpToDate, 5, 0}));
    EXPECT_EQ(requests(), (std::vector<std::string>{base_ + "/manifest.json"}));
  }
}

TEST_F(ContentUpdateTest, RefusalsLeaveTheLiveRootAlone) {
  test::write_text(root_ + "/live.yml", "live");
  // The live root has no manifest, so its version is 0 and version 9 would be installed if nothing
  // were wrong with it.
  const Manifest newer = manifest_of(9, {{"ok.yml", "ok"}});
  struct Row {
    const char* name;
    std::function<void()> publish;
    std::string error;
    // Tells how far the check got: 1 means it stopped at the manifest, 2 means it stopped at the
    // first file.
    size_t requests;
  };
  const Row rows[] = {
      {"dot-dot path",
       [&] {
         Manifest m = newer;
         m.files["../x"] = std::string(64, '0');
         serve(m, {});
       },
       "content: unsafe path in manifest: ../x", 1},
      {"dots inside a name",
       [&] {
         // Not a parent-directory step, but two dots in a row are refused even inside a file name.
         Manifest m = newer;
         m.files["x..y.yml"] = std::string(64, '0');
         serve(m, {});
       },
       "content: unsafe path in manifest: x..y.yml", 1},
      {"absolute path",
       [&] {
         Manifest m = newer;
         m.files["/etc/x"] = std::string(64, '0');
         serve(m, {});
       },
       "content: unsafe path in manifest: /etc/x", 1},
      {"expired manifest",
       [&] {
         Manifest m = newer;
         // One below the clock, 1499 against 1500, which is the nearest expired value.
         m.expires = kNow - 1;
         serve(m, {});
       },
       "content: content manifest rejected: manifest expired at 1499 (now 1500)", 1},
      {"upper-case hash",
       [&] {
         // The body is right and only the letter case of the hash differs. The comparison is on
         // text, so upper-case digits do not match the lower-case digest computed from the
         // download.
         Manifest m = newer;
         std::string up = m.files["ok.yml"];
         for (auto& c : up) c = static_cast<char>(std::toupper(c));
         m.files["ok.yml"] = up;
         serve(m, {{"ok.yml", "ok"}});
       },
       "content: hash mismatch for ok.yml: expected " + [] {
         std::string up = sha256_hex("ok");
         for (auto& c : up) c = static_cast<char>(std::toupper(c));
         return up;
       }() + ", got " + sha256_hex("ok"),
       2},
      {"wrong bytes", [&] { serve(newer, {{"ok.yml", "tampered"}}); },
       "content: hash mismatch for ok.yml: expected " + sha256_hex("ok") + ", got " + sha256_hex("tampered"), 2},
      {"wrong bytes end the downloads",
       [&] {
         // Only a.yml is wrong, and it sorts first. Two requests in total prove that b.yml and
         // c.yml were not fetched after the mismatch.
         const std::map<std::string, std::string> files = {{"a.yml", "a"}, {"b.yml", "b"}, {"c.yml", "c"}};
         serve(manifest_of(9, files), {{"a.yml", "tampered"}, {"b.yml", "b"}, {"c.yml", "c"}});
       },
       "content: hash mismatch for a.yml: expected " + sha256_hex("a") + ", got " + sha256_hex("tampered"), 2},
      {"missing file", [&] { serve(newer, {}); },
       "content: " + base_ + "/9/ok.yml: HTTP status client error (404 Not Found)", 2},
      {"not a manifest",
       [&] {
         // Writes to the map directly instead of through serve(), so it takes the lock itself. The
         // empty error text below means that only the refusal is checked, not its wording.
         std::lock_guard<std::mutex> lock(host_->mu);
         host_->bodies[base_ + "/manifest.json"] = "<html>";
       },
       "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the "missing file" row would find the ok.yml body left by an earlier row and
    // report a hash mismatch instead of a 404.
    host_->bodies.clear();
    host_->requests.clear();
    row.publish();
    auto r = check_and_install_inner(root_, options());
    ASSERT_FALSE(r.ok());
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().text(), row.error);
    }
    EXPECT_EQ(requests().size(), row.requests);
    EXPECT_EQ(test::list_files(root_), std::vector<std::string>{"live.yml"});
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ContentUpdateTest, DownloadBoundIsSixtyFourMebibytes) {
  // Exactly at the limit is accepted; one byte more is refused further down.
  const std::string exact(kMaxDownloadBytes, 'x');
  serve(manifest_of(1, {{"big.bin", exact}}), {{"big.bin", exact}});
  auto r = check_and_install_inner(root_, options());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(std::filesystem::file_size(root_ + "/big.bin"), kMaxDownloadBytes);
  // Index 0 is the manifest request, so index 1 is the bound passed for big.bin.
  EXPECT_EQ(host_->max_bodies.at(1), kMaxDownloadBytes);

  const std::string over(kMaxDownloadBytes + 1, 'x');
  serve(manifest_of(2, {{"big.bin", over}}), {{"big.bin", over}});
  auto too_big = check_and_install_inner(root_, options());
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "content: " + base_ + "/2/big.bin: too large");
  // The failed second install must leave version 1 in place.
  EXPECT_EQ(installed_version(root_), 1u);
}

TEST_F(ContentUpdateTest, EmptyFileListInstallsOnlyTheManifest) {
  serve(manifest_of(3, {}), {});
  auto r = check_and_install_inner(root_, options());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(test::list_files(root_), std::vector<std::string>{"manifest.json"});
}

TEST_F(ContentUpdateTest, SecondConcurrentCheckReturnsAtOnce) {
  test::write_text(root_ + "/manifest.json", test::signed_manifest_text(signer_, manifest_of(2, {})));
  serve(manifest_of(3, {}), {});
  std::mutex mu;
  std::condition_variable cv;
  bool first_inside = false, release = false;
  // Parks the first check inside its manifest request until the test sets release. FakeFetcher
  // calls the hook without holding the host mutex, so requests() can still be read meanwhile.
  host_->before_answer = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    first_inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // A failing placeholder, so the later check on it cannot pass unless the thread stored a real
  // result. It is read only after join().
  Result<ContentCheck> first = Error::content("not run");
  std::thread t([&] { first = check_and_install_inner(root_, options()); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits until the first check is known to be in progress; otherwise the second call might
    // start first.
    cv.wait(lock, [&] { return first_inside; });
  }
  auto second = check_and_install_inner(root_, options());
  ASSERT_TRUE(second.ok());
  // The answer is the installed version 2, although 3 is on offer, because the second caller does
  // not ask the host. A request from it would stop in the hook as well and raise the count below
  // to 2.
  EXPECT_EQ(*second, (ContentCheck{ContentCheck::Kind::UpToDate, 2, 0}));
  EXPECT_EQ(requests().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->kind, ContentCheck::Kind::Installed);
  // The flag must be cleared once the check ends, or later checks would keep returning early.
  EXPECT_FALSE(content_check_in_flight.load());
}

TEST_F(ContentUpdateTest, UpdateFromDirSourceAndItsNameRule) {
  const std::string src = dir_.sub("src");
  test::write_text(src + "/sigma/macos/r.yml", "r");
  test::write_text(src + "/manifest.json", test::signed_manifest_text(signer_, manifest_of(1, {{"sigma/macos/r.yml", "r"}})));
  DirSource source(src);
  auto done = update(source, {signer_.trusted()}, root_, 0, kNow);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->root, root_);
  EXPECT_EQ(done->files, 1u);
  EXPECT_EQ(test::read_text(root_ + "/sigma/macos/r.yml"), "r");

  // The refusal quotes the name as given, including "a..b", which has no parent-directory step.
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "a..b"}) {
    SCOPED_TRACE(bad);
    auto r = source.fetch(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("content: unsafe content name: ") + bad);
  }
  MemSource mem;
  EXPECT_EQ(mem.fetch("x.yml").error().text(), "content: x.yml: not fetched");
  // A manifest that no trusted key signed is not installed.
  auto refused = update(source, {TestSigner("t1").trusted()}, root_, 0, kNow);
  // The new TestSigner has the same id "t1" but its own key pair, so the key is found by id and
  // the refusal comes from verifying the signature.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "content: manifest rejected: signature does not verify");
}

TEST_F(ContentUpdateTest, InstalledVersionIsZeroWithoutASignedManifest) {
  EXPECT_EQ(installed_version(root_), 0u);
  // Valid JSON with a version at the top level does not count; it has to sit inside the "manifest"
  // object.
  test::write_text(root_ + "/manifest.json", "{\"version\": 5}");
  EXPECT_EQ(installed_version(root_), 0u);
  // The version is read without a signature check.
  test::write_text(root_ + "/manifest.json",
                   "{\"key_id\":\"zz\",\"signature\":\"\",\"manifest\":{\"version\":12,\"created\":1,\"expires\":2,"
                   "\"files\":{}}}");
  EXPECT_EQ(installed_version(root_), 12u);
}

// A pid that no process has: a child that already ended and was reaped.
pid_t ended_pid() {
  // The child leaves through _exit() so that it runs none of the test program's exit handlers.
  // Waiting for it matters because an unreaped child would still hold its pid.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ContentUpdateTest, StartUpRepairOfAnInterruptedSwap) {
  const std::string parent = content_parent(root_);
  const std::string gone = std::to_string(ended_pid());
  // Directories carrying our own pid are expected to be treated as leftovers although this process
  // is running; the rows below use this pid for that case.
  const std::string self = std::to_string(::getpid());
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under parent -> content
    std::vector<std::string> root_files;                     // files in root after repair
    std::vector<std::string> kept;                           // leftovers expected to stay
  };
  const std::string init1 = std::to_string(1);  // pid 1 always runs
  // A staging directory counts as finished when it contains manifest.json. With the root missing,
  // finished staging is preferred over the old content, and unfinished staging is discarded in
  // favour of it. With the root present, neither replaces it.
  const Row rows[] = {
      {"root missing, old content waits", {{".velko-content-old-" + gone + "/prev.yml", "p"}}, {"prev.yml"}, {}},
      {"root missing, finished staging wins",
       {{".velko-content-old-" + gone + "/prev.yml", "p"},
        {".velko-content-staging-" + gone + "/next.yml", "n"},
        {".velko-content-staging-" + gone + "/manifest.json", "{}"}},
       {"manifest.json", "next.yml"},
       {}},
      {"root missing, unfinished staging is not used",
       {{".velko-content-old-" + self + "/prev.yml", "p"}, {".velko-content-staging-" + self + "/half.yml", "h"}},
       {"prev.yml"},
       {}},
      {"root present, leftovers removed",
       {{"velko/live.yml", "l"},
        {".velko-content-old-" + gone + "/prev.yml", "p"},
        {".velko-content-staging-" + self + "/manifest.json", "{}"}},
       {"live.yml"},
       {}},
      {"a running process keeps its directories",
       {{"velko/live.yml", "l"}, {".velko-content-staging-" + init1 + "/x.yml", "x"}},
       {"live.yml"},
       {".velko-content-staging-" + init1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from nothing; write_text() then recreates the parent that leftovers() needs.
    std::filesystem::remove_all(parent);
    for (const auto& [path, body] : row.files) test::write_text(parent + "/" + path, body);
    recover_interrupted_swap(root_);
    EXPECT_EQ(test::list_files(root_), row.root_files);
    EXPECT_EQ(leftovers(), row.kept);
  }
}

}  // namespace
}  // namespace velko::core::content
