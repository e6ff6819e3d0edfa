// The cryptography of signed content: hexadecimal text, SHA-256 and Ed25519
// signature checks (RFC 8032), all through OpenSSL. Pure functions and
// immutable values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "util/hex.h"

namespace velko::core::content {

using util::decode_hex;
using util::to_hex;
// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// An Ed25519 public key that is known to be a valid compressed curve point.
class Ed25519PublicKey {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kSignatureSize = 64;

  // Accepts exactly 32 bytes that decompress to a point of the curve;
  // otherwise a Content error ("public key must be 32 bytes", or the
  // decompression failure).
  static Result<Ed25519PublicKey> from_bytes(std::string_view bytes);

  // True when `signature` (64 bytes) is a valid RFC 8032 signature of
  // `message` under this key.
  bool verify(std::string_view message, std::string_view signature) const;

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace velko::core::content
