/*
 * Checks one builder input row: the digest text, the family name and the optional first-seen date.
 * The text is trimmed of white space before it is judged. The digest check and `validate` are
 * separate, so a row is acceptable only when both pass.
 */
#include "csig/record.h"

#include "csig/utf8.h"

namespace velko::csig {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 1..max_digits decimal digits at `pos`.
std::optional<uint32_t> digits(std::string_view s, size_t& pos, size_t max_digits) {
  uint32_t v = 0;
  size_t n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // An extra digit fails the whole read, so "20245-01-01" is refused. The limit also bounds v,
    // which has no overflow check of its own.
    if (++n > max_digits) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++pos;
  }
  if (n == 0) return std::nullopt;
  return v;
}

bool is_leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in(int32_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Requires m in 1..12, since it indexes the table.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool family_ok(std::string_view family) {
  const std::string_view t = trim_white_space(family);
  // A family that is not UTF-8 would make a database the reader refuses.
  return !t.empty() && t.size() <= kMaxFamilyLen && is_valid_utf8(t);
}

std::optional<Date> parse_date(std::string_view text) {
  const std::string_view s = trim_white_space(text);
  size_t pos = 0;
  const auto y = digits(s, pos, 4);
  // The bounds test comes before s[pos++], which steps over the dash.
  if (!y || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto m = digits(s, pos, 2);
  if (!m || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  const auto d = digits(s, pos, 2);
  if (!d || pos != s.size()) return std::nullopt;
  const auto year = static_cast<int32_t>(*y);
  // The month is checked before `days_in` uses it as an index. For 2024-02-30 the limit is 29, so
  // the date is refused.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in(year, *m)) return std::nullopt;
  return Date{year, static_cast<uint8_t>(*m), static_cast<uint8_t>(*d)};
}

std::string RecordError::text() const {
  switch (kind_) {
    case Kind::MissingSha256: return "missing sha256";
    case Kind::BadHash: return "bad hash " + quoted(text_);
    case Kind::Family: return "family empty or longer than 64 chars";
    case Kind::BadFirstSeen: return "bad first_seen " + quoted(text_);
  }
  return {};
}

std::optional<Digest> decode_hex_digest(std::string_view hex) {
  if (hex.size() != 2 * kHashLen) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < kHashLen; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    // The -1 of a bad digit must be caught before the shift.
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

Expected<Digest, RecordError> Record::hash_bytes() const {
  if (!sha256) return RecordError::missing_sha256();
  if (auto d = decode_hex_digest(trim_white_space(*sha256))) return *d;
  // Reports the text as given, untrimmed.
  return RecordError::bad_hash(*sha256);
}

std::optional<RecordError> Record::validate() const {
  if (!family_ok(family)) return RecordError::family();
  // An absent date passes; only a present one must parse.
  if (first_seen && !parse_date(*first_seen)) return RecordError::bad_first_seen(*first_seen);
  return std::nullopt;
}

std::optional<Date> Record::first_seen_date() const {
  // Absent and unparsable dates give the same answer here; `validate` tells them apart.
  if (!first_seen) return std::nullopt;
  return parse_date(*first_seen);
}

}  // namespace velko::csig
