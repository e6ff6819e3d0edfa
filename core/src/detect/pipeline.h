// The content scan of one file: exclusion globs, a size bound, a SHA-256 of
// the content, the hash-verdict cache, the signature database and the YARA
// rules, cheapest first; the first step that decides ends the scan.
//
// A `Pipeline` is a view over the content loaded at one moment and the state
// store; it owns nothing, borrows everything (all must outlive it). A scan
// or walk builds one for itself and uses it from one thread; event handling
// builds one per content bundle and shares it, const, between its threads,
// each scan with `ScanBuffers` of its own (the const `scan` changes nothing
// of the pipeline). Several pipelines may run at once over the same content
// and store. No lock is held while a file is hashed, read or scanned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "detect/file_hash.h"
#include "detect/glob.h"
#include "detect/hashcache.h"
#include "detect/own_files.h"
#include "detect/signature_db.h"
#include "detect/yara_rules.h"
#include "error.h"
#include "events/verdict.h"
#include "policy.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::detect {

// The result of one scan.
struct ScanOutcome {
  struct Excluded {
    bool operator==(const Excluded&) const = default;
  };
  // Larger than the bound: the size from the metadata, or the bound + 1 when
  // it was crossed while reading.
  struct TooLarge {
    uint64_t size = 0;
    bool operator==(const TooLarge&) const = default;
  };
  // Not scanned: "not a regular file", "empty" or an I/O error's text.
  struct Skipped {
    std::string reason;
    bool operator==(const Skipped&) const = default;
  };
  struct Allowed {
    bool operator==(const Allowed&) const = default;
  };
  struct Clean {
    bool cached = false;  // the answer came from a cached benign entry
    bool operator==(const Clean&) const = default;
  };
  struct Detected {
    events::Verdict verdict;
    bool operator==(const Detected&) const = default;
  };

  std::variant<Excluded, TooLarge, Skipped, Allowed, Clean, Detected> value;

  bool operator==(const ScanOutcome&) const = default;
};

// Identifies the detection content cache entries were computed with:
// db_version × 1000 + rule count, each 0 when that content is absent
// (wrapping on overflow). Every cache built for detection content uses it.
uint64_t content_version(const SignatureDb* sigs, const YaraRules* yara);

// Severity argument of `Pipeline::verdict` that stands for "not known"
// (gives high).
inline constexpr uint8_t kUnknownSeverity = 255;
// The lowest YARA score that counts as a detection.
inline constexpr uint8_t kYaraDetectScore = 50;

// What a scan reuses from one file to the next: the read buffer and the
// YARA scanner. Not thread-safe; one per thread of work.
struct ScanBuffers {
  ReadBuffer read;
  YaraScanner yara;
};

class Pipeline {
 public:
  // `sigs` and `yara` may be null (not loaded).
  Pipeline(const Policy& policy, const SignatureDb* sigs, const YaraRules* yara, state::State& state);

  // Scans the file at `path` (bytes); `now` (UTC) stamps cache rows and the
  // verdict and decides cache freshness. Errors are the store's, from the
  // cache; a detection is reported even when caching it fails (logged).
  // The file is read once: the digest, the cache row and the YARA verdict
  // all belong to the same bytes. When the file's size, modification or
  // change time moved while it was read, the verdict is for what was read
  // and nothing is cached.
  Result<ScanOutcome> scan(const std::string& path, const util::DateTime& now);
  // The same with the caller's buffers, changing nothing of the pipeline:
  // for a pipeline shared between threads, which must have no batch (a
  // batch is one thread's; see `set_batch`).
  Result<ScanOutcome> scan(const std::string& path, const util::DateTime& now, ScanBuffers& buffers) const;
  // From now on, files of `own` (borrowed; must outlive the pipeline) are
  // never opened: a scan of one is skipped as "daemon state file".
  void skip_own(const OwnFiles* own) { own_ = own; }
  // True when an exclusion glob of the policy matches the path's text.
  bool is_excluded(std::string_view path) const;
  // Writes the allowed entry for a digest.
  Status allow(std::span<const uint8_t, 32> sha256, const util::DateTime& now);
  Result<uint64_t> prune_cache(const util::DateTime& now, uint64_t max_rows);
  // The signature verdict: rule "signature.match" for an empty, "unknown" or
  // "n/a" family (ASCII case ignored), else the family; severity 0..4, or
  // `kUnknownSeverity` for high.
  // The subject names the file by `path`'s bytes, so that the response acts
  // on the file itself; its JSON form is the lossy text.
  events::Verdict verdict(std::string_view path, const Digest& sha256, std::string_view family, uint8_t severity,
                          const util::DateTime& now) const;

  const HashCache& cache() const { return cache_; }

  // Sends the cache rows of later scans to `batch` (null: straight to the
  // store, the default) so that a walk over many files writes them in a few
  // transactions; the caller writes the batch with `flush`. The batch must
  // outlive its use here.
  void set_batch(CacheBatch* batch) { batch_ = batch; }
  // Writes the batch's rows (see `HashCache::put_all`) and empties it.
  Status flush(CacheBatch& batch) { return cache_.put_all(batch); }

 private:
  // The content of one scan: what was read and hashed, the descriptor with
  // its stamp from before the read, to tell whether a writer came by, and
  // the buffers of the scan.
  struct ContentScan {
    std::string_view path;               // the path's bytes
    const Digest& digest;                // of `bytes` (of every byte read)
    std::span<const uint8_t> bytes;      // the content; empty without YARA rules
    int fd;
    FileStamp before;
    ScanBuffers& buffers;
  };
  // What YARA made of the content: a detection (or the scanner-limit skip)
  // in `outcome`; `failed` when the scan itself failed.
  struct YaraAnswer {
    std::optional<ScanOutcome> outcome;
    bool failed = false;
  };

  static ScanOutcome hash_failure(const HashError& e, uint64_t max_bytes);
  // True when the file's stamp is still the one taken before the read.
  bool unchanged(const ContentScan& c) const;
  // The steps after the cache: signature database, YARA, clean.
  Result<ScanOutcome> scan_content(const ContentScan& c, const util::DateTime& now) const;
  YaraAnswer yara_detection(const ContentScan& c, const util::DateTime& now) const;
  // Remembers a conclusion for the content's digest: in the batch when one
  // is set, else in the store; nothing when the file changed while read.
  Status record(const ContentScan& c, const Cached& conclusion, const util::DateTime& now) const;
  // Caches a detection; a failure is logged, never hides the verdict.
  void cache_detection(const ContentScan& c, const std::string& family, const util::DateTime& now) const;

  const Policy& policy_;
  // Keeps no state of its own (see HashCache): a const scan may use it.
  mutable HashCache cache_;
  const SignatureDb* sigs_;
  const YaraRules* yara_;
  const OwnFiles* own_ = nullptr;
  CacheBatch* batch_ = nullptr;
  // Reused for the reads and the YARA scans of every file the non-const
  // `scan` scans.
  ScanBuffers buffers_;
};

}  // namespace velko::core::detect
