// Date-times with nanosecond precision and a UTC offset, and their three text
// forms: RFC 3339 (alert times), the stored text of the state database, and
// the nine-number array of quarantine entries.
//
// A DateTime is (Unix seconds, nanoseconds 0..999999999, offset seconds).
// `unix_seconds` is the instant in UTC; the offset only changes how the
// instant is written as civil time. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velko::core::util {

struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  uint32_t nanos = 0;
};

class DateTime {
 public:
  // Smallest and largest instants representable in every text form here:
  // -9999-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
  static constexpr int64_t kMinUnix = -377705116800;
  static constexpr int64_t kMaxUnix = 253402300799;

  DateTime() = default;
  // The caller guarantees nanos < 1e9 and |offset| < 86400.
  static DateTime from_unix(int64_t seconds, uint32_t nanos = 0, int32_t offset_seconds = 0) {
    DateTime d;
    d.secs_ = seconds;
    d.nanos_ = nanos;
    d.offset_ = offset_seconds;
    return d;
  }
  // Unix seconds, or nothing when outside [kMinUnix, kMaxUnix].
  static std::optional<DateTime> from_unix_checked(int64_t seconds, uint32_t nanos = 0);
  static DateTime now_utc();
  // From civil time at the given offset; nothing for an invalid date or time.
  static std::optional<DateTime> from_civil(const CivilTime& c, int32_t offset_seconds = 0);

  int64_t unix_seconds() const { return secs_; }
  uint32_t nanos() const { return nanos_; }
  int32_t offset_seconds() const { return offset_; }
  // Civil time in this value's own offset.
  CivilTime civil() const;
  // The same instant with offset zero.
  DateTime to_utc() const { return from_unix(secs_, nanos_, 0); }
  DateTime with_offset(int32_t offset_seconds) const { return from_unix(secs_, nanos_, offset_seconds); }
  DateTime plus_seconds(int64_t s) const { return from_unix(secs_ + s, nanos_, offset_); }
  // Whole-second truncation of the instant.
  DateTime truncated() const { return from_unix(secs_, 0, offset_); }
  std::chrono::system_clock::time_point to_time_point() const;

  // Instants compare by time only; the offset does not take part.
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.secs_ == b.secs_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.secs_ <=> b.secs_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  // Instant and offset equal.
  bool identical(const DateTime& o) const { return *this == o && offset_ == o.offset_; }

 private:
  int64_t secs_ = 0;
  uint32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339: "2025-03-04T05:06:07.25Z" or "...+02:00". Fails (Json error) for a
// year outside 0..9999 or an offset of 24 hours or more or with seconds.
Result<std::string> to_rfc3339(const DateTime& t);
// Any RFC 3339 date-time ("T"/"t"/" " separator, "Z"/"z" or ±hh:mm, up to 9
// fraction digits); the offset is kept. Nothing when the text is not one.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Stored text of the state database: "2025-03-04 05:06:07.25+00:00", always
// UTC, fraction without trailing zeros ("0" on a whole second). Byte order of
// these texts is time order for years 0..9999.
std::string to_stored_text(const DateTime& t);
std::optional<DateTime> parse_stored_text(std::string_view text);

// Nine-number form: year, day of year, hour, minute, second, nanosecond,
// offset hours, offset minutes, offset seconds (offset parts share its sign).
std::array<int64_t, 9> to_nine_numbers(const DateTime& t);
std::optional<DateTime> from_nine_numbers(const std::array<int64_t, 9>& n);

// Civil-date helpers (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);
bool is_leap_year(int64_t y);
unsigned days_in_month(int64_t y, unsigned m);

}  // namespace velko::core::util
