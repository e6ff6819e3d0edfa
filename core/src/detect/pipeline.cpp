#include "detect/pipeline.h"

#include <sys/stat.h>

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

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kOwnStateFile = "daemon state file";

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

void Pipeline::cache_detection(const Digest& digest, const std::string& family, const util::DateTime& now) {
  if (auto st = cache_.put(digest, Cached::malicious(family), now); !st.ok()) {
    spdlog::warn("hash cache write failed; detection reported uncached: {}", st.error().text());
  }
}

Result<ScanOutcome> Pipeline::scan(const std::string& path, const util::DateTime& now) {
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

  // 3. Hash within the bound.
  auto hashed = sha256_file(path, max_bytes);
  if (!hashed.ok()) {
    switch (hashed.error().kind()) {
      case HashError::Kind::NotRegular: return skipped(std::string(kNotRegular));
      case HashError::Kind::TooLarge: return ScanOutcome{ScanOutcome::TooLarge{max_bytes + 1}};
      case HashError::Kind::Io: return skipped(hashed.error().io_error().message());
    }
  }
  const FileDigest& fd = hashed.value();
  // 4. Nothing to judge in an empty file.
  if (fd.bytes == 0) return skipped("empty");

  // 5. The cache.
  VELKO_ASSIGN_OR_RETURN(std::optional<Cached> cached, cache_.get(fd.sha256, now));
  if (cached) {
    if (cached->is_allowed()) return ScanOutcome{ScanOutcome::Allowed{}};
    if (cached->is_benign()) return ScanOutcome{ScanOutcome::Clean{true}};
    // A malicious row carries no severity: the database gives the true one.
    // A row the database does not back (a YARA detection) is scanned again.
    if (sigs_) {
      if (auto m = sigs_->lookup(fd.sha256)) {
        return ScanOutcome{ScanOutcome::Detected{verdict(path, fd.sha256, m->family, m->severity, now)}};
      }
    }
  }
  return scan_content(path, fd.sha256, now);
}

Result<ScanOutcome> Pipeline::scan_content(const std::string& path, const Digest& digest, const util::DateTime& now) {
  // 6. The signature database.
  if (sigs_) {
    if (auto m = sigs_->lookup(digest)) {
      cache_detection(digest, m->family, now);
      return ScanOutcome{ScanOutcome::Detected{verdict(path, digest, m->family, m->severity, now)}};
    }
  }

  // 7. YARA over the whole content.
  if (yara_ && yara_->rule_count() > 0) {
    const uint64_t max_bytes = policy_.limits.max_scan_file_bytes;
    auto bytes = read_regular(path, max_bytes, read_buf_);
    if (!bytes.ok()) {
      switch (bytes.error().kind()) {
        case HashError::Kind::NotRegular: return skipped(std::string(kNotRegular));
        case HashError::Kind::TooLarge: return ScanOutcome{ScanOutcome::TooLarge{max_bytes + 1}};
        case HashError::Kind::Io: return skipped(bytes.error().io_error().message());
      }
    }
    auto matches = yara_->scan(bytes.value());
    if (!matches.ok()) {
      // The scanner limit says nothing about the content: not clean.
      if (is_yara_thread_limit(matches.error())) return skipped(matches.error().message());
      // A failed scan (the time limit included) is not cached, so the file
      // is scanned again next time.
      return ScanOutcome{ScanOutcome::Clean{false}};
    }
    const auto& ranked = matches.value();
    for (const YaraMatch& chosen : ranked) {
      if (chosen.score < kYaraDetectScore) continue;
      cache_detection(digest, chosen.rule, now);
      events::Verdict v;
      v.detector = events::Detector::Yara;
      v.rule_id = chosen.rule;
      v.title = chosen.description ? *chosen.description : fmt::format("YARA match: {}", chosen.rule);
      v.severity = yara_severity(chosen.score);
      v.confidence = static_cast<float>(chosen.score) / 100.0f;
      v.subject = events::FileSubject{path, to_hex(digest)};
      util::Json rules = util::Json::array();
      for (const YaraMatch& m : ranked) rules.push_back(m.rule);
      v.details = util::Json::object();
      v.details["rules"] = std::move(rules);
      v.details["score"] = chosen.score;
      v.ts = now;
      return ScanOutcome{ScanOutcome::Detected{std::move(v)}};
    }
  }

  // 8. Clean.
  VELKO_TRY(cache_.put(digest, Cached::benign(), now));
  return ScanOutcome{ScanOutcome::Clean{false}};
}

}  // namespace velko::core::detect
