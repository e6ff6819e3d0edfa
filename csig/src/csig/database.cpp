/*
 * Gives read access to a signature database held in a block of bytes, which must outlive the
 * Database. parse checks the header and the bounds of each section before the constructor cuts the
 * block into entries, bloom filter and family table. lookup asks the filter first and searches the
 * sorted entries only if it passes, then resolves the family by its index. from_validated skips
 * most of the checks by reusing the numbers of an earlier parse.
 */
#include "csig/database.h"

#include <algorithm>
#include <cstring>

#include "csig/utf8.h"

namespace velko::csig {
namespace {

// Building the value from single bytes works at unaligned offsets and gives the same result on any
// host byte order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Byte order of two 32-byte digests.
int compare_digest(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kHashLen); }

// Walks the family table from its start to the record `index`; absent when a
// record does not fit (which a parsed view never has).
std::optional<std::string> family_at(Bytes table, uint32_t count, uint32_t index) {
  if (index >= count) return std::nullopt;
  size_t pos = 0;
  // Names vary in length and the table has no offsets, so reaching record `index` means stepping
  // over all those before it.
  for (uint32_t i = 0;; ++i) {
    // pos never exceeds the size, so this subtraction cannot wrap, whereas a sum with a length
    // read from the data would need its own overflow check.
    if (table.size() - pos < 2) return std::nullopt;
    const size_t len = le16(table.data() + pos);
    pos += 2;
    if (table.size() - pos < len) return std::nullopt;
    if (i == index) return std::string(reinterpret_cast<const char*>(table.data() + pos), len);
    pos += len;
  }
}

}  // namespace

std::string ParseError::text() const {
  switch (kind_) {
    case Kind::NotCsig: return "not a CSG2 signature database";
    case Kind::Version: return "unsupported CSG2 version " + std::to_string(found_);
    case Kind::Truncated: return "database truncated: " + reason_;
    case Kind::NotSorted: return "database entries are not sorted";
  }
  return {};
}

Database::Database(Bytes bytes, const Validated& v)
    : v_(v),
      entries_(bytes.subspan(v.entries_off, v.count * kEntryLen)),
      bloom_(bytes.subspan(v.bloom_off, v.bloom_bits / 8)),
      families_(bytes.subspan(v.family_off)) {}

Expected<Database, ParseError> Database::parse(Bytes bytes) {
  const uint64_t len = bytes.size();
  if (len < kHeaderLen) return ParseError::truncated("header");
  const uint8_t* h = bytes.data();
  if (std::memcmp(h, kMagic.data(), 4) != 0) return ParseError::not_csig();
  const uint32_t version = le32(h + 4);
  if (version != kFormatVersion) return ParseError::version(version);
  if (le32(h + 8) != kHashLen || le32(h + 12) != kEntryLen) {
    return ParseError::truncated("hash_len/entry_len mismatch");
  }

  // These numbers come straight from the input, so none may be used as an offset or size until the
  // checks below have passed.
  Validated v;
  v.len = len;
  v.count = le64(h + 16);
  v.db_version = le64(h + 24);
  v.entries_off = le64(h + 32);
  v.bloom_off = le64(h + 40);
  v.bloom_bits = le64(h + 48);
  v.bloom_k = le32(h + 56);
  v.family_count = le32(h + 60);

  // Must come before the multiplication, which could otherwise wrap to a small length that seems
  // to fit.
  if (v.count > UINT64_MAX / kEntryLen) return ParseError::truncated("count");
  const uint64_t entries_len = v.count * kEntryLen;
  // The first test keeps the sum in the last one from wrapping, so their order matters.
  if (v.entries_off > UINT64_MAX - entries_len || v.entries_off < kHeaderLen ||
      v.entries_off + entries_len > len) {
    return ParseError::truncated("entries");
  }
  const uint64_t entries_end = v.entries_off + entries_len;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 4097 & 4096 is not.
  // Zero would pass that test, so it is excluded separately. bloom_may_contain relies on this for
  // its mask.
  if (v.bloom_bits == 0 || (v.bloom_bits & (v.bloom_bits - 1)) != 0 || v.bloom_k == 0) {
    return ParseError::truncated("bloom parameters");
  }
  if (v.bloom_k > kMaxBloomK) return ParseError::truncated("bloom_k exceeds digest words");
  const uint64_t bloom_len = v.bloom_bits / 8;
  // The filter may start after a gap but must not overlap the entries.
  if (v.bloom_off > UINT64_MAX - bloom_len || v.bloom_off < entries_end || v.bloom_off + bloom_len > len) {
    return ParseError::truncated("bloom");
  }
  v.family_off = v.bloom_off + bloom_len;

  // Every record must fit and be UTF-8; `pos` never passes `len`.
  uint64_t pos = v.family_off;
  for (uint32_t i = 0; i < v.family_count; ++i) {
    if (len - pos < 2) return ParseError::truncated("family table");
    const uint64_t flen = le16(h + pos);
    pos += 2;
    if (flen > kMaxFamilyLen || len - pos < flen) return ParseError::truncated("family name");
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(h + pos), flen))) {
      return ParseError::truncated("family utf-8");
    }
    pos += flen;
  }

  // The constructor takes subspans without checking, so it may run only once all the bounds are
  // known to hold.
  Database db(bytes, v);
  // Looks at just the first and last pair, which keeps the cost independent of the entry count.
  // Equal neighbours pass here, but verify_sorted compares every pair and rejects them.
  if (v.count >= 2) {
    if (compare_digest(db.entry(0).data(), db.entry(1).data()) > 0 ||
        compare_digest(db.entry(v.count - 2).data(), db.entry(v.count - 1).data()) > 0) {
      return ParseError::not_sorted();
    }
  }
  return db;
}

// Rechecks the sizes only. The family texts, the power-of-two rule and the sort order are taken
// from `v`, so it must stem from a parse of the same content.
std::optional<Database> Database::from_validated(Bytes bytes, const Validated& v) {
  const uint64_t len = bytes.size();
  if (len != v.len || v.count > UINT64_MAX / kEntryLen) return std::nullopt;
  const uint64_t entries_len = v.count * kEntryLen;
  const uint64_t bloom_len = v.bloom_bits / 8;
  if (v.entries_off > len || len - v.entries_off < entries_len) return std::nullopt;
  if (v.bloom_off > len || len - v.bloom_off < bloom_len) return std::nullopt;
  if (v.family_off > len || v.bloom_k > kMaxBloomK) return std::nullopt;
  return Database(bytes, v);
}

std::optional<ParseError> Database::verify_sorted() const {
  for (uint64_t i = 1; i < v_.count; ++i) {
    if (compare_digest(entry(i - 1).data(), entry(i).data()) >= 0) return ParseError::not_sorted();
  }
  return std::nullopt;
}

bool Database::bloom_may_contain(Bytes digest) const {
  if (digest.size() != kHashLen) return false;
  const uint64_t mask = v_.bloom_bits - 1;
  // The limit on bloom_k, enforced by both ways of creating a Database, keeps 4 * i + 3 inside the
  // digest.
  for (uint32_t i = 0; i < v_.bloom_k; ++i) {
    const uint64_t b = le32(digest.data() + 4 * i) & mask;
    // A filter of fewer than eight bits has no bytes at all: nothing passes.
    if (b / 8 >= bloom_.size()) return false;
    // Building sets the bit of each probe for each stored digest, so one clear bit proves absence.
    // All bits set proves nothing, since other digests may have set them.
    if ((bloom_[b / 8] & (1u << (b % 8))) == 0) return false;
  }
  return true;
}

std::optional<Match> Database::lookup(Bytes digest) const {
  if (digest.size() != kHashLen || !bloom_may_contain(digest)) return std::nullopt;
  // The digest, if present, lies in [low, high). With five entries mid starts at 2; a larger
  // digest moves low to 3, and the next mid is 4. An empty range means a false positive of the
  // filter.
  uint64_t low = 0;
  uint64_t high = v_.count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const Bytes e = entry(mid);
    const int c = compare_digest(e.data(), digest.data());
    if (c > 0) {
      high = mid;
    } else if (c < 0) {
      low = mid + 1;
    } else {
      Match m;
      // A bad index or severity does not hide the match: the family falls back to "unknown", and a
      // severity above 4 reads as 3.
      m.family = family(le32(e.data() + 32)).value_or("unknown");
      m.severity = e[36] < 5 ? e[36] : 3;
      m.platforms = platform_from_bits(e[37]);
      return m;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Database::family(uint32_t index) const {
  return family_at(families_, v_.family_count, index);
}

std::vector<std::string> Database::families() const {
  std::vector<std::string> out;
  out.reserve(v_.family_count);
  // Each call walks the table from its start again, so the total work grows with the square of the
  // family count.
  for (uint32_t i = 0; i < v_.family_count; ++i) {
    if (auto f = family(i)) out.push_back(std::move(*f));
  }
  return out;
}

Digest Database::hash_at(uint64_t i) const {
  Digest d{};
  std::memcpy(d.data(), entry(i).data(), kHashLen);
  return d;
}

}  // namespace velko::csig
