/*
 * Tests the writing side of the library: bloom sizing, header bytes, the checks on input records
 * and the counters and filters of `Builder`. Where stored content matters, the built bytes are
 * read back through `Database::parse`, so writer and reader are held to the same layout. Records
 * from the `record` helper share one digest by default, which makes a second one added to the same
 * builder a duplicate.
 */
#include "csig/builder.h"

#include <gtest/gtest.h>

#include "csig/database.h"

namespace velko::csig {
namespace {

// Only the last byte is non-zero, so a decoding test can look at index 31 alone.
constexpr std::string_view kHexA = "00000000000000000000000000000000000000000000000000000000000000aa";

Record record(std::string family, std::optional<std::string> sha = std::string(kHexA)) {
  Record r;
  r.sha256 = std::move(sha);
  r.family = std::move(family);
  return r;
}

TEST(BloomBitsFor, SizesTenBitsPerEntryWithFloor) {
  struct Row {
    uint64_t n;
    uint64_t bits;
  };
  // Ten bits per entry are rounded up to a power of two: 409 needs 4090 and stays at the floor of
  // 4096, 410 needs 4100 and moves to 8192, 1000 needs 10000 and gets 16384. For the last two rows
  // n × 10 no longer fits in 64 bits, and the answer must be the largest power of two that does.
  for (const Row& row : std::vector<Row>{{0, 4096},
                                          {409, 4096},
                                          {410, 8192},
                                          {1000, 16384},
                                          {UINT64_MAX / 10 + 1, uint64_t{1} << 63},
                                          {UINT64_MAX, uint64_t{1} << 63}}) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(bloom_bits_for(row.n), row.bits);
  }
}

TEST(HeaderToBytes, WritesConstantsAndFieldsLittleEndian) {
  // Values with more than one significant byte show the byte order: 0x0102 puts 0x02 at offset 24
  // and 0x01 at 25, and 4096 (0x1000) puts 0x10 at offset 49, the second byte of its field.
  Header h{.count = 1, .db_version = 0x0102, .entries_off = 64, .bloom_off = 104, .bloom_bits = 4096, .bloom_k = 7,
           .family_count = 2};
  const auto b = h.to_bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "CSG2");
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(b[8], 32);
  EXPECT_EQ(b[12], 40);
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(b[24], 0x02);
  EXPECT_EQ(b[25], 0x01);
  EXPECT_EQ(b[40], 104);
  EXPECT_EQ(b[49], 0x10);
  EXPECT_EQ(b[56], 7);
  EXPECT_EQ(b[60], 2);
}

TEST(RecordChecks, ReportTheirErrorTexts) {
  struct Row {
    const char* name;
    Record rec;
    std::string expected;  // error text, or "ok"
  };
  Record bad_date = record("f");
  // The year is a leap year, so February ends on the 29th and the 30th is still refused.
  bad_date.first_seen = "2024-02-30";
  Record good_date = record("f");
  good_date.first_seen = " 2024-02-29 ";
  Record quoted_hash = record("f", std::string("a\"b\\c\n"));
  const std::vector<Row> rows = {
      {"missing sha256", record("f", std::nullopt), "missing sha256"},
      {"bad hash zz", record("f", std::string("zz")), "bad hash \"zz\""},
      {"hash escapes", quoted_hash, "bad hash \"a\\\"b\\\\c\\n\""},
      // C1 controls are escaped like C0 ones; U+00A0 is no control.
      {"hash with C1 controls", record("f", std::string("a\xc2\x85" "b\xc2\x9f\xc2\xa0")),
       "bad hash \"a\\u{85}b\\u{9f}\xc2\xa0\""},
      {"63 hex digits", record("f", std::string(kHexA.substr(1))), "bad hash \"" + std::string(kHexA.substr(1)) + "\""},
      {"family blank", record("   "), "family empty or longer than 64 chars"},
      {"family of 65", record(std::string(65, 'x')), "family empty or longer than 64 chars"},
      {"bad first_seen", bad_date, "bad first_seen \"2024-02-30\""},
      {"leap day and padded hash", good_date, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh builder for each row lets the counters be compared with 0 and 1.
    Builder b;
    auto r = b.add(row.rec);
    EXPECT_EQ(r.ok() ? "ok" : r.error().text(), row.expected);
    EXPECT_EQ(b.seen, 1u);
    // A refused record still counts as seen, and as invalid too.
    EXPECT_EQ(b.invalid, r.ok() ? 0u : 1u);
  }
  // Covers upper-case digits and white space on both sides of the digest at once.
  auto upper = record("f", "  " + std::string("00000000000000000000000000000000000000000000000000000000000000AA") + "\t");
  ASSERT_TRUE(upper.hash_bytes().ok());
  EXPECT_EQ(upper.hash_bytes().value()[31], 0xAA);
}

TEST(RecordChecks, ValidateAndAddAgreeOnAFamilyThatIsNotUtf8) {
  // Three ways to break UTF-8: 0xFF can't start a sequence, 0xC3 lacks its continuation byte, and
  // ED A0 80 encodes a surrogate. The blanks around the second are trimmed first, so the refusal
  // comes from the lead byte left at the end.
  for (const std::string& family : {std::string("\xff\xfe"), std::string(" bad\xc3 "), std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(family);
    const Record rec = record(family);
    Builder b;
    auto added = b.add(rec);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), RecordError::family());
    EXPECT_EQ(rec.validate(), RecordError::family());
  }
  // Two-byte characters are accepted, and the surrounding blanks do no harm.
  EXPECT_EQ(record(" caf\xc3\xa9 ").validate(), std::nullopt);
}

TEST(ParseDate, AcceptsOnlyRealDates) {
  struct Row {
    const char* text;
    std::optional<Date> expected;
  };
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one. The
  // slash fails at the separator test, and the trailing x fails because the whole text must be
  // consumed.
  for (const Row& row : std::vector<Row>{{"2024-05-31", Date{2024, 5, 31}},
                                          {"2024-5-1", Date{2024, 5, 1}},
                                          {"1900-02-29", std::nullopt},
                                          {"2000-02-29", Date{2000, 2, 29}},
                                          {"2024-13-01", std::nullopt},
                                          {"2024-00-10", std::nullopt},
                                          {"2024/05/31", std::nullopt},
                                          {"2024-05-31x", std::nullopt},
                                          {"", std::nullopt}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_date(row.text), row.expected);
  }
}

TEST(BuilderAdd, ReplacesDuplicatesTrimsFamiliesAndFilters) {
  Builder b;
  Record first = record("  x  ");
  first.severity = 1;
  Record second = record("y");
  second.severity = 4;
  second.platforms = {Platform::Windows};
  ASSERT_TRUE(b.add(first).value());
  // The shared digest makes this a replacement. `add` still answers true, but counts it under
  // `replaced` and not `added`.
  ASSERT_TRUE(b.add(second).value());
  EXPECT_EQ(b.added, 1u);
  EXPECT_EQ(b.replaced, 1u);
  // "x" keeps its place in the list although its only entry now names "y", so indexes already
  // given out stay valid.
  EXPECT_EQ(b.family_list(), (std::vector<std::string>{"x", "y"}));
  const auto& e = b.entries().begin()->second;
  // The 1 is the index of "y"; the severity and the Windows bit are both 4.
  EXPECT_EQ(e, (Builder::Entry{1, 4, 4}));

  const std::string bytes = b.build(1);  // the view borrows it
  auto db = Database::parse(as_bytes(bytes));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->lookup(b.entries().begin()->first)->family, "y");

  Builder f;
  f.wanted_platforms = {Platform::Macos};
  f.earliest_first_seen = Date{2024, 1, 1};
  Record mac = record("m");
  mac.platforms = {Platform::Linux, Platform::Macos};
  Record linux_only = record("l");
  linux_only.platforms = {Platform::Linux};
  Record none = record("n");
  Record old_mac = mac;
  old_mac.first_seen = "2023-12-31";
  Record new_mac = mac;
  new_mac.first_seen = "2024-01-01";
  // One wanted platform among several is enough, and a record without a first_seen passes the date
  // filter.
  EXPECT_TRUE(f.add(mac).value());
  EXPECT_FALSE(f.add(linux_only).value());
  EXPECT_FALSE(f.add(none).value());
  // The same record is refused before this switch and admitted after it.
  f.admit_without_platforms = true;
  EXPECT_TRUE(f.add(none).value());
  EXPECT_FALSE(f.add(old_mac).value());
  // The earliest date is inclusive: 2024-01-01 passes and the day before does not.
  EXPECT_TRUE(f.add(new_mac).value());
  // The three are linux_only, the first try of none, and old_mac. A filtered record is a false
  // value, not an error.
  EXPECT_EQ(f.filtered, 3u);
  EXPECT_EQ(f.seen, 6u);
}

TEST(BuilderAddRaw, StoresValidEntriesAndCountsTheRest) {
  Builder b;
  const Digest d{};
  b.add_raw(d, "fam", 9, 0xFF);
  b.add_raw(Bytes(d.data(), 31), "fam", 1, 0);
  b.add_raw(d, "", 1, 0);
  b.add_raw(d, "\xFF", 1, 0);  // not UTF-8: the reader would refuse the file
  EXPECT_EQ(b.seen, 4u);
  EXPECT_EQ(b.added, 1u);
  EXPECT_EQ(b.invalid, 3u);
  EXPECT_EQ(b.family_index("fam"), 0u);
  // An unknown name is given the next free index. Getting 1 here also shows that the refused names
  // above took none.
  EXPECT_EQ(b.family_index("other"), 1u);
  const std::string bytes = b.build(1);  // the view borrows it
  auto db = Database::parse(as_bytes(bytes));
  ASSERT_TRUE(db.ok());
  auto m = db->lookup(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->severity, 3);  // 9 reads as high
  EXPECT_EQ(m->platforms.size(), 7u);  // bit 128 ignored
}

}  // namespace
}  // namespace velko::csig
