/*
 * Checks signed release records, from their canonical bytes through SignedRelease::parse to
 * verify. The build number takes the place of a manifest's version: verify is given the running
 * build and accepts only a greater one. Verification failures use the same wording as for
 * manifests, while parse failures come back as content errors with "bad release json" in front of
 * the reader's message.
 */
#include "content/release.h"

#include <gtest/gtest.h>

#include "content_fixtures.h"

namespace velko::core::content {
namespace {

// The baseline that verifies: its build is above the own build used below, and the test time of
// 150 lies between created and expires.
Release sample_release() {
  Release r;
  r.build = 202612171200;
  r.version = "0.3.85";
  r.platform = "macos";
  r.arch = "arm64";
  r.url = "https://content.velko.ai/releases/velko-0.3.85.pkg";
  r.sha256 = std::string(64, 'a');
  r.size = 1234;
  r.min_os = "14.0";
  r.created = 100;
  r.expires = 200;
  return r;
}

// An empty min_os is still written as an empty string. Leaving it out would change the signed
// bytes.
TEST(Release, CanonicalBytesHoldEveryFieldInOrder) {
  Release r = sample_release();
  r.min_os.clear();
  EXPECT_EQ(r.canonical_bytes().value(),
            "{\"build\":202612171200,\"version\":\"0.3.85\",\"platform\":\"macos\",\"arch\":\"arm64\",\"url\":"
            "\"https://content.velko.ai/releases/velko-0.3.85.pkg\",\"sha256\":\"" +
                std::string(64, 'a') + "\",\"size\":1234,\"min_os\":\"\",\"created\":100,\"expires\":200}");
}

TEST(SignedRelease, ParseAndVerify) {
  test::TestSigner signer("r9");
  const std::vector<TrustedKey> keys = {signer.trusted()};
  const uint64_t own = 202612171134;

  // Without "min_os" the document parses and min_os is empty.
  Release no_min = sample_release();
  no_min.min_os.clear();
  std::string canon = no_min.canonical_bytes().value();
  std::string without = canon;
  // The leading comma goes too, which keeps the JSON valid. The signature was made over the text
  // that still has the empty field, so verifying proves that parse fills in an empty min_os and
  // the canonical bytes write it out again.
  without.erase(without.find(",\"min_os\":\"\""), std::string(",\"min_os\":\"\"").size());
  auto parsed = SignedRelease::parse("{\"key_id\":\"r9\",\"signature\":\"" + signer.sign_hex(canon) +
                                     "\",\"release\":" + without + "}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->release.min_os, "");
  EXPECT_TRUE(parsed->verify(keys, own, 150).ok());

  // The edit is made before signing, so the signature matches the edited record. The two URL rows
  // are therefore refused for their scheme, although the message is the one for a bad signature.
  auto make = [&](auto edit) {
    Release r = sample_release();
    edit(r);
    return SignedRelease::parse(test::signed_release_text(signer, r)).value();
  };
  struct Row {
    const char* name;
    SignedRelease doc;
    uint64_t now;
    std::string error;
  };
  // An equal build is not newer and is refused. The scheme must be https in lower case. With
  // expires at 200, a time of 201 is too late.
  const Row rows[] = {
      {"valid", make([](Release&) {}), 150, ""},
      {"own build", make([&](Release& r) { r.build = own; }), 150,
       "version 202612171134 is not newer than installed 202612171134"},
      {"http url", make([](Release& r) { r.url = "http://content.velko.ai/x.pkg"; }), 150,
       "signature does not verify"},
      {"upper-case scheme", make([](Release& r) { r.url = "HTTPS://content.velko.ai/x.pkg"; }), 150,
       "signature does not verify"},
      {"expired", make([](Release&) {}), 201, "manifest expired at 200 (now 201)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = row.doc.verify(keys, own, row.now);
    if (row.error.empty()) {
      EXPECT_TRUE(v.ok()) << v.error->text();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error->text(), row.error);
    }
  }
}

TEST(SignedRelease, ParseErrorsAreContentErrors) {
  std::string canon = sample_release().canonical_bytes().value();
  std::string no_created = canon;
  no_created.erase(no_created.find(",\"created\":100"), std::string(",\"created\":100").size());
  auto r = SignedRelease::parse("{\"key_id\":\"r1\",\"signature\":\"00\",\"release\":" + no_created + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content: bad release json: missing field `created`");
  // Most fields are absent here as well, yet the repeated field is the one reported.
  auto dup = SignedRelease::parse("{\"key_id\":\"r1\",\"signature\":\"00\",\"release\":{\"size\":1,\"size\":2}}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "content: bad release json: duplicate field `size`");
}

}  // namespace
}  // namespace velko::core::content
