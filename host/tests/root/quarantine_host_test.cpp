// The quarantine store reaching the real file, attribute and permission
// operations through the callback bridge and this host's callbacks, the
// path the daemon uses. Needs root (a private mount namespace, files given
// to other users); skips otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "callback_platform.h"
#include "callbacks.h"
#include "respond/quarantine.h"
#include "respond/safe_move.h"

namespace velko::host {
namespace {

namespace fs = std::filesystem;
using core::respond::EntryStatus;
using core::respond::Quarantine;

// A file that cannot be opened reads as an empty string, so comparing against non-empty content
// also fails when the file is missing.
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& p, const std::string& content, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the chmod,
  // which then sets the exact mode whatever the umask, including a setuid bit such as 04755.
  std::ofstream(p) << content;
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const std::string& p) {
  // Zeroed first, so a path that cannot be read gives mode 0 instead of stack contents.
  struct stat st{};
  ::stat(p.c_str(), &st);
  // Drops the file type but keeps setuid, setgid and sticky: 0104755 becomes 04755.
  return st.st_mode & 07777;
}

// Each test gets its own directory, in-memory state and store. The store is declared last and so
// destroyed first, before the state and platform it was built from.
class QuarantineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, with dir_ empty.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: run the host tests as root";
    // mkdtemp writes the chosen name into this array, so it must be writable.
    char tmpl[] = "/tmp/velko-qh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = core::state::State::open_in_memory();
    ASSERT_TRUE(st.ok());
    state_ = *st;
    store_ = std::make_unique<Quarantine>(platform_, *state_, dir_ + "/store");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Static, so a lambda run in the child process can call it without capturing the fixture.
  static core::util::DateTime now() { return core::util::DateTime::from_unix(1766152987); }

  std::string dir_;
  ffi::CallbackPlatform platform_{linux_callbacks()};
  std::shared_ptr<core::state::State> state_;
  std::unique_ptr<Quarantine> store_;
};

TEST_F(QuarantineHost, MarksDisarmsRestoresAndDeletes) {
  std::string src = dir_ + "/tool.sh";
  write_file(src, "#!/bin/sh\n", 04755);
  auto e = store_->quarantine(src, std::nullopt, "yara.macos_stealer", now());
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_FALSE(fs::exists(src));
  // The execute bits go and the rest stays: 04755 without 0111 is 04644, setuid bit included.
  EXPECT_EQ(mode_of(e->stored_path), 04644u);
  char buf[64] = {};
  ssize_t n = ::getxattr(e->stored_path.c_str(), "user.com.velko.quarantined", buf, sizeof buf);
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    ADD_FAILURE() << "no user extended attributes on /tmp";
  } else {
    // The attribute value has no terminating null, so its length comes from n; any other read
    // error gives an empty string and fails here.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "yara.macos_stealer");
  }

  // A new file at the original path is never replaced.
  write_file(src, "the user's new file", 0644);
  auto refused = store_->restore(e->id, now());
  ASSERT_FALSE(refused.ok());
  // The bridge passes on just the callback's return code; calling move_back directly, as the
  // cross-file-system test does, gives the system error's text.
  EXPECT_EQ(refused.error().text(), "platform: shell callback returned 1");
  EXPECT_EQ(read_file(src), "the user's new file");
  // A refused restore leaves the entry quarantined, which lets the same id be restored once the
  // path is free.
  EXPECT_EQ((*store_->get(e->id))->status, EntryStatus::Quarantined);

  fs::remove(src);
  auto restored = store_->restore(e->id, now());
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(read_file(src), "#!/bin/sh\n");

  // The restored file is quarantined again under a new entry. Deleting that removes the stored
  // file, while its record can still be looked up.
  auto d = store_->quarantine(src, std::nullopt, "r", now());
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(store_->delete_entry(d->id).ok());
  EXPECT_FALSE(fs::exists(d->stored_path));
  EXPECT_EQ((*store_->get(d->id))->status, EntryStatus::Deleted);
}

TEST_F(QuarantineHost, RestoreRefusesALinkPlantedInTheOriginalPath) {
  fs::create_directory(dir_ + "/home");
  std::string src = dir_ + "/home/a";
  write_file(src, "a", 0644);
  auto e = store_->quarantine(src, std::nullopt, "r", now());
  ASSERT_TRUE(e.ok());
  // While the file is away, its directory becomes a user's link elsewhere.
  fs::create_directory(dir_ + "/elsewhere");
  // This removes a directory only when it is empty, which holds because quarantine moved its one
  // file out.
  fs::remove(dir_ + "/home");
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/home");
  // lchown changes the link itself; chown would follow it and change the directory it points to.
  ASSERT_EQ(::lchown((dir_ + "/home").c_str(), 1000, 1000), 0);
  auto r = store_->restore(e->id, now());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/a"));
  EXPECT_TRUE(fs::exists(e->stored_path));
}

// Runs `body` in a child process inside a private mount namespace; the
// child's report (empty when all went well) comes back through a pipe.
std::string in_private_mount_namespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // Making every mount private after unshare keeps the child's mounts from propagating back to
    // the host's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = "SKIP: no private mount namespace";
    } else {
      report = body();
    }
    // Assertions made in the child would not reach the parent's test result, so failures travel as
    // text. Leaving by _exit then skips the fixture's TearDown, which would delete the directory
    // the parent still uses.
    ssize_t w = ::write(fds[1], report.data(), report.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the child is gone. Draining the pipe
  // before waiting means a long report cannot block the child.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal may have written nothing; this keeps its empty report from passing
  // as success.
  if (!WIFEXITED(status)) out += " child did not exit";
  return out;
}

TEST_F(QuarantineHost, MovesAcrossFileSystems) {
  const std::string dir = dir_;
  std::string report = in_private_mount_namespace([dir]() -> std::string {
    std::string vol = dir + "/volume";
    fs::create_directory(vol);
    // The tmpfs is a separate file system, so a plain rename out of it fails and the move has to
    // copy. Early returns may skip the umount, as the mount disappears with the child's namespace.
    if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=4m") != 0) return "SKIP: cannot mount a tmpfs";
    std::string src = vol + "/payload";
    write_file(src, "cross device", 0755);
    if (::link(src.c_str(), (vol + "/payload2").c_str()) != 0) return "link failed";
    if (::link(src.c_str(), (vol + "/payload3").c_str()) != 0) return "link failed";

    std::string dst = dir + "/store/x/payload";
    auto links = core::respond::move_file(src, dst);
    std::string out;
    if (!links.ok()) return "move failed: " + links.error().text();
    // The source and its two extra links make 3, counted before the source is removed.
    if (links.value() != 3) out += "links " + std::to_string(links.value()) + " != 3; ";
    if (fs::exists(src)) out += "source still there; ";
    if (!fs::exists(vol + "/payload2")) out += "other link gone; ";
    if (read_file(dst) != "cross device") out += "content differs; ";
    if (mode_of(dst) != 0600) out += "copy mode not 0600; ";
    if (mode_of(dir + "/store/x") != 0700) out += "store directory not 0700; ";

    // And back again, keeping the stored file's permission bits.
    auto back = core::respond::move_back(dst, src);
    if (!back.ok()) return out + "move back failed: " + back.error().text();
    if (read_file(src) != "cross device" || fs::exists(dst)) out += "move back incomplete; ";
    // move_back works from the stored file alone, so the result is 0600 and not the original 0755.
    if (mode_of(src) != 0600) out += "restored mode not kept; ";
    // payload2 still exists as another link to the first file, so this destination is taken and
    // the move must fail with EEXIST, 17 on Linux.
    auto onto = core::respond::move_back(src, vol + "/payload2");
    if (onto.ok() || onto.error().text() != "File exists (os error 17)") out += "replaced an existing file; ";
    ::umount(vol.c_str());
    return out;
  });
  if (report.rfind("SKIP:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// A file quarantined from another file system comes back as it was taken,
// not as the root-owned 0600 copy the store keeps.
TEST_F(QuarantineHost, RestoreAcrossFileSystemsGivesBackOwnerModeAndAttributes) {
  const std::string dir = dir_;
  // The fork copies the store and its in-memory state, so entries made in the child do not appear
  // in the parent.
  Quarantine* store = store_.get();
  std::string report = in_private_mount_namespace([dir, store]() -> std::string {
    std::string vol = dir + "/volume";
    fs::create_directory(vol);
    if (::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=4m") != 0) return "SKIP: cannot mount a tmpfs";
    fs::create_directory(vol + "/home");
    std::string src = vol + "/home/tool";
    write_file(src, "#!/bin/sh\n", 0750);
    // Different user and group ids, so swapping them or restoring just one would show.
    if (::chown(src.c_str(), 1000, 1001) != 0) return "chown failed";
    if (::setxattr(src.c_str(), "user.origin", "mail", 4, 0) != 0) return "SKIP: no user extended attributes on tmpfs";

    std::string out;
    auto e = store->quarantine(src, std::nullopt, "r", now());
    if (!e.ok()) return "quarantine failed: " + e.error().text();
    struct stat st{};
    if (::stat(e->stored_path.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600)
      out += "stored copy is not root's 0600; ";

    auto r = store->restore(e->id, now());
    if (!r.ok()) return out + "restore failed: " + r.error().text();
    if (::stat(src.c_str(), &st) != 0) return out + "not restored";
    if (st.st_uid != 1000 || st.st_gid != 1001)
      out += "owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "; ";
    // The mode is printed in decimal: a file left at 0600 is reported as 384.
    if ((st.st_mode & 07777) != 0750) out += "mode " + std::to_string(st.st_mode & 07777) + "; ";
    char buf[16] = {};
    ssize_t n = ::getxattr(src.c_str(), "user.origin", buf, sizeof buf);
    if (n != 4 || std::string(buf, 4) != "mail") out += "user attribute lost; ";
    // A negative result is the wanted one here: the marker set during quarantine must not follow
    // the file back.
    if (::getxattr(src.c_str(), "user.com.velko.quarantined", buf, sizeof buf) >= 0) out += "marker left; ";
    if (read_file(src) != "#!/bin/sh\n") out += "content differs; ";
    if (fs::exists(e->stored_path)) out += "stored copy left; ";
    ::umount(vol.c_str());
    return out;
  });
  // The skip has to be raised in the parent, and only for a report that starts with the prefix.
  if (report.rfind("SKIP:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace velko::host
