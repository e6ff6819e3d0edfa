/*
 * Collects records in memory and writes them out as one database string. add and add_raw check
 * their input and pass it to store, which keeps a map ordered by digest, while family_index
 * numbers the family texts in order of first use. Each call of either raises `seen` and exactly
 * one of the other four counters. build only reads this state, so it can be called again after
 * more records are added.
 */
#include "csig/builder.h"

#include <algorithm>
#include <cstring>

#include "csig/utf8.h"

namespace velko::csig {
namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// This floor holds up to 409 entries (4090 bits wanted); 410 entries want 4100 bits and get 8192.
constexpr uint64_t kMinBloomBits = 4096;
constexpr uint64_t kBloomBitsPerEntry = 10;

}  // namespace

std::array<uint8_t, kHeaderLen> Header::to_bytes() const {
  std::array<uint8_t, kHeaderLen> h{};
  std::memcpy(h.data(), kMagic.data(), 4);
  put32(h.data() + 4, kFormatVersion);
  put32(h.data() + 8, kHashLen);
  put32(h.data() + 12, kEntryLen);
  put64(h.data() + 16, count);
  put64(h.data() + 24, db_version);
  put64(h.data() + 32, entries_off);
  put64(h.data() + 40, bloom_off);
  put64(h.data() + 48, bloom_bits);
  put32(h.data() + 56, bloom_k);
  put32(h.data() + 60, family_count);
  return h;
}

uint64_t bloom_bits_for(uint64_t n) {
  // The division tests for overflow before the product is formed, since a wrapped product would
  // give a filter far too small.
  const uint64_t want = std::max(n > UINT64_MAX / kBloomBitsPerEntry ? UINT64_MAX : n * kBloomBitsPerEntry,
                                 kMinBloomBits);
  // The largest power of two is the answer for anything above it.
  if (want > (uint64_t{1} << 63)) return uint64_t{1} << 63;
  // A power of two lets probes be reduced with a mask instead of a division: 1000 entries want
  // 10000 bits and get 16384. Without the cap above, the shift could reach zero and the loop would
  // never end.
  uint64_t bits = kMinBloomBits;
  while (bits < want) bits <<= 1;
  return bits;
}

uint32_t Builder::family_index(std::string_view family) {
  const auto it = family_ids_.find(std::string(family));
  if (it != family_ids_.end()) return it->second;
  // The index is the position in families_, and entries store it, so names must never be removed
  // or reordered.
  const auto index = static_cast<uint32_t>(families_.size());
  families_.emplace_back(family);
  family_ids_.emplace(std::string(family), index);
  return index;
}

void Builder::store(const Digest& d, const Entry& e) {
  auto [it, inserted] = entries_.try_emplace(d, e);
  if (inserted) {
    ++added;
  } else {
    // The family of the old values stays in families_ even when no entry refers to it any more.
    it->second = e;
    ++replaced;
  }
}

Expected<bool, RecordError> Builder::add(const Record& record) {
  ++seen;
  const std::string_view family = trim_white_space(record.family);
  if (!family_ok(family)) {
    ++invalid;
    return RecordError::family();
  }
  std::optional<Date> first_seen;
  if (record.first_seen) {
    first_seen = parse_date(*record.first_seen);
    if (!first_seen) {
      ++invalid;
      return RecordError::bad_first_seen(*record.first_seen);
    }
  }
  auto digest = record.hash_bytes();
  if (!digest) {
    ++invalid;
    return digest.error();
  }

  // The filters run after the checks, so a malformed record counts as invalid even if it would
  // have been filtered. One shared platform is enough to pass.
  bool pass = true;
  if (!wanted_platforms.empty()) {
    if (record.platforms.empty()) {
      pass = admit_without_platforms;
    } else {
      pass = std::any_of(record.platforms.begin(), record.platforms.end(), [&](Platform p) {
        return std::find(wanted_platforms.begin(), wanted_platforms.end(), p) != wanted_platforms.end();
      });
    }
  }
  // A record without a date passes, and so does one dated exactly on the limit.
  if (pass && first_seen && earliest_first_seen && *first_seen < *earliest_first_seen) pass = false;
  if (!pass) {
    ++filtered;
    return false;
  }
  store(digest.value(), Entry{family_index(family), record.severity, platform_to_bits(record.platforms)});
  return true;
}

void Builder::add_raw(Bytes digest, std::string_view family, uint8_t severity, uint8_t platform_bits) {
  ++seen;
  // The platform and date filters do not apply here, and the family is stored untrimmed.
  if (family.empty() || family.size() > kMaxFamilyLen || !is_valid_utf8(family) || digest.size() != kHashLen) {
    ++invalid;
    return;
  }
  Digest d{};
  std::memcpy(d.data(), digest.data(), kHashLen);
  store(d, Entry{family_index(family), severity, platform_bits});
}

std::string Builder::build(uint64_t db_version, uint32_t bloom_k) const {
  Header h;
  h.count = entries_.size();
  h.db_version = db_version;
  h.entries_off = kHeaderLen;
  h.bloom_off = kHeaderLen + h.count * kEntryLen;
  h.bloom_bits = bloom_bits_for(h.count);
  // Each probe uses its own four bytes of the digest, which limits their number. Zero becomes 1
  // because Database::parse rejects a count of zero.
  h.bloom_k = std::clamp<uint32_t>(bloom_k, 1, kMaxBloomK);
  h.family_count = static_cast<uint32_t>(families_.size());

  const size_t bloom_len = h.bloom_bits / 8;
  // The zero fill matters: bloom bits are only ever set below, and bytes 38 and 39 of an entry are
  // not written.
  std::string out(h.bloom_off + bloom_len, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  const auto header = h.to_bytes();
  std::memcpy(p, header.data(), header.size());

  uint8_t* e = p + h.entries_off;
  uint8_t* bloom = p + h.bloom_off;
  // The map yields digests in ascending order, which the binary search in Database::lookup depends
  // on.
  for (const auto& [digest, entry] : entries_) {
    std::memcpy(e, digest.data(), kHashLen);
    put32(e + 32, entry.family_index);
    e[36] = entry.severity;
    e[37] = entry.platform_bits;
    e += kEntryLen;
    for (uint32_t i = 0; i < h.bloom_k; ++i) {
      // The digest bytes serve as the hash values. With 4096 bits, the word 0x1005 masks to 5,
      // which is bit 5 of byte 0.
      const uint64_t b = le32(digest.data() + 4 * i) & (h.bloom_bits - 1);
      bloom[b / 8] = static_cast<uint8_t>(bloom[b / 8] | (1u << (b % 8)));
    }
  }
  // Appending may move the string's buffer, so p, e and bloom must not be used from here on. A
  // five-byte name is written as 05 00 and then its bytes.
  for (const std::string& f : families_) {
    const auto len = static_cast<uint16_t>(f.size());
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out += f;
  }
  return out;
}

}  // namespace velko::csig
