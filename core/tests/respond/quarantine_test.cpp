/*
 * Runs the quarantine store against real files in a temporary directory, with an in-memory state
 * database and a recording platform in place of the real one. A typical test writes a file,
 * quarantines it and then compares what has to agree: the file on disk, the database row and the
 * recorded platform calls. The order of steps inside an operation is pinned by making one step
 * fail, by dropping a table or through platform_.fail, and looking at what was left behind. The
 * last two tests use no fixture, as they check path functions that get all their input as
 * arguments.
 */
#include "respond/quarantine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "detect/hashcache.h"
#include "recording_platform.h"
#include "respond/safe_move.h"

namespace velko::core::respond {
namespace {

namespace fs = std::filesystem;

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/velko-q-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = state::State::open_in_memory();
    ASSERT_TRUE(st.ok()) << st.error().text();
    state_ = *st;
    store_ = std::make_unique<Quarantine>(platform_, *state_, dir_ + "/quarantine");
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there and does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates missing parent directories, so a name such as "dl/x" works. The default mode has the
  // execute bits set, which lets a test see whether they were stripped.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0755) {
    std::string p = dir_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the mode is set and the path returned. The explicit chmod is needed because a newly
    // created file gets its mode from the umask.
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static util::DateTime at() { return *util::DateTime::from_civil({2026, 12, 19, 14, 3, 7, 120000000}); }
  // Reads the stored JSON past the store's own parsing, so a test can compare the exact text. An
  // id without a row gives an empty string.
  std::string row_body(const util::Uuid& id) {
    auto conn = state_->conn();
    auto st = (*conn)->prepare("SELECT body FROM quarantine WHERE id = ?1");
    (void)st->bind_all(id.to_string());
    if (!*st->step()) return {};
    return *st->text(0);
  }
  // A failed ASSERT here returns from this helper and marks the test as failed, but the calling
  // test goes on.
  void exec(const std::string& sql) {
    auto conn = state_->conn();
    ASSERT_TRUE((*conn)->execute(sql).ok());
  }

  std::string dir_;
  testing::RecordingPlatform platform_;
  std::shared_ptr<state::State> state_;
  // Declared last and so destroyed first, before the state and the platform it was built with.
  std::unique_ptr<Quarantine> store_;
};

TEST_F(QuarantineTest, QuarantinesAndRecords) {
  std::string src = write("dl/eicar.com", "X5O!P%@AP");
  // The digest is recorded as the caller gives it: "ab12" is no real SHA-256, yet it turns up
  // unchanged in the row below.
  auto e = store_->quarantine(src, std::string("ab12"), "signature.match", at());
  ASSERT_TRUE(e.ok()) << e.error().text();

  EXPECT_EQ(e->stored_path, dir_ + "/quarantine/2026/12/19/" + e->id.to_string() + "/eicar.com");
  EXPECT_EQ(read(e->stored_path), "X5O!P%@AP");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(e->original_path, src);
  EXPECT_EQ(e->status, EntryStatus::Quarantined);
  EXPECT_EQ(e->id.version(), 4u);
  EXPECT_EQ(row_body(e->id), entry_body_json(*e));
  ASSERT_TRUE(e->original_attributes.has_value());
  // The recorded mode is the one from before the file was disarmed, 0755, while the stored file
  // has 0644 by now. Restore depends on this difference.
  EXPECT_EQ(e->original_attributes->uid, ::getuid());
  EXPECT_EQ(e->original_attributes->mode, 0755u);
  // The time is written as year, day of the year, hour, minute, second and nanoseconds. 19
  // December 2026 is day 334 + 19 = 353.
  EXPECT_NE(row_body(e->id).find("\"sha256\":\"ab12\",\"reason\":\"signature.match\","
                                 "\"quarantined_at\":[2026,353,14,3,7,120000000,0,0,0]"),
            std::string::npos);

  auto calls = platform_.calls();
  // The marker is set before the execute bits go, and its path is the stored one, so the move has
  // already happened by then.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "set_xattr");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{e->stored_path, "user.com.velko.quarantined", "signature.match"}));
  EXPECT_EQ(calls[1].op, "strip_exec_bits");
  struct stat st{};
  ::stat(e->stored_path.c_str(), &st);
  // 0755 without the three execute bits 0111 is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Store directories are private.
  ::stat((dir_ + "/quarantine/2026").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto got = store_->get(e->id);
  ASSERT_TRUE(got.ok());
  // The entry read back from the database must equal the one returned by quarantine in all
  // compared fields, so nothing may get lost on the way through the row.
  EXPECT_EQ(*got, *e);
}

TEST_F(QuarantineTest, RefusesWhatItMustNotMove) {
  write("quarantine/2026/x", "stored");
  // Shares the text prefix "quarantine" with the store but is a sibling directory; a plain string
  // prefix test would wrongly refuse it.
  write("quarantine2/x", "sibling");
  write("file", "f");
  fs::create_directory(dir_ + "/dir");
  fs::create_symlink(dir_ + "/file", dir_ + "/link");
  // Opening a FIFO for reading normally blocks until a writer comes, so the type check must not
  // wait on such an open or this test would hang.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string expected;
  };
  // The second row reaches the stored file through "." and a doubled slash, so paths must be
  // normalised before they are compared. The link row points to a regular file and is still
  // refused, which means the link itself is judged and not its target.
  const Row rows[] = {
      {dir_ + "/quarantine/2026/x", "quarantine: path is already in the quarantine store"},
      {dir_ + "/./quarantine//2026/x", "quarantine: path is already in the quarantine store"},
      {dir_ + "/link", "quarantine: not a regular file"},
      {dir_ + "/dir", "quarantine: not a regular file"},
      {dir_ + "/fifo", "quarantine: not a regular file"},
      {dir_ + "/missing", "io: No such file or directory (os error 2)"},
      {"relative/file", "io: No such file or directory (os error 2)"},
      {dir_ + "/quarantine2/x", "ok"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto e = store_->quarantine(r.path, std::nullopt, "yara.rule", at());
    EXPECT_EQ(e.ok() ? "ok" : e.error().text(), r.expected);
  }
  // The target of the refused link and the file already in the store are both still in place.
  EXPECT_TRUE(fs::exists(dir_ + "/file"));
  EXPECT_TRUE(fs::exists(dir_ + "/quarantine/2026/x"));
}

TEST_F(QuarantineTest, SymbolicLinkDirectoriesByOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a symbolic link to another user";
  write("real/a", "a");
  write("real/b", "b");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/rootlink");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/userlink");
  // lchown changes the owner of the link itself; chown would follow it and change the directory
  // "real" instead. Both links lead to the same directory, so the owner is the one thing that
  // separates refusal from success.
  ASSERT_EQ(::lchown((dir_ + "/userlink").c_str(), 1000, 1000), 0);

  auto e = store_->quarantine(dir_ + "/userlink/a", std::nullopt, "r", at());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "quarantine: move: userlink is a symbolic link not owned by root");
  EXPECT_TRUE(fs::exists(dir_ + "/real/a"));

  auto ok = store_->quarantine(dir_ + "/rootlink/b", std::nullopt, "r", at());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_FALSE(fs::exists(dir_ + "/real/b"));
}

TEST_F(QuarantineTest, StoredFileReachedThroughARootLinkStaysInItsEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a symbolic link owned by root";
  auto first = store_->quarantine(write("dl/x", "payload"), std::nullopt, "r", at());
  ASSERT_TRUE(first.ok()) << first.error().text();
  // A root-owned alias of a directory above the store, as "/private/var" is
  // to "/var", names the stored file by another path.
  fs::create_directory_symlink(dir_, dir_ + "-alias");
  const std::string prefix = dir_ + "/";
  // With dir_ as "/tmp/q", the stored "/tmp/q/quarantine/F" becomes "/tmp/q-alias/quarantine/F".
  // Compared as text this is outside the store, so the refusal needs the path to be resolved.
  const std::string alias = dir_ + "-alias/" + first->stored_path.substr(prefix.size());
  auto again = store_->quarantine(alias, std::nullopt, "r", at());
  // The alias lies beside dir_, where TearDown does not reach, and a failing ASSERT would leave
  // the test early. It is therefore removed before the first check.
  fs::remove(dir_ + "-alias");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "quarantine: path is already in the quarantine store");
  EXPECT_EQ(read(first->stored_path), "payload");
  auto listed = store_->list(10);
  ASSERT_TRUE(listed.ok());
  // The refused second attempt must not leave a row of its own.
  EXPECT_EQ(listed->size(), 1u);
}

// Mode and extended attributes belong to the inode, which the other name "h2" shares. Disarming
// the stored file would change that name too, so no platform call is made at all.
TEST_F(QuarantineTest, HardLinkedFileKeepsItsMode) {
  std::string src = write("h", "linked", 0755);
  ASSERT_EQ(::link(src.c_str(), (dir_ + "/h2").c_str()), 0);
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_TRUE(platform_.calls().empty());
  struct stat st{};
  ::stat(e->stored_path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A link count of 2 shows that the inode itself was moved; a copy would have a count of 1.
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(QuarantineTest, NonUtf8NameIsStoredAsFileAndRestoredByBytes) {
  // The byte 0xff cannot occur in valid UTF-8. Such a name is stored as "file", and the JSON
  // output shows U+FFFD in its place.
  std::string src = write("bad\xff.bin", "bytes");
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(fs::path(e->stored_path).filename(), "file");
  EXPECT_NE(entry_to_json(*e).find("bad\xEF\xBF\xBD.bin"), std::string::npos);

  auto listed = store_->list(10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The listed path has the original bytes and not the replacement character; restore needs them
  // to put the file back under its real name.
  EXPECT_EQ((*listed)[0].original_path, src);

  auto r = store_->restore(e->id, at());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read(src), "bytes");
}

TEST_F(QuarantineTest, FailedRecordMovesTheFileBack) {
  std::string src = write("x", "payload", 0755);
  // Without the table the row cannot be written, and the file has to return to its old place. The
  // mode is still 0755 and no platform call was made, so disarming comes after recording.
  exec("DROP TABLE quarantine");
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), Error::Kind::Db);
  EXPECT_EQ(read(src), "payload");
  struct stat st{};
  ::stat(src.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // not yet disarmed
  EXPECT_TRUE(platform_.calls().empty());
  // Empty directories may remain in the store, so just regular files are counted. The iterator
  // throws when its directory does not exist, so the store directory must be there at this point.
  size_t stored_files = 0;
  for (auto& f : fs::recursive_directory_iterator(dir_ + "/quarantine"))
    if (f.is_regular_file()) ++stored_files;
  EXPECT_EQ(stored_files, 0u);
}

TEST_F(QuarantineTest, ListsNewestFirstAndSkipsUnreadableRows) {
  std::vector<util::Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    // Each entry is one second later than the one before, which gives the listing a definite
    // order.
    auto e = store_->quarantine(write("f" + std::to_string(i), "x"), std::nullopt, "r", at().plus_seconds(i));
    ASSERT_TRUE(e.ok());
    ids.push_back(e->id);
  }
  // The 2030 date puts this row ahead of the three good ones, and its id and body both fail to
  // parse. It must be skipped without failing the whole listing.
  exec("INSERT INTO quarantine (id, quarantined_at, status, sha256, body) "
       "VALUES ('bad', '2030-01-01 00:00:00.0+00:00', 'quarantined', NULL, '{not json')");
  auto all = store_->list(10);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, ids[2]);
  EXPECT_EQ((*all)[2].id, ids[0]);
  // A limit of zero means no entries, not an unlimited list.
  auto none = store_->list(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto two = store_->list(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 1u);  // the unreadable newest row takes one of the two
}

TEST_F(QuarantineTest, RestoreAllowListsTheStoredDigest) {
  std::string src = write("r.bin", "abc");
  // No digest is given here, so the one that ends up allow-listed must come from the content of
  // the stored file.
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_TRUE(e.ok());
  auto r = store_->restore(e->id, at());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read(src), "abc");
  EXPECT_FALSE(fs::exists(e->stored_path));
  EXPECT_EQ((*store_->get(e->id))->status, EntryStatus::Restored);

  // SHA-256 of "abc".
  auto digest = sha256_file_guarded(src);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest.value()[0], 0xba);
  // This cache is created apart from the store and shares just the state with it, so finding the
  // digest shows that the restore wrote it to the database.
  detect::HashCache cache(*state_, 7);
  auto cached = cache.get(digest.value(), at());
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(cached->has_value());
  EXPECT_TRUE((*cached)->is_allowed());

  auto again = store_->restore(e->id, at());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "quarantine: entry is not quarantined");
}

TEST_F(QuarantineTest, RestoreWhoseAllowListFailsKeepsTheEntryQuarantined) {
  const std::string src = write("r", "abc");
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_TRUE(e.ok());
  // Allow-listing comes before the file is given back. In the other order, a failure here would
  // leave the file at its old path without the entry that lets it stay there.
  exec("DROP TABLE hash_cache");
  auto r = store_->restore(e->id, at());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Db);
  EXPECT_EQ((*store_->get(e->id))->status, EntryStatus::Quarantined);
  // The file stays in the store, so the restore can be asked for again.
  EXPECT_TRUE(fs::exists(e->stored_path));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(platform_.calls_of("restore_file").empty());
}

TEST_F(QuarantineTest, RestoreGivesBackModeAndUserAttributes) {
  const std::string src = write("tool", "#!/bin/sh\n", 0750);
  if (::setxattr(src.c_str(), "user.origin", "mail", 4, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  auto e = store_->quarantine(src, std::nullopt, "r", at());
  ASSERT_TRUE(e.ok()) << e.error().text();
  // The recording platform only records the marker; put it there as the
  // daemon's platform does.
  ASSERT_EQ(::setxattr(e->stored_path.c_str(), "user.com.velko.quarantined", "r", 1, 0), 0);
  struct stat st{};
  ASSERT_EQ(::stat(e->stored_path.c_str(), &st), 0);
  // 0750 without the execute bits is 0640. The stored file no longer shows its first mode, so
  // restore has to take it from the recorded attributes.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // disarmed in the store

  ASSERT_TRUE(store_->restore(e->id, at()).ok());
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  char buf[16] = {};
  EXPECT_EQ(::getxattr(src.c_str(), "user.origin", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "mail");
  EXPECT_LT(::getxattr(src.c_str(), "user.com.velko.quarantined", buf, sizeof buf), 0);
  // ENODATA says that the attribute is absent, which tells this case apart from other reasons for
  // getxattr to fail.
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(QuarantineTest, RestoreFailureInThePlatformChangesNothing) {
  auto e = store_->quarantine(write("r", "abc"), std::nullopt, "r", at());
  ASSERT_TRUE(e.ok());
  // The injected failure must leave the status Quarantined and the file in the store, so the
  // status may change only after the platform has succeeded.
  platform_.fail("restore_file");
  auto r = store_->restore(e->id, at());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "platform: restore_file failed");
  EXPECT_EQ((*store_->get(e->id))->status, EntryStatus::Quarantined);
  EXPECT_TRUE(fs::exists(e->stored_path));
}

TEST_F(QuarantineTest, DeleteAndItsRefusals) {
  auto a = store_->quarantine(write("a", "a"), std::nullopt, "r", at());
  auto b = store_->quarantine(write("b", "b"), std::nullopt, "r", at());
  ASSERT_TRUE(a.ok() && b.ok());

  platform_.fail("delete_file");
  auto failed = store_->delete_entry(a->id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "platform: delete_file failed");
  EXPECT_EQ((*store_->get(a->id))->status, EntryStatus::Quarantined);
  // The failure stays set until it is cleared, and the next delete has to succeed.
  platform_.clear_failures();

  ASSERT_TRUE(store_->delete_entry(a->id).ok());
  EXPECT_FALSE(fs::exists(a->stored_path));
  EXPECT_EQ((*store_->get(a->id))->status, EntryStatus::Deleted);

  // A restored entry is marked deleted without touching any file.
  ASSERT_TRUE(store_->restore(b->id, at()).ok());
  // The deletes of the first entry were recorded as well; without this the check for no
  // delete_file call would count them.
  platform_.clear_calls();
  ASSERT_TRUE(store_->delete_entry(b->id).ok());
  EXPECT_TRUE(platform_.calls_of("delete_file").empty());
  EXPECT_TRUE(fs::exists(dir_ + "/b"));

  auto deleted_restore = store_->restore(a->id, at());
  EXPECT_EQ(deleted_restore.error().text(), "quarantine: entry is not quarantined");

  util::Uuid unknown = util::Uuid::new_v4();
  EXPECT_EQ(store_->restore(unknown, at()).error().text(), "quarantine: no such entry");
  EXPECT_EQ(store_->delete_entry(unknown).error().text(), "quarantine: no such entry");
  EXPECT_EQ(store_->set_status(unknown, EntryStatus::Deleted).error().text(), "quarantine: no such entry");
  // An unknown id is no error for get, which succeeds with an empty optional, while restore,
  // delete_entry and set_status report it as an error.
  auto got = store_->get(unknown);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST(QuarantinePaths, InsideIsComponentWise) {
  struct Row {
    const char* path;
    bool inside;
  };
  // The store directory counts as inside itself. Doubled slashes and "." do not matter,
  // "quarantine2" is a different component, and a relative path is never inside an absolute one.
  const Row rows[] = {{"/var/db/velko/quarantine/x", true},  {"/var/db/velko/quarantine", true},
                      {"/var/db/velko//quarantine/./x", true}, {"/var/db/velko/quarantine2/x", false},
                      {"/var/db/velko/x", false},              {"var/db/velko/quarantine/x", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(is_inside(r.path, "/var/db/velko/quarantine"), r.inside);
  }
}

TEST(QuarantinePaths, StoredPathLayout) {
  auto id = *util::Uuid::parse("6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f");
  // 02:00 on 1 March UTC is still 28 February in an offset of -05:00.
  auto t = util::DateTime::from_civil({2025, 3, 1, 2, 0, 0, 0})->with_offset(-5 * 3600);
  EXPECT_EQ(stored_path_for("/q", t, id, "/Users/ana/a.dmg"), "/q/2025/02/28/6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f/a.dmg");
  // The year is padded to four digits, 987 to "0987", so that directory names sort by date. The
  // trailing slash of the root is not doubled, and the name that is not UTF-8 becomes "file".
  auto early = util::DateTime::from_civil({987, 1, 2, 0, 0, 0, 0});
  EXPECT_EQ(stored_path_for("/q/", *early, id, "/x/\xff"), "/q/0987/01/02/6f1c2b1e-8d7a-4c3b-9e2f-0a1b2c3d4e5f/file");
}

}  // namespace
}  // namespace velko::core::respond
