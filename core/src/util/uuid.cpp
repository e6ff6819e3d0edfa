/*
 * Builds UUIDs from OpenSSL's random bytes or from text, and writes them back as text. Parsing
 * first narrows the input to 36 or 32 characters and only then reads digits.
 */
#include "util/uuid.h"

#include <cstdlib>

#include <openssl/rand.h>

#include "util/hex.h"

namespace velko::core::util {

Uuid Uuid::new_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    // The system's random source is broken; an identifier that is not random
    // would silently collide, so stop here.
    std::abort();
  }
  // Fixes the version and variant bits: 0xff in both bytes would become 0x4f and 0xbf. The other
  // 122 bits stay random.
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
  // 45 is the prefix plus 36, so the prefix goes only with the hyphenated form, and a mixed-case
  // prefix is refused.
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  int hi = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair waits in `hi`, which is -1 between pairs: '4' then 'f' stores
    // 0x4f. Both lengths leave 32 digits, so `n` stops at 16.
    if (hi < 0) {
      hi = v;
    } else {
      b[n++] = uint8_t(hi << 4 | v);
      hi = -1;
    }
  }
  return Uuid(b);
}

std::string Uuid::to_string() const {
  const auto& kHex = kHexDigits;
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 15];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto v : bytes_)
    if (v) return false;
  return true;
}

}  // namespace velko::core::util
