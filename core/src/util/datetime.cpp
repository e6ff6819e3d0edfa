/*
 * Converts between instants, civil dates and the text and number forms of a date-time. The
 * conversions meet in two day-count functions, days_from_civil and civil_from_days, with floor_div
 * keeping times before 1970 correct. Reading goes from parse_civil, which checks the shape of the
 * text, to DateTime::from_civil, which checks the ranges and subtracts the offset. Writing goes
 * through DateTime::civil, which adds the offset back before splitting the time into fields.
 */
#include "util/datetime.h"

#include <charconv>

#include <fmt/format.h>

namespace velko::core::util {

namespace {

constexpr int64_t kDay = 86400;

// Division rounded down, where C++ rounds towards zero. floor_div(-1, 86400) is -1, which leaves a
// remainder of 86399: one second before 1970 is 23:59:59 of day -1. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n decimal digits at pos. It checks the bounds itself, and out is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  return true;
}

// Writes ".fffffffff" without trailing zeros; nothing when nanos is zero and
// `always` is false, ".0" when zero and `always` is true.
void append_fraction(std::string& out, uint32_t nanos, bool always) {
  if (nanos == 0) {
    if (always) out += ".0";
    return;
  }
  // Filled from the last digit to keep leading zeros: 250000000 becomes "250000000" and is cut to
  // ".25", while 5000 becomes ".000005".
  char buf[10];
  uint32_t v = nanos;
  for (int i = 8; i >= 0; --i) {
    buf[i] = char('0' + v % 10);
    v /= 10;
  }
  int len = 9;
  while (len > 1 && buf[len - 1] == '0') --len;
  out += '.';
  out.append(buf, size_t(len));
}

// Parses "YYYY-MM-DD?HH:MM:SS[.f{1,9}]" starting at 0; returns the civil time
// and the position after it.
std::optional<std::pair<CivilTime, size_t>> parse_civil(std::string_view s, bool allow_t) {
  unsigned y, mo, d, h, mi, se;
  // The length test comes before the first direct index, and 19 is the length of "YYYY-MM-DD
  // HH:MM:SS", so the indexing below stays in bounds. Ranges such as month 13 are left to
  // from_civil.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (allow_t ? !(sep == 'T' || sep == 't' || sep == ' ') : sep != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  CivilTime c{y, mo, d, h, mi, se, 0};
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    uint32_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not rounded. Nine digits give at most 999999999, which fits 32
      // bits.
      if (pos - start >= 9) return std::nullopt;
      frac = frac * 10 + uint32_t(s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Scales the digits read to nanoseconds: ".25" gives 25, multiplied by ten seven times to
    // 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    c.nanos = frac;
  }
  return std::make_pair(c, pos);
}

}  // namespace

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days for an invalid month, so that no day can be valid in it.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && is_leap_year(y)) ? 29 : kDays[m - 1];
}

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is day 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365; otherwise the last days of a long cycle
  // would land in the next year. Day 0 has doe 135080, which gives yoe 369, doy 306 and mp 10,
  // hence 1 January 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

std::optional<DateTime> DateTime::from_unix_checked(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinUnix || seconds > kMaxUnix || nanos >= 1000000000u) return std::nullopt;
  return from_unix(seconds, nanos, 0);
}

DateTime DateTime::now_utc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Rounding down keeps the nanosecond part within 0..999999999 even for a clock set before 1970.
  int64_t s = floor_div(ns, 1000000000);
  return from_unix(s, uint32_t(ns - s * 1000000000), 0);
}

std::optional<DateTime> DateTime::from_civil(const CivilTime& c, int32_t offset_seconds) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos >= 1000000000u ||
      offset_seconds <= -kDay || offset_seconds >= kDay)
    return std::nullopt;
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 (7200) is
  // stored as 10:00.
  int64_t local = days_from_civil(c.year, c.month, c.day) * kDay + c.hour * 3600 + c.minute * 60 + c.second;
  return from_unix(local - offset_seconds, c.nanos, offset_seconds);
}

CivilTime DateTime::civil() const {
  int64_t local = secs_ + offset_;
  int64_t days = floor_div(local, kDay);
  int64_t rem = local - days * kDay;
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = unsigned(rem / 3600);
  c.minute = unsigned(rem % 3600 / 60);
  c.second = unsigned(rem % 60);
  c.nanos = nanos_;
  return c;
}

std::chrono::system_clock::time_point DateTime::to_time_point() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs_) + std::chrono::nanoseconds(nanos_)));
}

Result<std::string> to_rfc3339(const DateTime& t) {
  int32_t off = t.offset_seconds();
  if (off % 60 != 0 || off <= -kDay || off >= kDay)
    return Error::json("date-time offset cannot be written in RFC 3339");
  CivilTime c = t.civil();
  // The year is checked in the value's own offset, which can move it: 9999-12-31T23:30Z written at
  // +01:00 falls in year 10000 and is refused.
  if (c.year < 0 || c.year > 9999) return Error::json("date-time year out of range for RFC 3339");
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  append_fraction(out, c.nanos, false);
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the parts, so -5400 becomes "-01:30".
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  auto civil = parse_civil(s, true);
  if (!civil) return std::nullopt;
  auto [c, pos] = *civil;
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool neg = s[pos] == '-';
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = int32_t(oh * 3600 + om * 60) * (neg ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  // RFC 3339 allows a leap second; it is read as the last second of the minute.
  if (c.second == 60) c.second = 59;
  return DateTime::from_civil(c, offset);
}

std::string to_stored_text(const DateTime& t) {
  CivilTime c = t.to_utc().civil();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  append_fraction(out, c.nanos, true);
  out += "+00:00";
  return out;
}

std::optional<DateTime> parse_stored_text(std::string_view s) {
  auto civil = parse_civil(s, false);
  if (!civil) return std::nullopt;
  auto [c, pos] = *civil;
  // UTC is the one offset accepted here. A second of 60 is not adjusted as in parse_rfc3339, so
  // from_civil refuses it.
  if (s.substr(pos) != "+00:00") return std::nullopt;
  return DateTime::from_civil(c, 0);
}

std::array<int64_t, 9> to_nine_numbers(const DateTime& t) {
  CivilTime c = t.civil();
  // Counted from 1, so 1 March 2025 is day 60.
  int64_t doy = days_from_civil(c.year, c.month, c.day) - days_from_civil(c.year, 1, 1) + 1;
  int32_t off = t.offset_seconds();
  // Division towards zero gives all offset parts the same sign, as from_nine_numbers requires:
  // -5400 becomes -1, -30, 0.
  return {c.year, doy, c.hour, c.minute, c.second, c.nanos, off / 3600, off % 3600 / 60, off % 60};
}

std::optional<DateTime> from_nine_numbers(const std::array<int64_t, 9>& n) {
  int64_t year = n[0];
  if (year < -9999 || year > 9999) return std::nullopt;
  int64_t days_in_year = is_leap_year(year) ? 366 : 365;
  if (n[1] < 1 || n[1] > days_in_year) return std::nullopt;
  if (n[2] < 0 || n[2] > 23 || n[3] < 0 || n[3] > 59 || n[4] < 0 || n[4] > 59 || n[5] < 0 || n[5] > 999999999)
    return std::nullopt;
  // Offset parts: each within its range and all of one sign.
  int64_t oh = n[6], om = n[7], os = n[8];
  if (oh < -23 || oh > 23 || om < -59 || om > 59 || os < -59 || os > 59) return std::nullopt;
  bool any_neg = oh < 0 || om < 0 || os < 0, any_pos = oh > 0 || om > 0 || os > 0;
  if (any_neg && any_pos) return std::nullopt;
  int64_t offset = oh * 3600 + om * 60 + os;
  int64_t days = days_from_civil(year, 1, 1) + n[1] - 1;
  int64_t local = days * kDay + n[2] * 3600 + n[3] * 60 + n[4];
  // from_unix checks nothing itself. The tests above bound the nanoseconds and keep the offset
  // within 86399 seconds either way (23:59:59).
  return DateTime::from_unix(local - offset, uint32_t(n[5]), int32_t(offset));
}

}  // namespace velko::core::util
