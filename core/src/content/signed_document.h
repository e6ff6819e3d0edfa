// What the two signed documents of the content host (the content manifest
// and the release description) share: the trusted keys that a document's
// `key_id` selects, the verification errors, the canonical JSON writer whose
// bytes the signature covers, and the strict document reader.
//
// A signed document is one JSON object {"key_id": .., "signature": ..,
// "<inner>": {..}}. The signature is Ed25519 over the canonical bytes of the
// inner record, which are rebuilt from the parsed values: the document's own
// spacing, key order and escapes do not matter. All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/crypto.h"
#include "error.h"
#include "util/json.h"

namespace velko::core::content {

// One public key that the daemon trusts for signed documents.
struct TrustedKey {
  std::string id;
  Ed25519PublicKey key;

  // `hex`: 64 hexadecimal digits, surrounding white space allowed. Content
  // errors: "bad key hex", "public key must be 32 bytes", or the curve point
  // failure.
  static Result<TrustedKey> from_hex(std::string_view id, std::string_view hex);
};

// Builds a key set from (id, hex) pairs; a pair that does not convert is left
// out, so the set may come out shorter or empty.
std::vector<TrustedKey> keys_from_hex(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// Why a signed document was not accepted.
class VerifyError {
 public:
  enum class Kind { UnknownKey, BadSignature, Expired, NotNewer, BadValidity };

  static VerifyError unknown_key(std::string key_id);
  static VerifyError bad_signature() { return VerifyError(Kind::BadSignature); }
  static VerifyError expired(uint64_t expires, uint64_t now);
  static VerifyError not_newer(uint64_t offered, uint64_t installed);
  static VerifyError bad_validity() { return VerifyError(Kind::BadValidity); }

  Kind kind() const { return kind_; }
  const std::string& key_id() const { return key_id_; }
  uint64_t expires() const { return a_; }
  uint64_t now() const { return b_; }
  uint64_t offered() const { return a_; }
  uint64_t installed() const { return b_; }

  // "no trusted key with id \"k\"", "signature does not verify",
  // "manifest expired at E (now N)", "version O is not newer than installed I",
  // "expires is not after created".
  std::string text() const;

  bool operator==(const VerifyError&) const = default;

 private:
  explicit VerifyError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string key_id_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
};

// Result of a verification: the verified record or why it was refused.
template <typename T>
struct Verified {
  const T* record = nullptr;        // set on success; points into the document
  std::optional<VerifyError> error;  // set on failure

  bool ok() const { return error == std::nullopt; }
};

// Checks 1 to 6 shared by both documents, in this order: the key named by
// `key_id` (first match in `keys`), the signature text (trimmed, hex of 64
// bytes), Ed25519 over `message`, expires > created, now <= expires.
std::optional<VerifyError> verify_common(const std::vector<TrustedKey>& keys, const std::string& key_id,
                                         const std::string& signature, const Result<std::string>& message,
                                         uint64_t created, uint64_t expires, uint64_t now);

// Canonical JSON text of a string: quote and backslash escaped, \b \t \n \f \r
// for those control bytes, \u00xx for the other bytes below 0x20, every other
// byte (solidus, 0x7F and UTF-8 sequences included) unchanged.
void append_canonical_string(std::string& out, std::string_view s);

// Reads a signed document. Like util::parse_strict, except for the rule on
// repeated keys: a key of the document object or of the inner record object
// (`inner`, whose known fields are `inner_fields`) given twice is refused
// with "duplicate field `k`"; anywhere else (unknown keys, the entries of a
// map such as "files") the last value wins.
Result<util::Json> read_document(std::string_view text, std::string_view inner,
                                 const std::vector<std::string_view>& inner_fields);

// Whole Unix seconds of the system clock, 0 before 1970.
uint64_t unix_now();

}  // namespace velko::core::content
