// UUIDs: version-4 generation from the system's cryptographic random source
// and parsing of the standard text forms. Thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::core::util {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh random version-4 UUID (OpenSSL RAND_bytes).
  static Uuid new_v4();
  // Reads the hyphenated (8-4-4-4-12), plain 32-digit, braced ("{...}") and
  // "urn:uuid:" forms, hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // Hyphenated lower-case text of 36 characters.
  std::string to_string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  unsigned version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace velko::core::util
