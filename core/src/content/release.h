// The signed release description: one build of the agent and its installer
// package.
//
// Document form: {"key_id":"r1","signature":"<128 hex>","release":{"build":B,
// "version":"..","platform":"..","arch":"..","url":"..","sha256":"..","size":S,
// "min_os":"..","created":C,"expires":E}}; "min_os" may be absent (then
// empty), every other key is required; keys in any order, unknown keys
// skipped. The signature covers `Release::canonical_bytes()`. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/signed_document.h"
#include "error.h"

namespace velko::core::content {

struct Release {
  uint64_t build = 0;  // larger is newer
  std::string version;
  std::string platform;
  std::string arch;
  std::string url;     // where the installer package lies
  std::string sha256;  // hex SHA-256 of the package (either case)
  uint64_t size = 0;   // package length in bytes
  std::string min_os;  // signed, not evaluated
  uint64_t created = 0;
  uint64_t expires = 0;

  // {"build":B,"version":"..",...,"min_os":"..","created":C,"expires":E}.
  Result<std::string> canonical_bytes() const;
};

struct SignedRelease {
  std::string key_id;
  std::string signature;
  Release release;

  // Content error "bad release json: <reader message>" on a malformed document.
  static Result<SignedRelease> parse(std::string_view text);

  // The verification checks in order; the build must always be greater than
  // `installed` (the running daemon's build), and the url must begin with
  // "https://" (else BadSignature).
  Verified<Release> verify(const std::vector<TrustedKey>& keys, uint64_t installed, uint64_t now) const;
};

// The keys built into the daemon for release descriptions (rebuilt per call).
std::vector<TrustedKey> trusted_release_keys();

}  // namespace velko::core::content
