#include "content/crypto.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace velko::core::content {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// True when the 32 bytes are the RFC 8032 encoding of a curve point: y below
// p = 2^255 - 19 and x^2 = (y^2 - 1) / (d y^2 + 1) a square modulo p, with
// x = 0 only for a clear sign bit. OpenSSL does not check this when a raw
// public key is loaded, so a key that can never verify would otherwise pass.
bool decompresses(const std::array<uint8_t, 32>& enc) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  uint8_t y_le[32];
  for (size_t i = 0; i < 32; ++i) y_le[i] = enc[i];
  const bool sign = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7f;

  BnPtr p(BN_new()), y(BN_lebin2bn(y_le, 32, nullptr)), d(BN_new()), t(BN_new()), one(BN_new()), u(BN_new()),
      v(BN_new()), x2(BN_new());
  if (!p || !y || !d || !t || !one || !u || !v || !x2) return false;
  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_set_word(d.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_sub(d.get(), p.get(), d.get())) return false;
  if (!BN_one(one.get())) return false;
  // u = y^2 - 1, v = d y^2 + 1
  if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(x2.get())) return !sign;
  BnPtr x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  // A non-square leaves a reason on the thread's OpenSSL error queue.
  ERR_clear_error();
  return x != nullptr;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kSize) return Error::content("public key must be 32 bytes");
  Ed25519PublicKey key;
  for (size_t i = 0; i < kSize; ++i) key.bytes_[i] = static_cast<uint8_t>(bytes[i]);
  if (!decompresses(key.bytes_)) return Error::content("Cannot decompress Edwards point");
  return key;
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  const bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  // A failed check leaves its reason on the thread's error queue; nobody reads it.
  ERR_clear_error();
  return ok;
}

}  // namespace velko::core::content
