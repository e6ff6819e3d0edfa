#include "detect/pipeline.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/text.h"

namespace velko::core::detect {
namespace {

constexpr float kSignatureConfidence = 0.99f;

bool unnamed_family(std::string_view family) {
  const std::string lower = util::ascii_lower(family);
  return lower.empty() || lower == "unknown" || lower == "n/a";
}

events::Severity yara_severity(uint8_t score) {
  if (score >= 95) return events::Severity::Critical;
  if (score >= 90) return events::Severity::High;
  return events::Severity::Medium;
}

ScanOutcome skipped(std::string reason) { return {ScanOutcome::Skipped{std::move(reason)}}; }

constexpr std::string_view kOwnStateFile = "daemon state file";
constexpr std::string_view kNotRegular = "not a regular file";

}  // namespace

uint64_t content_version(const SignatureDb* sigs, const YaraRules* yara) {
  const uint64_t db = sigs ? sigs->db_version() : 0;
  const uint64_t rules = yara ? yara->rule_count() : 0;
  return db * 1000 + rules;
}

Pipeline::Pipeline(const Policy& policy, const SignatureDb* sigs, const YaraRules* yara, state::State& state)
    : policy_(policy),
      cache_(state, content_version(sigs, yara), HashCache::kDefaultMaxAgeSecs),
      sigs_(sigs),
      yara_(yara) {}

bool Pipeline::is_excluded(std::string_view path) const {
  const std::string text = util::utf8_lossy(path);
  for (const std::string& glob : policy_.exclusions) {
    if (glob_match(glob, text)) return true;
  }
  return false;
}

Status Pipeline::allow(std::span<const uint8_t, 32> sha256, const util::DateTime& now) {
  return cache_.put(sha256, Cached::allowed(), now);
}

Result<uint64_t> Pipeline::prune_cache(const util::DateTime& now, uint64_t max_rows) {
  return cache_.prune(now, max_rows);
}

events::Verdict Pipeline::verdict(std::string_view path, const Digest& sha256, std::string_view family,
                                  uint8_t severity, const util::DateTime& now) const {
  events::Verdict v;
  v.detector = events::Detector::Signature;
  if (unnamed_family(family)) {
    v.rule_id = "signature.match";
    v.title = "Known malware (signature match)";
  } else {
    v.rule_id = std::string(family);
    v.title = fmt::format("Known malware: {}", family);
  }
  v.severity = severity <= static_cast<uint8_t>(events::Severity::Critical) ? static_cast<events::Severity>(severity)
                                                                            : events::Severity::High;
  v.confidence = kSignatureConfidence;
  v.subject = events::FileSubject{std::string(path), to_hex(sha256)};
  v.details = nullptr;
  v.ts = now;
  return v;
}

void Pipeline::cache_detection(const ContentScan& c, const std::string& family, const util::DateTime& now) const {
  if (auto st = record(c, Cached::malicious(family), now); !st.ok()) {
    spdlog::warn("hash cache write failed; detection reported uncached: {}", st.error().text());
  }
}

Result<ScanOutcome> Pipeline::scan(const std::string& path, const util::DateTime& now) {
  return std::as_const(*this).scan(path, now, buffers_);
}

Result<ScanOutcome> Pipeline::scan(const std::string& path, const util::DateTime& now, ScanBuffers& buffers) const {
  const std::string text = util::utf8_lossy(path);
  // 1. Exclusions, in list order.
  for (const std::string& glob : policy_.exclusions) {
    if (glob_match(glob, text)) return ScanOutcome{ScanOutcome::Excluded{}};
  }

  const uint64_t max_bytes = policy_.limits.max_scan_file_bytes;
  // The daemon's own files are never opened (closing a descriptor of the
  // database would drop its locks).
  if (own_ && own_->is_own_path(path)) return skipped(std::string(kOwnStateFile));
  // 2. The file's own metadata; a failure here is left to hashing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (own_ && own_->is_own_file(st)) return skipped(std::string(kOwnStateFile));
    if (!S_ISREG(st.st_mode)) return skipped(std::string(kNotRegular));
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      return ScanOutcome{ScanOutcome::TooLarge{static_cast<uint64_t>(st.st_size)}};
    }
  }

  // 3. One read of the content within the bound, hashed on the way. When
  // YARA may have to judge it, the content is kept: the bytes it scans are
  // the bytes the digest names, whatever a writer does to the file meanwhile.
  auto file = open_regular(path);
  if (!file.ok()) return hash_failure(file.error(), max_bytes);
  const int fd = file.value().get();
  auto before = stamp_of(fd);
  if (!before.ok()) return hash_failure(before.error(), max_bytes);
  const bool keep = yara_ && yara_->rule_count() > 0;
  auto hashed = hash_open_file(fd, before.value().size, max_bytes, buffers.read, keep);
  if (!hashed.ok()) return hash_failure(hashed.error(), max_bytes);
  const Digest& digest = hashed.value().digest.sha256;
  // 4. Nothing to judge in an empty file.
  if (hashed.value().digest.bytes == 0) return skipped("empty");

  ContentScan content{path, digest, hashed.value().content, fd, before.value(), buffers};
  // 5. The cache.
  VELKO_ASSIGN_OR_RETURN(std::optional<Cached> cached, cache_.get(digest, now));
  if (cached) {
    if (cached->is_allowed()) return ScanOutcome{ScanOutcome::Allowed{}};
    if (cached->is_benign()) return ScanOutcome{ScanOutcome::Clean{true}};
    // A malicious row carries no severity: the database gives the true one.
    if (sigs_) {
      if (auto m = sigs_->lookup(digest)) {
        return ScanOutcome{ScanOutcome::Detected{verdict(path, digest, m->family, m->severity, now)}};
      }
    }
    // A row the database does not back (a YARA detection) is scanned again
    // for its full verdict; when that scan does not detect (it failed, timed
    // out, or the rules no longer reach the score), the row still answers.
    YaraAnswer again = yara_detection(content, now);
    if (again.outcome && std::holds_alternative<ScanOutcome::Detected>(again.outcome->value)) {
      return std::move(*again.outcome);
    }
    return ScanOutcome{ScanOutcome::Detected{verdict(path, digest, cached->family(), kUnknownSeverity, now)}};
  }
  return scan_content(content, now);
}

ScanOutcome Pipeline::hash_failure(const HashError& e, uint64_t max_bytes) {
  switch (e.kind()) {
    case HashError::Kind::NotRegular: return skipped(std::string(kNotRegular));
    case HashError::Kind::TooLarge: return ScanOutcome{ScanOutcome::TooLarge{max_bytes + 1}};
    case HashError::Kind::Io: break;
  }
  return skipped(e.io_error().message());
}

bool Pipeline::unchanged(const ContentScan& c) const {
  auto after = stamp_of(c.fd);
  return after.ok() && after.value() == c.before;
}

Status Pipeline::record(const ContentScan& c, const Cached& conclusion, const util::DateTime& now) const {
  // A file written while it was read: the verdict stands for the bytes read,
  // but nothing is remembered for a content that may never have existed whole.
  if (!unchanged(c)) return {};
  if (batch_) {
    batch_->add(c.digest, conclusion, now);
    return {};
  }
  return cache_.put(c.digest, conclusion, now);
}

Pipeline::YaraAnswer Pipeline::yara_detection(const ContentScan& c, const util::DateTime& now) const {
  if (!yara_ || yara_->rule_count() == 0) return {};
  auto matches = yara_->scan(c.bytes, c.buffers.yara);
  if (!matches.ok()) {
    YaraAnswer failed;
    failed.failed = true;
    // The scanner limit says nothing about the content: not clean.
    if (is_yara_thread_limit(matches.error())) failed.outcome = skipped(matches.error().message());
    return failed;
  }
  const auto& ranked = matches.value();
  for (const YaraMatch& chosen : ranked) {
    if (chosen.score < kYaraDetectScore) continue;
    cache_detection(c, chosen.rule, now);
    events::Verdict v;
    v.detector = events::Detector::Yara;
    v.rule_id = chosen.rule;
    v.title = chosen.description ? *chosen.description : fmt::format("YARA match: {}", chosen.rule);
    v.severity = yara_severity(chosen.score);
    v.confidence = static_cast<float>(chosen.score) / 100.0f;
    v.subject = events::FileSubject{std::string(c.path), to_hex(c.digest)};
    util::Json rules = util::Json::array();
    for (const YaraMatch& m : ranked) rules.push_back(m.rule);
    v.details = util::Json::object();
    v.details["rules"] = std::move(rules);
    v.details["score"] = chosen.score;
    v.ts = now;
    YaraAnswer found;
    found.outcome = ScanOutcome{ScanOutcome::Detected{std::move(v)}};
    return found;
  }
  return {};
}

Result<ScanOutcome> Pipeline::scan_content(const ContentScan& c, const util::DateTime& now) const {
  // 6. The signature database.
  if (sigs_) {
    if (auto m = sigs_->lookup(c.digest)) {
      cache_detection(c, m->family, now);
      return ScanOutcome{ScanOutcome::Detected{verdict(c.path, c.digest, m->family, m->severity, now)}};
    }
  }

  // 7. YARA over the content read in step 3.
  if (yara_ && yara_->rule_count() > 0) {
    YaraAnswer answer = yara_detection(c, now);
    if (answer.outcome) return std::move(*answer.outcome);
    // A failed scan (the time limit included) is not cached, so the file is
    // scanned again next time.
    if (answer.failed) return ScanOutcome{ScanOutcome::Clean{false}};
  }

  // 8. Clean.
  VELKO_TRY(record(c, Cached::benign(), now));
  return ScanOutcome{ScanOutcome::Clean{false}};
}

}  // namespace velko::core::detect
