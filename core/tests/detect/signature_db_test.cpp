#include "detect/signature_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "csig/builder.h"
#include "detect_test_util.h"

namespace velko::core::detect {
namespace {

using testing::TempDir;

std::string eicar_db() {
  csig::Builder b;
  csig::Record r;
  r.sha256 = testing::kEicarSha256;
  r.family = "EICAR-Test-File";
  r.severity = 2;
  EXPECT_TRUE(b.add(r).ok());
  return b.build(7);
}

TEST(SignatureDbOpen, MapsValidatesAndAnswersLookups) {
  TempDir dir;
  auto db = SignatureDb::open(dir.write("signatures.csig", eicar_db()));
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(db->db_version(), 7u);
  auto m = db->lookup(*csig::decode_hex_digest(testing::kEicarSha256));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->family, "EICAR-Test-File");
  EXPECT_EQ(m->severity, 2);

  // A moved value keeps its mapping.
  SignatureDb moved = std::move(db.value());
  struct Row {
    const char* text;
    bool found;
  };
  std::string upper = testing::kEicarSha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Row& row : std::vector<Row>{{testing::kEicarSha256, true},
                                          {"", false},
                                          {"zz", false}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(moved.lookup_hex(row.text).has_value(), row.found);
  }
  EXPECT_TRUE(moved.lookup_hex("  " + upper + "\n").has_value());
  EXPECT_FALSE(moved.lookup_hex(upper.substr(1)).has_value());
  EXPECT_FALSE(moved.lookup_hex(upper + "00").has_value());
}

TEST(SignatureDbOpen, ReportsIoAndContentErrors) {
  TempDir dir;
  std::string unsorted = [] {
    csig::Builder b;
    csig::Digest d{};
    for (uint8_t i = 1; i <= 3; ++i) {
      d.fill(i);
      b.add_raw(d, "f", 3, 0);
    }
    std::string s = b.build(1);
    // Entry 2 := entry 1: equal digests pass the parse, the full check refuses.
    std::copy_n(s.begin() + 64 + 40, 32, s.begin() + 64 + 80);
    return s;
  }();
  struct Row {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ten bytes", dir.write("ten", "0123456789"), "content: database truncated: header"},
      {"empty file", dir.write("empty", ""), "content: database truncated: header"},
      {"equal entries", dir.write("dup", unsorted), "content: database entries are not sorted"},
      {"missing", dir.file("missing"), "io: No such file or directory"},
      {"folder", dir.path().string(), "io: not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = SignatureDb::open(row.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.expected);
  }
}

TEST(SignatureDbOpen, DatabaseCutShortAfterOpeningGivesAnErrorNotASignal) {
  TempDir dir;
  csig::Builder b;
  csig::Digest d{};
  for (uint32_t i = 0; i < 20000; ++i) {
    d.fill(0);
    for (int k = 0; k < 4; ++k) d[static_cast<size_t>(k)] = static_cast<uint8_t>(i >> (8 * (3 - k)));
    b.add_raw(d, "Fam", 3, 1);
  }
  const std::string path = dir.write("signatures.csig", b.build(3));
  auto db = SignatureDb::open(path);
  ASSERT_TRUE(db.ok()) << db.error().text();

  // Cut short in place, through the same inode: the pages a mapping would
  // still point into are gone, so every lookup over them would fault.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  d.fill(0);
  d[3] = 7;
  for (int round = 0; round < 2; ++round) {
    auto m = db->lookup(d);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->family, "Fam");
    d[3] = 0xFF;
    d[2] = 0x4D;  // 19967, among the last pages of the entry array
  }
  auto again = SignatureDb::open(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "content: database truncated: entries");
}

}  // namespace
}  // namespace velko::core::detect
