// The signed content manifest: one version of the detection content, naming
// every file of the content root with its SHA-256.
//
// Document form: {"key_id":"c1","signature":"<128 hex>","manifest":{"version":V,
// "created":C,"expires":E,"files":{"path":"sha256",...}}}; keys in any order,
// unknown keys skipped, numbers are non-negative JSON integers. The signature
// covers `Manifest::canonical_bytes()`. Values are immutable after parsing;
// all functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "content/signed_document.h"
#include "error.h"

namespace velko::core::content {

struct Manifest {
  uint64_t version = 0;  // larger is newer
  uint64_t created = 0;  // Unix seconds
  uint64_t expires = 0;  // Unix seconds
  // Path relative to the content root (forward slashes) -> lower-case hex
  // SHA-256; iterated in ascending byte order of the path.
  std::map<std::string, std::string> files;

  // {"version":V,"created":C,"expires":E,"files":{...}}, compact.
  Result<std::string> canonical_bytes() const;
};

struct SignedManifest {
  std::string key_id;
  std::string signature;  // 128 hex digits, white space around allowed
  Manifest manifest;

  // Json error with the reader's message on any malformed document.
  static Result<SignedManifest> parse(std::string_view text);

  // The verification checks in order; with installed 0 the version is not
  // compared. The returned record points into this document.
  Verified<Manifest> verify(const std::vector<TrustedKey>& keys, uint64_t installed, uint64_t now) const;
};

// The keys built into the daemon for content manifests (rebuilt per call).
std::vector<TrustedKey> trusted_content_keys();

}  // namespace velko::core::content
