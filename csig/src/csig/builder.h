// The writer side of the signature database: collects records and lays out
// a database that `Database::parse` accepts. Not thread-safe; one builder per
// database.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csig/database.h"
#include "csig/expected.h"
#include "csig/record.h"

namespace velko::csig {

// Probes per digest that this writer uses: about optimal for ten bits per
// entry (ln 2 × 10), which keeps false positives below 1%.
inline constexpr uint32_t kWriterBloomK = 7;

// The header values that are not constant.
struct Header {
  uint64_t count = 0;
  uint64_t db_version = 0;
  uint64_t entries_off = kHeaderLen;
  uint64_t bloom_off = kHeaderLen;
  uint64_t bloom_bits = 4096;
  uint32_t bloom_k = kWriterBloomK;
  uint32_t family_count = 0;

  // "CSG2", the u32 values 2, 32, 40, then the fields at their offsets.
  std::array<uint8_t, kHeaderLen> to_bytes() const;
};

// The smallest power of two at least max(10 × n, 4096) (10 × n saturates).
uint64_t bloom_bits_for(uint64_t n);

class Builder {
 public:
  struct Entry {
    uint32_t family_index = 0;
    uint8_t severity = 3;
    uint8_t platform_bits = 0;
    bool operator==(const Entry&) const = default;
  };

  // Filter: when not empty, a record must name one of these platforms ...
  std::vector<Platform> wanted_platforms;
  // ... or name none while this is set.
  bool admit_without_platforms = false;
  // Records first seen before this date are filtered out.
  std::optional<Date> earliest_first_seen;

  uint64_t seen = 0;
  uint64_t added = 0;
  uint64_t replaced = 0;
  uint64_t invalid = 0;
  uint64_t filtered = 0;

  // True when stored, false when filtered out; the record's error otherwise.
  // A digest already present takes the new values.
  Expected<bool, RecordError> add(const Record& record);
  // Stores a pre-parsed entry; counted invalid (not stored) unless the family
  // is 1..64 bytes and the digest 32 bytes.
  void add_raw(Bytes digest, std::string_view family, uint8_t severity, uint8_t platform_bits);
  // The index of the family text, appending it on first use.
  uint32_t family_index(std::string_view family);

  // The whole database: header, entries in digest order, a bloom filter of
  // `bloom_bits_for(count)` bits with `bloom_k` probes, the family table.
  std::string build(uint64_t db_version, uint32_t bloom_k = kWriterBloomK) const;

  const std::map<Digest, Entry>& entries() const { return entries_; }
  const std::vector<std::string>& family_list() const { return families_; }

 private:
  void store(const Digest& d, const Entry& e);

  std::map<Digest, Entry> entries_;
  std::vector<std::string> families_;
  std::unordered_map<std::string, uint32_t> family_ids_;
};

}  // namespace velko::csig
