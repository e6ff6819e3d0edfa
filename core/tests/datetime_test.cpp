/*
 * Checks the time type and its three outside forms: RFC 3339 text, the stored text and a list of
 * nine numbers. The helper at builds a time from calendar fields and an offset, and the tests
 * write each form out and read it back. RFC 3339 text and the nine numbers keep the offset, while
 * stored text is converted to UTC. The readers are also given malformed or out-of-range input,
 * which must yield no value.
 */
#include "util/datetime.h"

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

// The fields are local time at the offset, which is in seconds: 7200 prints the same clock time
// with +02:00. The result is dereferenced unchecked, so callers must pass a real date and time.
DateTime at(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns = 0,
            int32_t off = 0) {
  return *DateTime::from_civil({y, mo, d, h, mi, s, ns}, off);
}

TEST(DateTime, Rfc3339Forms) {
  struct Row {
    DateTime t;
    std::string text;
  };
  // Trailing zeros of the fraction are dropped, and the dot goes too when nothing is left:
  // 500000000 ns prints as .5 and 1000 ns as .000001. An offset of -19800 seconds prints as
  // -05:30.
  const Row rows[] = {
      {at(2025, 3, 4, 5, 6, 7), "2025-03-04T05:06:07Z"},
      {at(2025, 3, 4, 5, 6, 7, 500000000), "2025-03-04T05:06:07.5Z"},
      {at(2025, 3, 4, 5, 6, 7, 123456789), "2025-03-04T05:06:07.123456789Z"},
      {at(2025, 3, 4, 5, 6, 7, 1000), "2025-03-04T05:06:07.000001Z"},
      {at(2025, 3, 4, 5, 6, 7, 0, 7200), "2025-03-04T05:06:07+02:00"},
      {at(2025, 3, 4, 5, 6, 7, 0, -(5 * 3600 + 30 * 60)), "2025-03-04T05:06:07-05:30"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto text = to_rfc3339(r.t);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, r.text);
    auto back = parse_rfc3339(r.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->identical(r.t));
  }
}

// The writer handles years 0 to 9999 and offsets in whole minutes. The reader wants an offset, a
// real calendar day, an hour below 24, one to nine fraction digits after a dot, and nothing after
// the offset.
TEST(DateTime, Rfc3339Refusals) {
  EXPECT_FALSE(to_rfc3339(at(10000, 1, 1, 0, 0, 0)).ok());
  EXPECT_FALSE(to_rfc3339(at(-1, 1, 1, 0, 0, 0)).ok());
  EXPECT_FALSE(to_rfc3339(DateTime::from_unix(0, 0, 30)).ok());  // seconds in the offset
  for (const char* bad : {"", "2025-03-04", "2025-03-04T05:06:07", "2025-02-30T00:00:00Z", "2025-03-04T24:00:00Z",
                          "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07.1234567890Z", "2025-03-04T05:06:07Zjunk",
                          "2025-03-04T05:06:07+2:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rfc3339(bad).has_value());
  }
  EXPECT_TRUE(parse_rfc3339("2025-03-04t05:06:07z").has_value());
}

// Text comparison matches time order because every value is in UTC and '+' sorts below the digits:
// .0+ comes before .05+, which comes before .5+.
TEST(DateTime, StoredTextOrdersAsTime) {
  auto a = at(2025, 3, 4, 5, 6, 7);
  auto b = at(2025, 3, 4, 5, 6, 7, 50000000);
  auto c = at(2025, 3, 4, 5, 6, 7, 500000000);
  EXPECT_EQ(to_stored_text(a), "2025-03-04 05:06:07.0+00:00");
  EXPECT_EQ(to_stored_text(b), "2025-03-04 05:06:07.05+00:00");
  EXPECT_EQ(to_stored_text(c), "2025-03-04 05:06:07.5+00:00");
  EXPECT_LT(to_stored_text(a), to_stored_text(b));
  EXPECT_LT(to_stored_text(b), to_stored_text(c));
  // Another offset is converted to UTC.
  EXPECT_EQ(to_stored_text(at(2025, 3, 4, 7, 6, 7, 250000000, 7200)), "2025-03-04 05:06:07.25+00:00");
  for (auto t : {a, b, c}) {
    auto back = parse_stored_text(to_stored_text(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, t);
  }
  // The stored reader takes neither the T separator nor Z, though both are valid in RFC 3339.
  EXPECT_FALSE(parse_stored_text("2025-03-04T05:06:07.0+00:00").has_value());
  EXPECT_FALSE(parse_stored_text("2025-03-04 05:06:07.0Z").has_value());
}

TEST(DateTime, NineNumbers) {
  auto t = at(2026, 12, 19, 14, 3, 7, 120000000);
  // Year, day of the year counted from 1, hour, minute, second, nanoseconds, then the offset as
  // hours, minutes and seconds. In 2026, 334 days precede December, so the 19th is day 353.
  std::array<int64_t, 9> expect{2026, 353, 14, 3, 7, 120000000, 0, 0, 0};
  EXPECT_EQ(to_nine_numbers(t), expect);
  EXPECT_EQ((to_nine_numbers(at(2025, 1, 1, 0, 0, 0))), (std::array<int64_t, 9>{2025, 1, 0, 0, 0, 0, 0, 0, 0}));
  auto neg = at(2024, 12, 31, 23, 0, 0, 0, -(3 * 3600 + 30 * 60));
  auto n = to_nine_numbers(neg);
  // The offset of -12600 seconds splits into -3 and -30. Each part carries the sign, and the
  // reader relies on that.
  EXPECT_EQ(n, (std::array<int64_t, 9>{2024, 366, 23, 0, 0, 0, -3, -30, 0}));
  auto back = from_nine_numbers(n);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->identical(neg));
  EXPECT_FALSE(from_nine_numbers({2025, 366, 0, 0, 0, 0, 0, 0, 0}).has_value());  // 2025 has 365 days
  EXPECT_FALSE(from_nine_numbers({2025, 1, 24, 0, 0, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(from_nine_numbers({2025, 1, 0, 0, 0, 0, 1, -30, 0}).has_value());  // mixed signs
}

// The upper limit is the last second of year 9999. The lower constant is the start of year -9999,
// so the range includes years that to_rfc3339 refuses, such as -1.
TEST(DateTime, CheckedUnixRange) {
  EXPECT_TRUE(DateTime::from_unix_checked(DateTime::kMaxUnix).has_value());
  EXPECT_FALSE(DateTime::from_unix_checked(DateTime::kMaxUnix + 1).has_value());
  EXPECT_EQ(to_rfc3339(*DateTime::from_unix_checked(DateTime::kMaxUnix)).value(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(at(-9999, 1, 1, 0, 0, 0).unix_seconds(), DateTime::kMinUnix);
}

}  // namespace
}  // namespace velko::core::util
