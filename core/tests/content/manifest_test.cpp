/*
 * Checks signed content manifests from key loading to final verification. The path under test runs
 * from a Manifest through canonical_bytes to an Ed25519 signature, then as JSON text through
 * SignedManifest::parse and on to verify, which is given the trusted keys, the installed version
 * and the current time. The signature covers canonical bytes rebuilt from the parsed fields, not
 * the received text, so the layout may vary while a changed field is refused. Where a table row
 * gives an error text it is compared whole, so rewording a message in the product means changing
 * the row too.
 */
#include "content/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "content/crypto.h"
#include "content_fixtures.h"

namespace velko::core::content {
namespace {

using test::TestSigner;

// Runs fixed key, message and signature triples through hex decoding and verify, so the curve
// arithmetic is held to known values and not just to signatures made by the same library. Each
// signature must also fail after a one-bit change and for a message one byte longer.
TEST(Ed25519, Rfc8032VectorsVerify) {
  struct Row {
    const char* name;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Row rows[] = {
      {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = TrustedKey::from_hex("t1", row.public_key);
    ASSERT_TRUE(key.ok()) << key.error().text();
    // Both results are dereferenced without a check, so each row has to hold valid hex.
    const std::string msg = *decode_hex(row.message);
    const std::string sig = *decode_hex(row.signature);
    EXPECT_TRUE(key->key.verify(msg, sig));
    std::string flipped = sig;
    // Byte 10 lies in the first 32 bytes, the half that encodes a curve point. The XOR changes one
    // bit and keeps the length at 64, so the refusal comes from the arithmetic and not from a
    // length check.
    flipped[10] ^= 1;
    EXPECT_FALSE(key->key.verify(msg, flipped));
    EXPECT_FALSE(key->key.verify(msg + "x", sig));
  }
}

// A key passes three gates with separate messages: the text must be hex, it must decode to 32
// bytes, and the bytes must name a point on the curve.
TEST(TrustedKey, FromHexErrors) {
  struct Row {
    const char* name;
    std::string hex;
    std::string error;  // empty: accepted
  };
  const std::string good = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // y = 2 has no x on the curve.
  const std::string off_curve = "02" + std::string(62, '0');
  // Dropping one of the 64 digits leaves an odd count, which is bad hex. Dropping two leaves 62
  // valid digits, so that row gets past decoding and fails on its 31 bytes. White space around the
  // digits is trimmed first.
  const Row rows[] = {
      {"lower case", good, ""},
      {"upper case and white space", "  " + upper + "\n", ""},
      {"not hex", "zz" + good.substr(2), "content: bad key hex"},
      {"odd digits", good.substr(1), "content: bad key hex"},
      {"31 bytes", good.substr(2), "content: public key must be 32 bytes"},
      {"33 bytes", good + "00", "content: public key must be 32 bytes"},
      {"not a curve point", off_curve, "content: Cannot decompress Edwards point"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = TrustedKey::from_hex("k1", row.hex);
    if (row.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().text();
      EXPECT_EQ(key->id, "k1");
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().text(), row.error);
    }
  }
}

// An entry that does not convert is left out of the set without an error, so the sizes are what
// show that the built-in keys loaded. Adding or retiring a built-in key means changing these
// counts.
TEST(TrustedKey, BuiltInSetsConvert) {
  EXPECT_EQ(trusted_content_keys().size(), 1u);
  auto release = trusted_release_keys();
  // This has to stop the test on a wrong size, because the next line indexes both entries.
  ASSERT_EQ(release.size(), 2u);
  EXPECT_NE(release[0].id, release[1].id);
  for (const auto& k : release) {
    EXPECT_EQ(k.id.size(), 2u);
    EXPECT_TRUE(k.id[0] >= 'a' && k.id[0] <= 'z' && k.id[1] >= '0' && k.id[1] <= '9');
  }
  // The text of a1 is not hex, so only a2 remains. One bad entry must not empty the set.
  EXPECT_EQ(keys_from_hex({{"a1", "zz"}, {"a2", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"}})
                .size(),
            1u);
}

// Valid from 1000 to 2000, so the callers' time of 1500 falls inside. The paths are added out of
// order to let CanonicalBytes show that the output is sorted by path.
Manifest sample_manifest() {
  Manifest m;
  m.version = 7;
  m.created = 1000;
  m.expires = 2000;
  m.files["sigma/macos/b.yml"] = std::string(64, 'b');
  m.files["a.csig"] = std::string(64, 'a');
  return m;
}

// Pins the exact bytes that signatures cover: fixed key order, no white space, paths sorted. Any
// change in this form makes signatures over the earlier form fail.
TEST(Manifest, CanonicalBytes) {
  EXPECT_EQ(sample_manifest().canonical_bytes().value(),
            "{\"version\":7,\"created\":1000,\"expires\":2000,\"files\":{\"a.csig\":\"" + std::string(64, 'a') +
                "\",\"sigma/macos/b.yml\":\"" + std::string(64, 'b') + "\"}}");
  Manifest empty;
  EXPECT_EQ(empty.canonical_bytes().value(), "{\"version\":0,\"created\":0,\"expires\":0,\"files\":{}}");
  Manifest odd;
  odd.files["q\"b\\s/\x01\x08\t\n\x0c\r\x7f\xc3\xa9"] = "x";
  EXPECT_EQ(odd.canonical_bytes().value(),
            "{\"version\":0,\"created\":0,\"expires\":0,\"files\":{\"q\\\"b\\\\s/\\u0001\\b\\t\\n\\f\\r\x7f\xc3\xa9\":"
            "\"x\"}}");
}

// Signs the canonical bytes with the openssl command, as a release engineer
// would, and checks the result through the product's reader and verifier.
TEST(SignedManifest, SignedWithTheOpensslCommandVerifiesInAnyLayout) {
  TestSigner signer("t1");
  test::TempDir dir;
  const Manifest m = sample_manifest();
  test::write_text(dir.sub("key.pem"), signer.private_pem());
  // The file must hold these bytes and nothing more, since even a final newline would be signed
  // along with them.
  test::write_text(dir.sub("canonical"), m.canonical_bytes().value());
  // The -rawin option hands pkeyutl the message itself instead of a digest. Error output is
  // dropped, so a failed run shows up only as a non-zero status on the next line.
  const std::string cmd = "openssl pkeyutl -sign -rawin -inkey " + dir.sub("key.pem") + " -in " + dir.sub("canonical") +
                          " -out " + dir.sub("sig") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string sig = to_hex(test::read_text(dir.sub("sig")));
  ASSERT_EQ(sig.size(), 128u);

  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  const std::string layouts[] = {
      // compact, canonical order
      "{\"key_id\":\"t1\",\"signature\":\"" + sig + "\",\"manifest\":" + m.canonical_bytes().value() + "}",
      // keys reordered, spread over lines, unknown keys, padded signature
      "{\n  \"manifest\": {\n    \"files\": {\"sigma/macos/b.yml\": \"" + b + "\",\n \"a.csig\": \"" + a +
          "\"},\n    \"comment\": [1, {\"x\": null}],\n    \"expires\": 2000,\n    \"created\": 1000,\n"
          "    \"version\": 7\n  },\n  \"extra\": true,\n  \"signature\": \"  " +
          sig + "\\n\",\n  \"key_id\": \"t1\"\n}\n",
      // a path written with \u escapes and a repeated path whose last value wins
      "{\"key_id\":\"t1\",\"signature\":\"" + sig +
          "\",\"manifest\":{\"version\":7,\"created\":1000,\"expires\":2000,\"files\":{\"\\u0061.csig\":\"" + b +
          "\",\"a.csig\":\"" + a + "\",\"sigma\\/macos\\/b.yml\":\"" + b + "\"}}}",
  };
  for (const auto& text : layouts) {
    SCOPED_TRACE(text);
    auto doc = SignedManifest::parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    auto v = doc->verify({signer.trusted()}, 0, 1500);
    ASSERT_TRUE(v.ok()) << v.error->text();
    EXPECT_EQ(v.record->version, 7u);
    // The third layout lists three entries, but two of them are the same path.
    EXPECT_EQ(v.record->files.size(), 2u);
  }
  // Upper-case signature digits are accepted too.
  std::string upper = sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto doc = SignedManifest::parse("{\"key_id\":\"t1\",\"signature\":\"" + upper + "\",\"manifest\":" +
                                   m.canonical_bytes().value() + "}");
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->verify({signer.trusted()}, 0, 1500).ok());
}

// Malformed text is refused by parse with an error of kind Json. The signature "00" plays no part,
// because parse does not check it; the last case here succeeds with it.
TEST(SignedManifest, ParseRefusals) {
  const std::string sha = std::string(64, 'a');
  auto doc = [&](const std::string& inner) {
    return "{\"key_id\":\"t1\",\"signature\":\"00\",\"manifest\":{" + inner + "}}";
  };
  const std::string files = "\"files\":{}";
  struct Row {
    const char* name;
    std::string text;
    // Left empty where only the error kind is compared and the wording is not pinned.
    std::string error;
  };
  // Numbers must be written as unsigned integers: 1.0 is refused although it is whole, and
  // 18446744073709551616, which is 2^64, is read as floating point and refused as such. A repeated
  // field is an error, unlike a repeated path inside "files". A missing key_id is reported ahead
  // of the fields missing from the empty manifest beside it.
  const Row rows[] = {
      {"fraction", doc("\"version\":1.0,\"created\":1,\"expires\":2," + files),
       "json: invalid type: floating point `1.0`, expected u64"},
      {"exponent", doc("\"version\":1e3,\"created\":1,\"expires\":2," + files),
       "json: invalid type: floating point `1000.0`, expected u64"},
      {"negative", doc("\"version\":-1,\"created\":1,\"expires\":2," + files),
       "json: invalid value: integer `-1`, expected u64"},
      {"beyond 64 bits", doc("\"version\":18446744073709551616,\"created\":1,\"expires\":2," + files),
       "json: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"repeated record key", doc("\"version\":1,\"version\":2,\"created\":1,\"expires\":2," + files),
       "json: duplicate field `version`"},
      {"repeated document key",
       "{\"key_id\":\"t1\",\"key_id\":\"t2\",\"signature\":\"00\",\"manifest\":{\"version\":1,\"created\":1,"
       "\"expires\":2," +
           files + "}}",
       "json: duplicate field `key_id`"},
      {"missing files", doc("\"version\":1,\"created\":1,\"expires\":2"), "json: missing field `files`"},
      {"missing key id", "{\"signature\":\"00\",\"manifest\":{}}", "json: missing field `key_id`"},
      {"hash not text", doc("\"version\":1,\"created\":1,\"expires\":2,\"files\":{\"a\":5}"),
       "json: invalid type: integer `5`, expected a string"},
      {"trailing data", doc("\"version\":1,\"created\":1,\"expires\":2," + files) + " x", ""},
      {"not an object", "[]", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = SignedManifest::parse(row.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
  // The largest 64-bit value is a valid number.
  auto max = SignedManifest::parse(doc("\"version\":18446744073709551615,\"created\":1,\"expires\":2," + files));
  ASSERT_TRUE(max.ok()) << max.error().text();
  // Compared exactly, since a detour through a double would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(max->manifest.version, 18446744073709551615ull);
}

// Fixes two orderings besides the limits of each check: the key is looked up before the signature
// text is examined, and expiry is reported before the version comparison.
TEST(SignedManifest, VerificationOrderAndEdges) {
  TestSigner signer("t1");
  TestSigner other("t2");
  const std::vector<TrustedKey> keys = {signer.trusted()};
  // Signs the given values and reads the result back through parse, so a row built with it fails
  // because of its values and not because of a stale signature.
  auto make = [&](uint64_t version, uint64_t created, uint64_t expires) {
    Manifest m;
    m.version = version;
    m.created = created;
    m.expires = expires;
    return SignedManifest::parse(test::signed_manifest_text(signer, m)).value();
  };
  // Takes the document by value, so good stays intact for the other rows; with_key does the same.
  auto with_signature = [](SignedManifest d, std::string sig) {
    d.signature = std::move(sig);
    return d;
  };
  auto with_key = [](SignedManifest d, std::string id) {
    d.key_id = std::move(id);
    return d;
  };
  const SignedManifest good = make(5, 100, 200);
  struct Row {
    const char* name;
    SignedManifest doc;
    uint64_t installed;
    uint64_t now;
    std::string error;  // empty: verifies
  };
  // Expiry is inclusive: with expires at 200, a time of 200 passes and 201 fails. Cutting the
  // signature to 126 digits gives 63 bytes. The version must be strictly greater, so 5 passes over
  // 4 but not over 5, except that installed 0 accepts even version 0. The row with equal dates
  // uses time 50, so expiry cannot be the cause of its refusal.
  const Row rows[] = {
      {"valid", good, 0, 150, ""},
      {"now equal to expires", good, 0, 200, ""},
      {"one second after expiry", good, 0, 201, "manifest expired at 200 (now 201)"},
      {"unknown key before the signature text", with_signature(with_key(good, "z\"9\n"), "nothex"), 0, 150,
       "no trusted key with id \"z\\\"9\\n\""},
      {"63-byte signature", with_signature(good, good.signature.substr(0, 126)), 0, 150, "signature does not verify"},
      {"65-byte signature", with_signature(good, good.signature + "00"), 0, 150, "signature does not verify"},
      {"odd hex digits", with_signature(good, good.signature + "0"), 0, 150, "signature does not verify"},
      {"signature with white space", with_signature(good, "\t " + good.signature + " \n"), 0, 150, ""},
      {"signed by another key",
       SignedManifest::parse(test::signed_manifest_text(other, good.manifest)).value(), 0, 150,
       "no trusted key with id \"t2\""},
      {"created equal to expires", make(5, 100, 100), 0, 50, "expires is not after created"},
      {"installed 0 takes version 0", make(0, 100, 200), 0, 150, ""},
      {"same version", good, 5, 150, "version 5 is not newer than installed 5"},
      {"older version", good, 9, 150, "version 5 is not newer than installed 9"},
      {"expired and older reports expiry", good, 9, 300, "manifest expired at 200 (now 300)"},
      {"newer version", good, 4, 150, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = row.doc.verify(keys, row.installed, row.now);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the check fails, so v.error is not touched for a
      // document that verified.
      EXPECT_TRUE(v.ok()) << v.error->text();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error->text(), row.error);
    }
  }
  // A changed field breaks the signature.
  SignedManifest tampered = good;
  // The signature is left as it was, while verify rebuilds the canonical bytes with the added
  // path.
  tampered.manifest.files["x"] = std::string(64, '0');
  EXPECT_EQ(tampered.verify(keys, 0, 150).error->kind(), VerifyError::Kind::BadSignature);
  // An empty key set knows no key.
  EXPECT_EQ(good.verify({}, 0, 150).error->kind(), VerifyError::Kind::UnknownKey);
}

}  // namespace
}  // namespace velko::core::content
