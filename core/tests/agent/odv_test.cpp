/*
 * Exercises store_odv on a real temporary folder: the key is checked, the value is trimmed and
 * measured, and the text goes to a .txt file named after the key, or that file is removed when
 * nothing is left of the value. The boolean in the result is true when the value was cleared. The
 * fixture passes a db/odv path that does not exist yet, so the tests also show when the folder is
 * created.
 */
#include "agent/odv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velko::core::agent {
namespace {

namespace fs = std::filesystem;

class OdvTest : public ::testing::Test {
 protected:
  OdvTest() {
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and root_
    // can be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "velko-odv-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = (root_ / "db" / "odv").string();
  }
  ~OdvTest() override {
    // The error code overloads keep the destructor from throwing when a test never created the
    // folder.
    std::error_code ec;
    fs::permissions(root_ / "db" / "odv", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // A missing file gives nullopt and an empty file an empty string, so a removed value can be told
  // from a blank one.
  std::optional<std::string> read(const std::string& key) const {
    std::ifstream in(fs::path(dir_) / (key + ".txt"), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(OdvTest, BadKeysTouchNothing) {
  const std::vector<std::string> keys = {"", "banner-text", "Banner", std::string(65, 'a'), "a b", "ä", "../x"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto r = store_odv(key, "v", dir_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid policy: invalid ODV key: " + key);
  }
  // This must come before the accepted keys below, whose writes create the folder.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(store_odv(std::string(64, 'a'), "v", dir_).ok());
  EXPECT_TRUE(store_odv("a_1", "v", dir_).ok());
}

TEST_F(OdvTest, LengthCountsCharactersAfterTrimming) {
  struct Row {
    std::string name;
    std::string value;
    bool ok;
  };
  std::string two_byte;
  // Each é takes two bytes in UTF-8, so the value has 8000 bytes but 4000 characters and is within
  // the limit.
  for (int i = 0; i < 4000; ++i) two_byte += "é";
  const std::vector<Row> rows = {
      {"4000 characters", std::string(4000, 'x'), true},
      {"4000 characters inside spaces", "   " + std::string(4000, 'x') + "\n ", true},
      {"4001 characters", std::string(4001, 'x'), false},
      {"4000 two-byte characters", two_byte, true},
      {"4001 two-byte characters", two_byte + "é", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = store_odv("k", row.value, dir_);
    EXPECT_EQ(r.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(r.error().text(), "invalid policy: ODV value too long (max 4000 chars)");
    }
  }
  EXPECT_EQ(read("k"), two_byte);  // the last accepted value, and the refused one did not replace it
}

TEST_F(OdvTest, WritesTrimmedValueAndEmptyValueRemovesTheFile) {
  auto set = store_odv("banner_text", "  Authorised use only\n", dir_);
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_FALSE(set.value());
  EXPECT_EQ(read("banner_text"), "Authorised use only");

  auto cleared = store_odv("banner_text", " \t ", dir_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared.value());
  EXPECT_EQ(read("banner_text"), std::nullopt);
  // Clearing a key that has no file succeeds.
  auto again = store_odv("banner_text", "", dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value());
}

TEST_F(OdvTest, RemovalThatFailsIsReported) {
  ASSERT_TRUE(store_odv("k", "v", dir_).ok());
  // A folder in place of the file cannot be removed as a file.
  fs::remove(fs::path(dir_) / "k.txt");
  // The inner folder matters: an empty directory could still be removed by a plain remove call, a
  // filled one cannot.
  fs::create_directories(fs::path(dir_) / "k.txt" / "inner");
  auto r = store_odv("k", "", dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace velko::core::agent
