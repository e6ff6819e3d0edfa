/*
 * Runs Pipeline scans over real files and checks each outcome together with the rows it leaves in
 * hash_cache. Path exclusions, file kind and size are settled first, then cached rows, the
 * signature database and the YARA rules have their say. The fixture builds a new pipeline from its
 * policy and loaded engines for each scan call, while the in-memory state lasts for the whole
 * test, so cached rows carry over. Rows belong to a content version derived from the loaded
 * engines, and a test must look them up under the matching number.
 */
#include "detect/pipeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "csig/builder.h"
#include "detect_test_util.h"

namespace velko::core::detect {
namespace {

using testing::TempDir;

const util::DateTime kNow = util::DateTime::from_unix(1700000000);

// Renders an outcome for comparison in tables.
std::string show(const Result<ScanOutcome>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain has no final else, so a new alternative of ScanOutcome needs a branch of its
        // own here.
        if constexpr (std::is_same_v<T, ScanOutcome::Excluded>) return "Excluded";
        if constexpr (std::is_same_v<T, ScanOutcome::TooLarge>) return "TooLarge(" + std::to_string(v.size) + ")";
        if constexpr (std::is_same_v<T, ScanOutcome::Skipped>) return "Skipped(" + v.reason + ")";
        if constexpr (std::is_same_v<T, ScanOutcome::Allowed>) return "Allowed";
        if constexpr (std::is_same_v<T, ScanOutcome::Clean>) return v.cached ? "Clean(cached)" : "Clean";
        if constexpr (std::is_same_v<T, ScanOutcome::Detected>) {
          return "Detected(" + std::string(events::detector_text(v.verdict.detector)) + " " + v.verdict.rule_id + " " +
                 std::string(events::severity_text(v.verdict.severity)) + ")";
        }
      },
      r.value().value);
}

// Works only on a Detected outcome, since std::get throws for any other alternative; the tests
// assert on show first. The reference leads into r, which has to stay alive while it is used.
const events::Verdict& verdict_of(const Result<ScanOutcome>& r) {
  return std::get<ScanOutcome::Detected>(r.value().value).verdict;
}

Digest digest_of(const std::string& content) { return sha256_bytes(content); }

// Holds what a pipeline needs. The engines start out empty and a test loads only those it is
// about, so signature and YARA behaviour can be checked apart or together.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : state_(state::State::open_in_memory().value()), policy_(Policy::make_default()) {
    // A bound of 100 bytes keeps the files on either side of it tiny. Tests with larger contents
    // raise it before they scan.
    policy_.limits.max_scan_file_bytes = 100;
  }

  // A signature database listing each (content, family, severity).
  void load_signatures(const std::vector<std::tuple<std::string, std::string, uint8_t>>& rows,
                       uint64_t db_version = 7) {
    csig::Builder b;
    for (const auto& [content, family, severity] : rows) b.add_raw(digest_of(content), family, severity, 1);
    // The built database goes through a file in dir_ because SignatureDb is opened by path.
    // emplace drops a database loaded earlier, so a test may change versions midway.
    sigs_.emplace(SignatureDb::open(dir_.write("signatures.csig", b.build(db_version))).value());
  }
  // secs and nanos together form the time limit of a scan: the default is ten seconds, and 0 with
  // 1 means a single nanosecond.
  void load_yara(const std::string& source, uint64_t secs = 10, uint32_t nanos = 0) {
    auto r = YaraRules::from_source(source, secs, nanos);
    ASSERT_TRUE(r.ok()) << r.error().text();
    yara_.emplace(std::move(r.value()));
  }
  // The pipeline receives pointers into the two optionals, or null for an engine that is not
  // loaded. Loading again destroys the object pointed to, so a pipeline must not be kept across a
  // load call.
  Pipeline pipeline() { return Pipeline(policy_, sigs_ ? &*sigs_ : nullptr, yara_ ? &*yara_ : nullptr, *state_); }
  Result<ScanOutcome> scan(const std::string& path) { return pipeline().scan(path, kNow); }

  int64_t cache_rows() { return state_->conn().value()->query_i64("SELECT count(*) FROM hash_cache").value(); }
  // Looks at the shared table through a second HashCache of the given version. A row stored under
  // another version comes back empty, just like a missing one, unless it is an allowed entry.
  std::optional<Cached> cached(const std::string& content, uint64_t version) {
    HashCache cache(*state_, version);
    return cache.get(digest_of(content), kNow).value();
  }
  // From here on each insert into hash_cache aborts with an error, while lookups still work.
  void fail_cache_writes() {
    auto conn = state_->conn().value();
    ASSERT_TRUE(conn->execute("CREATE TRIGGER no_insert BEFORE INSERT ON hash_cache "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .ok());
  }

  // Declared first and therefore destroyed last, so the folder outlasts the signature database
  // that was opened from a file inside it.
  TempDir dir_;
  std::shared_ptr<state::State> state_;
  Policy policy_;
  std::optional<SignatureDb> sigs_;
  std::optional<YaraRules> yara_;
};

TEST_F(PipelineTest, DecidesEachFileByTheFirstStepThatApplies) {
  const std::string at_bound = dir_.write("bound", std::string(100, 'a'));
  const std::string above = dir_.write("above", std::string(101, 'a'));
  const std::string empty = dir_.write("empty", "");
  std::filesystem::create_symlink(at_bound, dir_.file("link"));
  std::filesystem::create_directory(dir_.file("sub"));
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"excluded, even when missing", "/Volumes/USB/missing", "Excluded"},
      {"excluded by **/", dir_.file(".DS_Store"), "Excluded"},
      {"named like an exclusion", dir_.write("x.DS_Store", "data"), "Clean"},
      {"symlink", dir_.file("link"), "Skipped(not a regular file)"},
      {"directory", dir_.file("sub"), "Skipped(not a regular file)"},
      {"fifo", dir_.file("fifo"), "Skipped(not a regular file)"},
      {"exactly the bound", at_bound, "Clean"},
      {"one byte more", above, "TooLarge(101)"},
      {"empty", empty, "Skipped(empty)"},
      {"missing", dir_.file("missing"), "Skipped(No such file or directory)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(scan(row.path)), row.expected);
  }
  // Only the two clean files left rows, under content version 0.
  EXPECT_EQ(cache_rows(), 2);
  EXPECT_EQ(cached(std::string(100, 'a'), 0), Cached::benign());
  // The mark shows that the answer now comes from the row written by the first scan.
  EXPECT_EQ(show(scan(at_bound)), "Clean(cached)");
}

TEST_F(PipelineTest, ContentVersionFoldsDatabaseVersionAndRuleCount) {
  load_signatures({}, 7);
  load_yara(R"(rule a { condition: false } rule b { condition: false } rule c { condition: false }
               rule d { condition: false } rule e { condition: false } rule f { condition: false }
               rule g { condition: false } rule h { condition: false } rule i { condition: false }
               rule j { condition: false } rule k { condition: false } rule l { condition: false })");
  // The version is the database version times 1000 plus the number of rules: 7 * 1000 + 12 = 7012.
  // Hence the numbers used below: 7000 for database 7 without rules, 7001 with one rule, and 1 or
  // 6 for rules without a database.
  EXPECT_EQ(pipeline().cache().content_version(), 7012u);
  EXPECT_EQ(content_version(nullptr, nullptr), 0u);
}

TEST_F(PipelineTest, SignatureMatchesBecomeVerdictsAndAreCached) {
  // UNKNOWN and n/a count as no family name, so the rule id falls back to signature.match.
  // unknown-x only begins with such a word and is kept. The severity bytes 4 and 1 read as
  // critical and low.
  load_signatures({{"evil one", "UNKNOWN", 4}, {"evil two", "unknown-x", 1}, {"evil three", "n/a", 9}});
  const std::string one = dir_.write("one", "evil one");
  const std::string two = dir_.write("two", "evil two");
  const std::string three = dir_.write("three", "evil three");

  auto r1 = scan(one);
  ASSERT_EQ(show(r1), "Detected(signature signature.match critical)");
  const events::Verdict& v = verdict_of(r1);
  EXPECT_EQ(v.title, "Known malware (signature match)");
  EXPECT_FLOAT_EQ(v.confidence, 0.99f);
  EXPECT_EQ(v.subject, events::Subject(events::FileSubject{one, to_hex(digest_of("evil one"))}));
  EXPECT_TRUE(v.details.is_null());
  EXPECT_TRUE(v.mitre.empty());
  EXPECT_EQ(v.ts, kNow);

  auto r2 = scan(two);
  ASSERT_EQ(show(r2), "Detected(signature unknown-x low)");
  EXPECT_EQ(verdict_of(r2).title, "Known malware: unknown-x");
  EXPECT_EQ(show(scan(three)), "Detected(signature signature.match high)");  // severity byte 9 reads high

  EXPECT_EQ(cached("evil two", 7000), Cached::malicious("unknown-x"));
  // From the cache the database still gives the true severity.
  EXPECT_EQ(show(scan(one)), "Detected(signature signature.match critical)");
}

TEST_F(PipelineTest, AllowedEntriesWinAndStaleEntriesAreScannedAgain) {
  load_signatures({{"evil", "Fam", 3}});
  const std::string evil = dir_.write("evil", "evil");
  // The entry belongs to the digest and not to the path. It answers ahead of the database, which
  // lists this same content as malware.
  ASSERT_TRUE(pipeline().allow(digest_of("evil"), kNow).ok());
  EXPECT_EQ(show(scan(evil)), "Allowed");

  const std::string plain = dir_.write("plain", "plain");
  struct Row {
    const char* name;
    uint64_t version;
    int64_t ts;
    std::string expected;
  };
  // Database 7 without rules makes 7000 the current version, so 6000 is foreign. Clean without the
  // cached mark means that the content was scanned again.
  const std::vector<Row> rows = {
      {"current and exactly seven days old", 7000, kNow.unix_seconds() - 604800, "Clean(cached)"},
      {"one second older", 7000, kNow.unix_seconds() - 604801, "Clean"},
      {"other content version", 6000, kNow.unix_seconds(), "Clean"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HashCache writer(*state_, row.version);
    // Each rescan leaves a fresh row behind. This put replaces it, so that every round starts from
    // the version and time of its own table row.
    ASSERT_TRUE(writer.put(digest_of("plain"), Cached::benign(), util::DateTime::from_unix(row.ts)).ok());
    EXPECT_EQ(show(scan(plain)), row.expected);
  }
}

TEST_F(PipelineTest, CachedYaraDetectionIsScannedAgainForItsTrueVerdict) {
  // The loaded database lists only other content. A malicious row is checked against it, and
  // finding no entry there is what sends the file back to YARA.
  load_signatures({{"listed", "Listed", 1}});
  load_yara("rule crit { meta: score = 97 strings: $a = \"payload\" condition: $a }");
  const std::string file = dir_.write("f", "some payload here");
  ASSERT_EQ(show(scan(file)), "Detected(yara crit critical)");
  // The row says malicious "crit"; the database does not list the digest,
  // so the content is scanned again instead of coming back as a signature.
  EXPECT_EQ(cached("some payload here", 7001), Cached::malicious("crit"));
  EXPECT_EQ(show(scan(file)), "Detected(yara crit critical)");
}

TEST_F(PipelineTest, FailedRescanOfACachedYaraDetectionStillAnswersDetected) {
  policy_.limits.max_scan_file_bytes = 1 << 20;
  const std::string source = "rule crit { meta: score = 97 strings: $a = \"needle\" condition: $a }";
  // The needle lies behind 524288 bytes of filler, which gives the tiny time limit used later
  // plenty of work to interrupt.
  const std::string content = std::string(1 << 19, 'h') + "needle";
  const std::string file = dir_.write("big", content);
  load_yara(source);
  ASSERT_EQ(show(scan(file)), "Detected(yara crit critical)");
  ASSERT_EQ(cached(content, 1), Cached::malicious("crit"));

  // The same rules (so the row stays fresh) with a limit no scan can meet:
  // the rescan fails, and the row answers as a cached detection.
  load_yara(source, 0, 1);
  // A row keeps just the status and the family, so the fallback answers as a signature with
  // severity high. That differs from the live yara and critical answer, which is how the test
  // tells the two apart.
  EXPECT_EQ(show(scan(file)), "Detected(signature crit high)");
  EXPECT_EQ(cached(content, 1), Cached::malicious("crit"));
  // Without any rules that reach the score the row answers all the same.
  load_yara("rule crit { meta: score = 10 strings: $a = \"needle\" condition: $a }");
  EXPECT_EQ(show(scan(file)), "Detected(signature crit high)");
  // A score of 10 makes no detection, and the rule count is still one, so the version stays 1. The
  // rescan must not overwrite the malicious row with a benign one.
  EXPECT_EQ(cached(content, 1), Cached::malicious("crit"));
}

TEST_F(PipelineTest, RewriteDuringScansNeverCachesTheMaliciousDigestClean) {
  // Two contents of one size; a writer swaps them in place while scans run.
  // A digest taken from one read and a verdict from another would cache the
  // malicious digest as benign.
  const std::string evil = std::string(8192, 'e') + "payload" + std::string(8192, 'e');
  // Both contents are 8192 + 7 + 8192 = 16391 bytes long, so a change of size cannot give a
  // completed swap away.
  const std::string good = std::string(evil.size(), 'g');
  policy_.limits.max_scan_file_bytes = 1 << 20;
  load_yara("rule bad { strings: $a = \"payload\" condition: $a }");
  const std::string file = dir_.write("swapped", good);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 0; !done.load(); ++i) {
      const std::string& next = i % 2 ? evil : good;
      // O_TRUNC empties the file before the first write, so a scan may also meet an empty or
      // half-written file. The loop below accepts whatever outcome that gives, as long as it is
      // not an error.
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) continue;
      // Two halves, so that a reader may see any mix of old and new bytes.
      const size_t half = next.size() / 2;
      ssize_t n = ::write(fd, next.data(), half);
      n = ::write(fd, next.data() + half, next.size() - half);
      (void)n;
      ::close(fd);
    }
  });
  Pipeline p = pipeline();
  int poisoned = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = p.scan(file, kNow);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Only the digest of the complete malicious content is looked up, under version 1 for one rule
    // and no database. A mixed read has another digest and does not count, and a missing or
    // malicious row is fine.
    if (cached(evil, 1) == Cached::benign()) ++poisoned;
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  done = true;
  writer.join();
  EXPECT_EQ(poisoned, 0);

  // A stable copy of the malicious content is found, whatever was cached.
  EXPECT_EQ(show(scan(dir_.write("stable", evil))), "Detected(yara bad medium)");
  EXPECT_NE(cached(evil, 1), Cached::benign());
}

TEST_F(PipelineTest, DetectionIsReportedWhenCachingItFails) {
  load_signatures({{"evil", "Fam", 2}});
  load_yara("rule y { strings: $a = \"yarahit\" condition: $a }");
  fail_cache_writes();
  // The insert fails for both detections, yet the verdict comes back unchanged, whichever engine
  // made it.
  EXPECT_EQ(show(scan(dir_.write("sig", "evil"))), "Detected(signature Fam medium)");
  EXPECT_EQ(show(scan(dir_.write("yar", "a yarahit"))), "Detected(yara y medium)");
  // A clean answer needs its row: that failure ends the scan.
  EXPECT_EQ(show(scan(dir_.write("clean", "nothing"))).rfind("error: database:", 0), 0u);
  EXPECT_EQ(cache_rows(), 0);
}

TEST_F(PipelineTest, YaraRankingChoosesTheVerdict) {
  load_yara(R"(
      rule b { meta: score = 90 strings: $a = "ninety" condition: $a }
      rule a { meta: score = 90 strings: $a = "ninety" condition: $a }
      rule weak { meta: score = 40 strings: $a = "ninety" condition: $a }
      rule w40 { meta: score = 40 strings: $a = "weak" condition: $a }
      rule w30 { meta: score = 30 strings: $a = "weak" condition: $a }
      rule described { meta: description = "Described rule" strings: $a = "told" condition: $a }
  )");
  // The text hits b, a and weak. The highest score wins, and the tie at 90 goes to the name that
  // sorts first, although b comes first in the source. The details list all three in that order,
  // even weak, which could not make a verdict alone. Confidence is the score over 100, here 0.9.
  auto r = scan(dir_.write("ninety", "ninety"));
  ASSERT_EQ(show(r), "Detected(yara a high)");
  const events::Verdict& v = verdict_of(r);
  EXPECT_EQ(v.title, "YARA match: a");
  EXPECT_FLOAT_EQ(v.confidence, 0.9f);
  EXPECT_EQ(util::to_json_text(v.details), R"({"rules":["a","b","weak"],"score":90})");
  EXPECT_EQ(cached("ninety", 6), Cached::malicious("a"));

  // Scores below 50 only: clean, and cached benign.
  EXPECT_EQ(show(scan(dir_.write("weak", "weak"))), "Clean");
  EXPECT_EQ(cached("weak", 6), Cached::benign());

  // A rule without a score is treated as 75, which gives medium and a confidence of 0.75. Its
  // description replaces the usual title.
  auto d = scan(dir_.write("told", "told"));
  ASSERT_EQ(show(d), "Detected(yara described medium)");
  EXPECT_EQ(verdict_of(d).title, "Described rule");
  EXPECT_FLOAT_EQ(verdict_of(d).confidence, 0.75f);
}

TEST_F(PipelineTest, YaraTimeLimitGivesUncachedClean) {
  policy_.limits.max_scan_file_bytes = 1 << 20;
  // One nanosecond runs out before the rules finish. The scan then answers Clean but writes no
  // row, so an unfinished check is never remembered as benign.
  load_yara("rule r { strings: $a = \"needle\" condition: $a }", 0, 1);
  const std::string file = dir_.write("big", std::string(1 << 19, 'h') + "needle");
  EXPECT_EQ(show(scan(file)), "Clean");
  EXPECT_EQ(cache_rows(), 0);
  EXPECT_EQ(show(scan(file)), "Clean");  // YARA runs again, still no row
  EXPECT_EQ(cache_rows(), 0);
}

TEST_F(PipelineTest, EicarIsFoundByDatabaseAndByThePublicRules) {
  // The skip returns from the function it stands in, so it must be in the test body and come
  // before the rules are loaded.
  VELKO_REQUIRE_TESTDATA("yara-public");
  policy_.limits.max_scan_file_bytes = 104857600;
  auto load = YaraRules::load_dir(testing::testdata("yara-public"), 10, 0);
  ASSERT_TRUE(load.ok());
  yara_.emplace(load->rules);
  const std::string eicar = dir_.write("eicar.com", testing::eicar_text());

  auto by_yara = scan(eicar);
  ASSERT_EQ(show(by_yara), "Detected(yara Multi_EICAR_ac8f42d6 medium)");
  const events::Verdict& v = verdict_of(by_yara);
  EXPECT_EQ(v.title, "YARA match: Multi_EICAR_ac8f42d6");
  EXPECT_FLOAT_EQ(v.confidence, 0.75f);
  EXPECT_EQ(util::to_json_text(v.details), R"({"rules":["Multi_EICAR_ac8f42d6"],"score":75})");
  EXPECT_EQ(v.subject, events::Subject(events::FileSubject{eicar, testing::kEicarSha256}));

  // Adding a database changes the content version, so the row from the YARA scan no longer
  // applies. The rules would still match, but the database is asked first and names the file.
  load_signatures({{testing::eicar_text(), "EICAR-Test-File", 2}}, 1);
  auto by_sig = scan(eicar);
  ASSERT_EQ(show(by_sig), "Detected(signature EICAR-Test-File medium)");
  EXPECT_EQ(verdict_of(by_sig).title, "Known malware: EICAR-Test-File");
}

}  // namespace
}  // namespace velko::core::detect
