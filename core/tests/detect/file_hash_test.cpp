/*
 * Runs sha256_file and read_regular over real files in a temporary folder. Regular files up to an
 * inclusive byte bound succeed, while larger files, links, folders, pipes and missing paths come
 * back as errors told apart by kind. The outcome helper flattens a result to one string, so
 * successes and failures fit in one table.
 */
#include "detect/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "detect/signature_db.h"
#include "detect_test_util.h"

namespace velko::core::detect {
namespace {

using testing::TempDir;

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A success renders as the hex digest, a space and the byte count, so one comparison checks both
// values. An Io failure also carries the system's message.
std::string outcome(const HashOr<FileDigest>& r) {
  if (r.ok()) return to_hex(r.value().sha256) + " " + std::to_string(r.value().bytes);
  switch (r.error().kind()) {
    case HashError::Kind::NotRegular: return "NotRegular";
    case HashError::Kind::TooLarge: return "TooLarge";
    case HashError::Kind::Io: return "Io: " + r.error().io_error().message();
  }
  return {};
}

TEST(Sha256File, HashesRegularFilesWithinTheBoundAndRefusesTheRest) {
  TempDir dir;
  const std::string ten = dir.write("ten", "0123456789");
  const std::string eleven = dir.write("eleven", "0123456789A");
  const std::string empty = dir.write("empty", "");
  const std::string eicar = dir.write("eicar", testing::eicar_text());
  std::filesystem::create_symlink(ten, dir.file("link"));
  std::filesystem::create_directory(dir.file("sub"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // opening must not block
  // The size is 3 * 1048576 + 5 = 3145733 bytes. The five extra bytes keep the data from ending
  // exactly on a full mebibyte, so a short last read is covered too.
  const std::string big = dir.write("big", std::string(3 * 1048576 + 5, 'z'));

  struct Row {
    const char* name;
    std::string path;
    uint64_t max;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"10 bytes, bound 10", ten, 10, to_hex(sha256_bytes("0123456789")) + " 10"},
      {"11 bytes, bound 10", eleven, 10, "TooLarge"},
      {"empty", empty, 10, std::string(kEmptySha256) + " 0"},
      {"eicar", eicar, UINT64_MAX, std::string(testing::kEicarSha256) + " 68"},
      {"several buffers", big, UINT64_MAX, to_hex(sha256_bytes(std::string(3 * 1048576 + 5, 'z'))) + " 3145733"},
      {"several buffers, bound crossed late", big, 3 * 1048576, "TooLarge"},
      {"symlink to a regular file", dir.file("link"), 100, "NotRegular"},
      {"directory", dir.file("sub"), 100, "NotRegular"},
      {"fifo", dir.file("fifo"), 100, "NotRegular"},
      {"missing", dir.file("missing"), 100, "Io: No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(sha256_file(row.path, row.max)), row.expected);
  }
}

TEST(ReadRegular, ReadsWholeFilesWithinTheBound) {
  TempDir dir;
  const std::string ten = dir.write("ten", "0123456789");
  auto r = read_regular(ten, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "0123456789");
  // The bound is inclusive: the same ten bytes pass at 10 and are refused at 9.
  EXPECT_EQ(read_regular(ten, 9).error().kind(), HashError::Kind::TooLarge);
  std::filesystem::create_symlink(ten, dir.file("link"));
  // The target is a regular file of ten bytes, well under 100, so the refusal is due to the link
  // itself.
  EXPECT_EQ(read_regular(dir.file("link"), 100).error().kind(), HashError::Kind::NotRegular);
}

}  // namespace
}  // namespace velko::core::detect
