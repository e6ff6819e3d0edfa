/*
 * Checks how a content root becomes a set of file paths and how load() turns those paths into a
 * Bundle. The first test compares paths alone, while the others build a root in a temporary
 * directory and load it. Between them they cover absent, valid and broken parts, and in none of
 * these cases is load() expected to throw.
 */
#include "content/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "content_fixtures.h"
#include "csig/builder.h"
#include "log_capture.h"

namespace velko::core::content {
namespace {

using core::testing::LogCapture;

constexpr char kSigmaRule[] = R"(title: Test rule
id: 7f1b3c2e-0000-4000-8000-000000000001
logsource:
  product: macos
  category: process_creation
detection:
  selection:
    Image|endswith: '/velko-test'
  condition: selection
level: high
)";

TEST(Layout, DefaultsAndExplicitPaths) {
  auto l = Layout::from_root("/opt/c");
  EXPECT_EQ(l.root(), "/opt/c");
  EXPECT_EQ(l.sigma(), "/opt/c/sigma/macos");
  EXPECT_EQ(l.signatures(), std::optional<std::string>("/opt/c/signatures.csig"));
  EXPECT_EQ(l.yara(), std::optional<std::string>("/opt/c/yara"));
  auto e = Layout::with_paths("/r", "/s", std::nullopt, std::nullopt);
  EXPECT_EQ(e.sigma(), "/s");
  EXPECT_EQ(e.signatures(), std::nullopt);
  EXPECT_EQ(e.yara(), std::nullopt);
  EXPECT_EQ(Layout::root_for_sigma_dir("/opt/c/sigma/macos"), "/opt/c");
  // A bare "macos" has no directories above it to strip, so the expected answer is the default
  // root.
  EXPECT_EQ(Layout::root_for_sigma_dir("macos"), "/usr/local/share/velko");
}

TEST(Layout, EmptyRootLoadsNothingAndVersionZero) {
  test::TempDir dir;
  LogCapture log;
  Bundle b = Layout::from_root(dir.path()).load();
  ASSERT_NE(b.rules, nullptr);
  EXPECT_EQ(b.rules->size(), 0u);
  EXPECT_EQ(b.sigs, nullptr);
  ASSERT_NE(b.yara, nullptr);
  EXPECT_EQ(b.yara->rule_count(), 0u);
  EXPECT_EQ(b.version, 0u);
  // Missing parts count as normal: an empty root must not produce a warning.
  EXPECT_EQ(log.text(), "");
}

TEST(Layout, LoadsEveryKindAndTheInstalledVersion) {
  test::TempDir dir;
  const std::string root = dir.path();
  test::write_text(root + "/sigma/macos/good.yml", kSigmaRule);
  test::write_text(root + "/yara/one.yar", "rule one { strings: $a = \"velko-test\" condition: $a }");
  csig::Builder builder;
  // The temporary string lives until the end of this statement, so the pointer stays valid during
  // the call.
  builder.add_raw(csig::Bytes(reinterpret_cast<const uint8_t*>(std::string(32, '\x01').data()), 32), "Fam", 3, 0);
  // 42 differs from the manifest's 17 so that mixing up the two versions would fail the test.
  test::write_text(root + "/signatures.csig", builder.build(42));
  test::TestSigner signer("c9");
  Manifest m;
  m.version = 17;
  m.created = 1;
  // An expiry of 2 is long past and load() is given no key, yet version 17 is still expected.
  m.expires = 2;
  test::write_text(root + "/manifest.json", test::signed_manifest_text(signer, m));

  Bundle b = Layout::from_root(root).load();
  EXPECT_EQ(b.rules->size(), 1u);
  ASSERT_NE(b.sigs, nullptr);
  EXPECT_EQ(b.sigs->db_version(), 42u);
  ASSERT_NE(b.yara, nullptr);
  EXPECT_EQ(b.yara->rule_count(), 1u);
  EXPECT_EQ(b.version, 17u);
}

TEST(Layout, BrokenPartsDegradeAndFailedSigmaFilesAreCountedOnce) {
  test::TempDir dir;
  const std::string root = dir.path();
  test::write_text(root + "/signatures.csig", "CSG2\x02");  // truncated
  test::write_text(root + "/manifest.json", "{\"not\": \"a manifest\"}");
  test::write_text(root + "/sigma/macos/bad1.yml", "title: [unclosed");
  test::write_text(root + "/sigma/macos/bad2.yml", "just text");
  LogCapture log;
  Bundle b = Layout::from_root(root).load();
  EXPECT_EQ(b.sigs, nullptr);
  EXPECT_EQ(b.version, 0u);
  EXPECT_EQ(b.rules->size(), 0u);
  // The whole captured text is compared, so two bad rule files must give one line with their
  // count, and the broken signatures and manifest must add none.
  EXPECT_EQ(log.text(), "warning some sigma rules failed to load count=2\n");
}

}  // namespace
}  // namespace velko::core::content
