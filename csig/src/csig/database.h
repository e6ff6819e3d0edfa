// The "CSG2" signature database: a read-only file of SHA-256 digests of known
// malicious files, laid out for lookups in place (no parsing or copying of
// entries).
//
// Layout (all integers little-endian):
//   header, 64 bytes:
//     0 magic "CSG2" | 4 version u32 = 2 | 8 hash_len u32 = 32 | 12 entry_len u32 = 40
//     16 count u64 | 24 db_version u64 | 32 entries_off u64 (>= 64)
//     40 bloom_off u64 (at or after the end of the entries) | 48 bloom_bits u64 (a power of two)
//     56 bloom_k u32 (1..8) | 60 family_count u32
//   entries at entries_off: count × 40 bytes, strictly ascending by digest:
//     0 digest[32] | 32 family index u32 | 36 severity u8 (0 info .. 4 critical;
//     5 or more reads as 3) | 37 platform bits u8 | 38 reserved[2]
//   bloom bit array at bloom_off: bloom_bits / 8 bytes; bit b is bit (b mod 8)
//     of byte (b div 8). Probe i of a digest is the little-endian u32 at digest
//     bytes 4i..4i+3, masked with bloom_bits - 1.
//   family table right after the bloom array: family_count records, each a
//     u16 length (0..64) and that many bytes of UTF-8. Trailing bytes ignored.
// Gaps between header, entries and bloom array are allowed.
//
// `Database` is a view that borrows the bytes: the caller keeps them alive
// and unchanged for as long as the view is used. Parsing is a pure function
// of the bytes; a view is immutable and safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "csig/expected.h"
#include "csig/platform.h"

namespace velko::csig {

inline constexpr std::string_view kMagic = "CSG2";
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr size_t kHeaderLen = 64;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kEntryLen = 40;
inline constexpr uint32_t kMaxBloomK = 8;  // eight u32 words in a 32-byte digest
inline constexpr size_t kMaxFamilyLen = 64;

using Digest = std::array<uint8_t, kHashLen>;
using Bytes = std::span<const uint8_t>;

// Views a byte string as unsigned bytes (no copy).
inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Why a byte string is not a usable database.
class ParseError {
 public:
  enum class Kind { NotCsig, Version, Truncated, NotSorted };

  static ParseError not_csig() { return ParseError(Kind::NotCsig, 0, {}); }
  static ParseError version(uint32_t found) { return ParseError(Kind::Version, found, {}); }
  static ParseError truncated(std::string reason) { return ParseError(Kind::Truncated, 0, std::move(reason)); }
  static ParseError not_sorted() { return ParseError(Kind::NotSorted, 0, {}); }

  Kind kind() const { return kind_; }
  uint32_t found() const { return found_; }
  const std::string& reason() const { return reason_; }
  // "not a CSG2 signature database", "unsupported CSG2 version 3",
  // "database truncated: bloom", "database entries are not sorted".
  std::string text() const;

  bool operator==(const ParseError&) const = default;

 private:
  ParseError(Kind k, uint32_t found, std::string reason) : kind_(k), found_(found), reason_(std::move(reason)) {}
  Kind kind_;
  uint32_t found_;
  std::string reason_;
};

// One digest's entry as a lookup answers it.
struct Match {
  std::string family;
  std::vector<Platform> platforms;
  uint8_t severity = 3;  // 0 info .. 4 critical

  bool operator==(const Match&) const = default;
};

// The header values `Database::parse` checked, kept so that a view over the
// same bytes can be rebuilt without checking again. `len` is the byte length
// they were checked against.
struct Validated {
  uint64_t len = 0;
  uint64_t count = 0;
  uint64_t db_version = 0;
  uint64_t entries_off = 0;
  uint64_t bloom_off = 0;
  uint64_t bloom_bits = 0;
  uint64_t family_off = 0;
  uint32_t bloom_k = 0;
  uint32_t family_count = 0;

  bool operator==(const Validated&) const = default;
};

class Database {
 public:
  // Checks the header, every family record and the order of the first and
  // last pair of entries; the first defect found is returned. Nothing beyond
  // the checks that passed is read.
  static Expected<Database, ParseError> parse(Bytes bytes);
  // Rebuilds the view over the same bytes; absent when their length differs
  // from `v.len` or a recorded section does not fit.
  static std::optional<Database> from_validated(Bytes bytes, const Validated& v);

  // Every adjacent pair strictly ascending; an equal pair is refused too.
  std::optional<ParseError> verify_sorted() const;

  // Absent for a digest of another length than 32 bytes, one the bloom
  // filter rules out, or one not in the entries.
  std::optional<Match> lookup(Bytes digest) const;
  bool bloom_may_contain(Bytes digest) const;
  // The family of an index; absent at or beyond `family_count`.
  std::optional<std::string> family(uint32_t index) const;
  std::vector<std::string> families() const;
  // The digest of entry i; requires i < count().
  Digest hash_at(uint64_t i) const;

  const Validated& validated() const { return v_; }
  uint64_t count() const { return v_.count; }
  uint64_t db_version() const { return v_.db_version; }
  uint32_t family_count() const { return v_.family_count; }

 private:
  Database(Bytes bytes, const Validated& v);
  Bytes entry(uint64_t i) const { return entries_.subspan(i * kEntryLen, kEntryLen); }

  Validated v_;
  Bytes entries_;
  Bytes bloom_;
  Bytes families_;
};

}  // namespace velko::csig
