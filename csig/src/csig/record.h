// One input row of the database builder and its checks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csig/database.h"
#include "csig/expected.h"
#include "csig/platform.h"

namespace velko::csig {

// A calendar date (proleptic Gregorian), ordered by time.
struct Date {
  int32_t year = 0;
  uint8_t month = 1;
  uint8_t day = 1;
  auto operator<=>(const Date&) const = default;
};

// "2024-05-31" (white space around it allowed): a year of one to four
// digits, a month and a day of one or two digits, forming a real date.
std::optional<Date> parse_date(std::string_view text);

class RecordError {
 public:
  enum class Kind { MissingSha256, BadHash, Family, BadFirstSeen };

  static RecordError missing_sha256() { return RecordError(Kind::MissingSha256, {}); }
  static RecordError bad_hash(std::string text) { return RecordError(Kind::BadHash, std::move(text)); }
  static RecordError family() { return RecordError(Kind::Family, {}); }
  static RecordError bad_first_seen(std::string text) { return RecordError(Kind::BadFirstSeen, std::move(text)); }

  Kind kind() const { return kind_; }
  // The offending text of BadHash and BadFirstSeen, as given.
  const std::string& offending() const { return text_; }
  // "missing sha256", "bad hash \"zz\"", "family empty or longer than 64
  // chars", "bad first_seen \"x\"".
  std::string text() const;

  bool operator==(const RecordError&) const = default;

 private:
  RecordError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct Record {
  std::optional<std::string> sha256;  // the digest in hex
  std::string family;
  std::vector<Platform> platforms;
  uint8_t severity = 3;  // 0 info .. 4 critical
  std::optional<std::string> first_seen;  // year-month-day

  // The digest: 64 hex digits (either case) after trimming white space.
  Expected<Digest, RecordError> hash_bytes() const;
  // The family passes `family_ok` and a present first_seen parses.
  std::optional<RecordError> validate() const;
  std::optional<Date> first_seen_date() const;
};

// True when the family, trimmed of white space, is 1..64 bytes of UTF-8:
// what `Record::validate` and `Builder::add` both require.
bool family_ok(std::string_view family);

// Decodes hex digit pairs (either case) into exactly 32 bytes.
std::optional<Digest> decode_hex_digest(std::string_view hex);

}  // namespace velko::csig
