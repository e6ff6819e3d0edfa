// YARA rules compiled from the content folder and scanned over byte buffers
// with a time limit; matches ranked by the "score" of their metadata.
//
// Thread-safety: a `YaraRules` value is immutable and cheap to copy (the
// compiled set is shared by reference count). Any number of threads may scan
// at once; each scan makes its own scanner or uses one the caller keeps. The library's own limit of
// scanners that may run at once on one rule set is respected: further scans
// wait for a free slot (each scan is bounded by the time limit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct YR_SCAN_CONTEXT;  // the library's scanner

namespace velko::core::detect {

// Score of a rule whose metadata gives none.
inline constexpr uint8_t kDefaultYaraScore = 75;

struct YaraMatch {
  std::string rule;  // identifier, without the namespace
  std::optional<std::string> description;
  uint8_t score = kDefaultYaraScore;  // 0..100

  bool operator==(const YaraMatch&) const = default;
};

// A rule file left out of a load: its name and why.
struct YaraLoadFailure {
  std::string file;
  std::string error;

  bool operator==(const YaraLoadFailure&) const = default;
};

struct YaraLoad;
class YaraScanner;

class YaraRules {
 public:
  // Compiles every "*.yar" and "*.yara" file of `dir` (case-sensitive
  // extensions, ascending path order). Each file is first compiled alone; a
  // file that cannot be read or does not compile alone is reported in the
  // failures and left out. The rest are compiled together, each in a
  // namespace named after the file without its ".yara"/".yar" suffixes; a
  // failure there fails the load with the Content error "{file}: {text}".
  // A missing or unreadable folder yields 0 rules. Includes are refused.
  static Result<YaraLoad> load_dir(const std::string& dir, uint64_t timeout_secs, uint32_t timeout_nanos);
  // Compiles one source text in the default namespace.
  static Result<YaraRules> from_source(std::string_view source, uint64_t timeout_secs, uint32_t timeout_nanos);

  // Matching rules, best first: score descending, then identifier ascending.
  // A scan failure (the time limit included) gives the Content error
  // "yara: {text}". A set of 0 rules gives no matches.
  Result<std::vector<YaraMatch>> scan(std::span<const uint8_t> bytes) const;
  Result<std::vector<YaraMatch>> scan(std::string_view bytes) const {
    return scan(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // The same through a scanner kept by the caller across scans: one made for
  // another rule set (or none yet) is replaced, one whose scan failed is
  // dropped.
  Result<std::vector<YaraMatch>> scan(std::span<const uint8_t> bytes, YaraScanner& reuse) const;

  uint32_t rule_count() const;
  // The time limit in nanoseconds (saturated at the largest 64-bit value).
  uint64_t timeout_nanos() const { return timeout_ns_; }

  class Compiled;  // the library's rule set, with its scan slots

 private:
  YaraRules(std::shared_ptr<const Compiled> compiled, uint64_t timeout_ns)
      : compiled_(std::move(compiled)), timeout_ns_(timeout_ns) {}

  std::shared_ptr<const Compiled> compiled_;
  uint64_t timeout_ns_;
};

// A scanner kept for reuse by one thread of work over many scans: making one
// allocates and clears tables sized by the rule set's strings, a cost that
// small files would otherwise pay on every scan. It keeps the rule set it was
// made for alive. Not thread-safe; move-only.
class YaraScanner {
 public:
  YaraScanner() = default;
  YaraScanner(YaraScanner&& o) noexcept;
  YaraScanner& operator=(YaraScanner&& o) noexcept;
  YaraScanner(const YaraScanner&) = delete;
  YaraScanner& operator=(const YaraScanner&) = delete;
  ~YaraScanner();

 private:
  friend class YaraRules;
  void reset();

  std::shared_ptr<const YaraRules::Compiled> rules_;
  YR_SCAN_CONTEXT* scanner_ = nullptr;
};

struct YaraLoad {
  YaraRules rules;
  std::vector<YaraLoadFailure> failures;
};

// True for the error `scan` gives when the library's scanner limit could not
// be met after waiting; such a scan said nothing about the content.
bool is_yara_thread_limit(const Error& e);

// Ranks matches in place: score descending, identifier ascending (stable).
void rank_yara_matches(std::vector<YaraMatch>& matches);

}  // namespace velko::core::detect
