/*
 * Maps verdicts to rows of one SQLite table, one row per digest, and judges a row's validity when
 * it is read, so stale rows may stay until they are pruned or overwritten. Single and batched
 * writes share one upsert. A batch gathers rows with their own times and needs no connection until
 * it is written.
 */
#include "detect/hashcache.h"

namespace velko::core::detect {

namespace {

constexpr std::string_view kBenign = "benign";
constexpr std::string_view kMalicious = "malicious";
constexpr std::string_view kAllowed = "allowed";

// Content versions are unsigned but the column is a signed 64-bit INTEGER;
// the bits are kept, so writing and comparing agree for every value.
int64_t version_column(uint64_t v) { return static_cast<int64_t>(v); }

constexpr std::string_view kSelect = "SELECT status, family, content_version, ts FROM hash_cache WHERE sha256 = ?1";
// The conflict clause needs a unique constraint on sha256. It overwrites every other column, so a
// digest that turns from malicious to benign also loses its old family.
constexpr std::string_view kUpsert =
    "INSERT INTO hash_cache (sha256, status, family, content_version, ts) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(sha256) DO UPDATE SET status = excluded.status, family = excluded.family, "
    "content_version = excluded.content_version, ts = excluded.ts";

std::string_view status_text(const Cached& cached) {
  return cached.is_allowed() ? kAllowed : cached.is_malicious() ? kMalicious : kBenign;
}

// Runs the upsert of one row; the statement comes from the connection's
// cache, so it is prepared once per connection.
Status upsert(state::Connection& c, std::span<const uint8_t, 32> sha256, const Cached& cached, uint64_t version,
              int64_t ts) {
  std::optional<std::string> family;
  if (cached.is_malicious()) family = cached.family();
  return c.execute(kUpsert, state::Blob{sha256}, status_text(cached), family, version_column(version), ts);
}

}  // namespace

void CacheBatch::add(std::span<const uint8_t, 32> sha256, const Cached& cached, const util::DateTime& now) {
  // The time is fixed here, not when the batch is written, so a row's age counts from this call.
  Row row{{}, cached, now.unix_seconds()};
  std::copy(sha256.begin(), sha256.end(), row.sha256.begin());
  rows_.push_back(std::move(row));
}

Result<std::optional<Cached>> HashCache::get(std::span<const uint8_t, 32> sha256, const util::DateTime& now) {
  VELKO_ASSIGN_OR_RETURN(auto c, state_.conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->cached(kSelect));
  VELKO_TRY(st->bind_all(state::Blob{sha256}));
  VELKO_ASSIGN_OR_RETURN(bool row, st->step());
  if (!row) return std::optional<Cached>();
  VELKO_ASSIGN_OR_RETURN(auto status, st->text(0));
  VELKO_ASSIGN_OR_RETURN(auto family, st->opt_text(1));
  VELKO_ASSIGN_OR_RETURN(int64_t version, st->i64(2));
  VELKO_ASSIGN_OR_RETURN(int64_t ts, st->i64(3));
  // Tested before freshness, so neither age nor a new content version ends an allowance.
  if (status == kAllowed) return std::optional<Cached>(Cached::allowed());
  // Versions are compared for equality, so a higher stored one is stale too. With a maximum age of
  // 604800 and now at 1000000, ts 395200 is valid and 395199 is not.
  const bool fresh = version == version_column(content_version_) && ts >= now.unix_seconds() - max_age_secs_;
  if (!fresh) return std::optional<Cached>();
  if (status == kMalicious) return std::optional<Cached>(Cached::malicious(family.value_or("")));
  if (status == kBenign) return std::optional<Cached>(Cached::benign());
  return std::optional<Cached>();
}

Status HashCache::put(std::span<const uint8_t, 32> sha256, const Cached& cached, const util::DateTime& now) {
  VELKO_ASSIGN_OR_RETURN(auto c, state_.conn());
  return upsert(*c, sha256, cached, content_version_, now.unix_seconds());
}

Status HashCache::put_all(CacheBatch& batch) {
  if (batch.size() == 0) return {};
  // The lambda confines the macros' early returns, so the batch is emptied below on every outcome.
  Status result = [&]() -> Status {
    VELKO_ASSIGN_OR_RETURN(auto c, state_.conn());
    VELKO_ASSIGN_OR_RETURN(auto tx, state::Transaction::begin(*c));
    for (const CacheBatch::Row& row : batch.rows()) {
      VELKO_TRY(upsert(*c, row.sha256, row.cached, content_version_, row.ts));
    }
    return tx.commit();
  }();
  batch.clear();
  return result;
}

Result<uint64_t> HashCache::prune(const util::DateTime& now, uint64_t max_rows) {
  // A max_rows above INT64_MAX would wrap to a negative LIMIT, which SQLite reads as no limit.
  const int64_t limit = max_rows > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(max_rows);
  VELKO_ASSIGN_OR_RETURN(auto c, state_.conn());
  VELKO_TRY(c->execute(
      "DELETE FROM hash_cache WHERE status != 'allowed' AND (ts < ?1 OR content_version != ?2)",
      now.unix_seconds() - max_age_secs_, version_column(content_version_)));
  // Read before the next DELETE replaces the connection's change count.
  uint64_t removed = static_cast<uint64_t>(c->changes());
  // Stale rows are gone by now and take no place among the newest. With max_rows 2, an allowed row
  // at ts 30 and benign rows at 20 and 10, only the last is deleted.
  VELKO_TRY(c->execute(
      "DELETE FROM hash_cache WHERE status != 'allowed' AND sha256 NOT IN "
      "(SELECT sha256 FROM hash_cache ORDER BY ts DESC LIMIT ?1)",
      limit));
  return removed + static_cast<uint64_t>(c->changes());
}

Result<bool> HashCache::remove(std::span<const uint8_t, 32> sha256) {
  VELKO_ASSIGN_OR_RETURN(auto c, state_.conn());
  VELKO_TRY(c->execute("DELETE FROM hash_cache WHERE sha256 = ?1", state::Blob{sha256}));
  return c->changes() > 0;
}

}  // namespace velko::core::detect
