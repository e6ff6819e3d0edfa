// The hash-verdict cache: what the content scan concluded per SHA-256 of a
// file's content, kept in the state store's `hash_cache` table.
//
// A row is benign, malicious (with a family: a signature family or a YARA
// rule id) or allowed (a person restored the file). Allowed rows are always
// valid and never pruned. Benign and malicious rows are valid only under the
// content version they were written with and for `max_age_secs` after they
// were written (a row exactly that old still counts).
//
// The cache keeps no state of its own: each operation runs its statements on
// the store's connection under the store's lock, so concurrent users are
// serialised there and the last `put` of a digest wins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "state/state.h"
#include "util/datetime.h"

namespace velko::core::detect {

// One cached conclusion.
class Cached {
 public:
  enum class Kind { Benign, Malicious, Allowed };

  static Cached benign() { return Cached(Kind::Benign, {}); }
  static Cached malicious(std::string family) { return Cached(Kind::Malicious, std::move(family)); }
  static Cached allowed() { return Cached(Kind::Allowed, {}); }

  Kind kind() const { return kind_; }
  bool is_benign() const { return kind_ == Kind::Benign; }
  bool is_malicious() const { return kind_ == Kind::Malicious; }
  bool is_allowed() const { return kind_ == Kind::Allowed; }
  // The family of a malicious conclusion; empty otherwise.
  const std::string& family() const { return family_; }

  bool operator==(const Cached&) const = default;

 private:
  Cached(Kind kind, std::string family) : kind_(kind), family_(std::move(family)) {}
  Kind kind_;
  std::string family_;
};

// Cache rows held back to be written together: a walk over many files
// collects them here and writes each batch in one transaction, so the store's
// lock is taken once per batch and never while a file is read or scanned.
// Rows keep their order; a later row of a digest wins as with `put`. Not
// thread-safe; one per walk.
class CacheBatch {
 public:
  struct Row {
    std::array<uint8_t, 32> sha256;
    Cached cached;
    int64_t ts;  // Unix seconds
  };
  // The rows a walk gathers before writing them (about 13 KB).
  static constexpr size_t kRows = 256;

  void add(std::span<const uint8_t, 32> sha256, const Cached& cached, const util::DateTime& now);
  size_t size() const { return rows_.size(); }
  bool full() const { return rows_.size() >= kRows; }
  const std::vector<Row>& rows() const { return rows_; }
  void clear() { rows_.clear(); }

 private:
  std::vector<Row> rows_;
};

class HashCache {
 public:
  // The age bound of the content scan, on-demand scans and maintenance.
  static constexpr int64_t kDefaultMaxAgeSecs = 604800;

  // `state` is borrowed and must outlive the cache.
  HashCache(state::State& state, uint64_t content_version, int64_t max_age_secs = kDefaultMaxAgeSecs)
      : state_(state), content_version_(content_version), max_age_secs_(max_age_secs) {}

  uint64_t content_version() const { return content_version_; }
  int64_t max_age_secs() const { return max_age_secs_; }

  // The valid conclusion for the digest, or nothing (no row, a stale row, an
  // unknown status text). Only a failing statement is an error.
  Result<std::optional<Cached>> get(std::span<const uint8_t, 32> sha256, const util::DateTime& now);
  // Writes the digest's row under the current content version at `now`,
  // replacing any earlier row (an allowed one included).
  Status put(std::span<const uint8_t, 32> sha256, const Cached& cached, const util::DateTime& now);
  // Writes every row of the batch, as `put` would under the current content
  // version, in one transaction under one hold of the store's lock, and
  // empties the batch. On a failure nothing of the batch is written (it is
  // emptied all the same: the rows are a hint, the files are scanned again).
  Status put_all(CacheBatch& batch);
  // Deletes the stale non-allowed rows, then the non-allowed rows beyond the
  // `max_rows` newest (allowed rows count towards them). Returns the number
  // deleted; rows deleted before a failing statement stay deleted.
  Result<uint64_t> prune(const util::DateTime& now, uint64_t max_rows);
  // Deletes the digest's row; true when there was one.
  Result<bool> remove(std::span<const uint8_t, 32> sha256);

 private:
  state::State& state_;
  uint64_t content_version_;
  int64_t max_age_secs_;
};

}  // namespace velko::core::detect
