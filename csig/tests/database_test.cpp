/*
 * Tests the reader: which layouts `parse` refuses and with what text, how far its order check
 * reaches, what lookups answer, and when a view can be rebuilt from recorded header values. Input
 * comes either from `Builder` or from `hand_made`, whose bytes the tests then patch at fixed
 * header offsets to reach states a normal build would not give. A `Database` borrows its bytes, so
 * a string must outlive the view made from it.
 */
#include "csig/database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "csig/builder.h"

namespace velko::csig {
namespace {

constexpr std::string_view kEicarHex = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Requires 64 valid hex digits, because the optional is dereferenced unchecked.
Digest digest_of(std::string_view hex) { return *decode_hex_digest(hex); }

Digest digest_filled(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

void put32(std::string& s, size_t off, uint32_t v) {
  // The lowest byte goes first, and the cast keeps just the low eight bits of each shift: 8192 is
  // written as 00 20 00 00.
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& s, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// A hand-made file: a header with no entries, a 4096-bit bloom array and the
// given family table bytes. Tests corrupt fields of it by offset.
std::string hand_made(std::string family_table = {}, uint32_t family_count = 0) {
  Header h;
  h.count = 0;
  // With no entries, the entry section and the bloom array can both start right after the header.
  // The whole file is then 64 + 512 bytes plus the family table.
  h.entries_off = 64;
  h.bloom_off = 64;
  h.bloom_bits = 4096;
  h.bloom_k = 4;
  h.family_count = family_count;
  const auto hb = h.to_bytes();
  std::string s(reinterpret_cast<const char*>(hb.data()), hb.size());
  s.append(4096 / 8, '\0');
  s += family_table;
  return s;
}

// The length field is passed apart from the text so that a test can make them disagree, as with
// "abc" declared as 4 bytes.
std::string family_record(std::string_view text, size_t len_field) {
  std::string r(2, '\0');
  r[0] = static_cast<char>(len_field & 0xFF);
  r[1] = static_cast<char>(len_field >> 8);
  r += text;
  return r;
}

std::string parse_text(const std::string& bytes) {
  // The view is used only inside this call, so borrowing the caller's bytes is enough.
  auto r = Database::parse(as_bytes(bytes));
  return r.ok() ? "ok" : r.error().text();
}

TEST(DatabaseParse, RefusesEachMalformedLayoutWithItsText) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Each patch starts from a fresh file that parses, so the refusal comes from the patched fields.
  auto with = [](auto mutate) {
    std::string s = hand_made();
    mutate(s);
    return s;
  };
  // Sizes behind some rows: 100 entries need 4000 bytes where 512 follow the header, 8192 bloom
  // bits need 1024 bytes where 512 exist, and UINT64_MAX / 40 + 1 entries make count × 40 wrap to
  // a small number.
  const std::vector<Row> rows = {
      {"63 bytes", std::string(63, '\0'), "database truncated: header"},
      {"empty", std::string(), "database truncated: header"},
      {"magic CSG1", with([](std::string& s) { s[3] = '1'; }), "not a CSG2 signature database"},
      {"version 3", with([](std::string& s) { put32(s, 4, 3); }), "unsupported CSG2 version 3"},
      {"hash_len 20", with([](std::string& s) { put32(s, 8, 20); }), "database truncated: hash_len/entry_len mismatch"},
      {"entry_len 41", with([](std::string& s) { put32(s, 12, 41); }), "database truncated: hash_len/entry_len mismatch"},
      {"count overflows", with([](std::string& s) { put64(s, 16, UINT64_MAX / 40 + 1); }), "database truncated: count"},
      {"entries_off 32", with([](std::string& s) { put64(s, 32, 32); }), "database truncated: entries"},
      {"entries past end", with([](std::string& s) { put64(s, 16, 100); }), "database truncated: entries"},
      {"entries_off + size overflows",
       with([](std::string& s) {
         put64(s, 16, 1);
         // Adding the 40 bytes of one entry to this offset wraps to 29, which would look as if it
         // lay inside the file. The bounds check must not rely on that sum.
         put64(s, 32, UINT64_MAX - 10);
       }),
       "database truncated: entries"},
      {"bloom_bits 6000", with([](std::string& s) { put64(s, 48, 6000); }), "database truncated: bloom parameters"},
      {"bloom_bits 0", with([](std::string& s) { put64(s, 48, 0); }), "database truncated: bloom parameters"},
      {"bloom_k 0", with([](std::string& s) { put32(s, 56, 0); }), "database truncated: bloom parameters"},
      {"bloom_k 9", with([](std::string& s) { put32(s, 56, 9); }), "database truncated: bloom_k exceeds digest words"},
      {"bloom past end", with([](std::string& s) { put64(s, 48, 8192); }), "database truncated: bloom"},
      {"bloom before entries",
       with([](std::string& s) {
         put64(s, 16, 1);
         // One entry fills bytes 64 to 103, so a bloom array at 103 overlaps its last byte.
         put64(s, 40, 64 + 39);
       }),
       "database truncated: bloom"},
      {"bloom_off + size overflows",
       with([](std::string& s) {
         put64(s, 40, UINT64_MAX - 100);
         // The array would take 2^60 bytes, and adding that to the offset leaves the 64-bit range.
         put64(s, 48, uint64_t{1} << 63);
       }),
       "database truncated: bloom"},
      {"family table missing", hand_made({}, 1), "database truncated: family table"},
      {"one byte of length", hand_made(std::string(1, '\x01'), 1), "database truncated: family table"},
      {"family of length 65", hand_made(family_record(std::string(65, 'a'), 65), 1), "database truncated: family name"},
      {"family text past end", hand_made(family_record("abc", 4), 1), "database truncated: family name"},
      {"family FF FE", hand_made(family_record("\xFF\xFE", 2), 1), "database truncated: family utf-8"},
      {"family of length 64", hand_made(family_record(std::string(64, 'a'), 64), 1), "ok"},
      {"trailing bytes", hand_made("trailing"), "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_text(row.bytes), row.expected);
  }
}

TEST(DatabaseParse, SpotChecksOnlyFirstAndLastPairButVerifySortedChecksAll) {
  Builder b;
  // The digests differ in every byte, so the first byte alone decides their order. Later steps can
  // therefore reorder entries by changing one byte.
  for (uint8_t i = 1; i <= 4; ++i) b.add_raw(digest_filled(i), "fam", 3, 0);
  std::string bytes = b.build(1);
  auto entry = [](size_t i) { return 64 + i * kEntryLen; };

  std::string equal_pair = bytes;  // entry 1 equal to entry 2
  // The first bytes now run 1, 3, 3, 4. The first pair and the last pair still ascend, so only the
  // full walk meets the equal pair in the middle.
  std::memcpy(equal_pair.data() + entry(1), equal_pair.data() + entry(2), kHashLen);
  auto parsed = Database::parse(as_bytes(equal_pair));
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->verify_sorted().has_value());
  EXPECT_EQ(parsed->verify_sorted()->text(), "database entries are not sorted");

  std::string first_desc = bytes;
  // Swapping one byte is enough: the entries now begin with 2 and 1, and the first pair descends.
  std::swap(first_desc[entry(0)], first_desc[entry(1)]);
  EXPECT_EQ(parse_text(first_desc), "database entries are not sorted");

  std::string last_desc = bytes;
  // The last pair now begins with 3 and 0, which the spot check at the end catches.
  last_desc[entry(3)] = 0;
  EXPECT_EQ(parse_text(last_desc), "database entries are not sorted");

  std::string middle_desc = bytes;  // 1, 3, 2, 4: passes the spot check only
  std::swap(middle_desc[entry(1)], middle_desc[entry(2)]);
  auto middle = Database::parse(as_bytes(middle_desc));
  ASSERT_TRUE(middle.ok());
  EXPECT_TRUE(middle->verify_sorted().has_value());

  auto good = Database::parse(as_bytes(bytes));
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(good->verify_sorted().has_value());
}

TEST(DatabaseLookup, FindsTheEicarDigestAndNothingElse) {
  Builder b;
  Record r;
  r.sha256 = std::string(kEicarHex);
  r.family = "EICAR-Test-File";
  r.severity = 2;
  r.platforms = {Platform::Macos, Platform::Linux};
  ASSERT_TRUE(b.add(r).value());
  for (int i = 0; i < 1000; ++i) {
    Digest d{};
    // The two low bytes of i make all 1000 digests distinct; 999 becomes E7 03. The fixed last
    // byte is repeated in the lookup below.
    d[0] = static_cast<uint8_t>(i);
    d[1] = static_cast<uint8_t>(i >> 8);
    d[31] = 7;
    b.add_raw(d, "filler-" + std::to_string(i % 5), 4, 0x85);
  }
  const std::string bytes = b.build(7);
  auto db = Database::parse(as_bytes(bytes));
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_FALSE(db->verify_sorted().has_value());
  EXPECT_EQ(db->count(), 1001u);
  EXPECT_EQ(db->db_version(), 7u);
  // 1001 entries at ten bits each need 10010 bits, rounded up to 16384.
  EXPECT_EQ(db->validated().bloom_bits, 16384u);

  const Digest eicar = digest_of(kEicarHex);
  auto m = db->lookup(eicar);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Match{"EICAR-Test-File", {Platform::Macos, Platform::Linux}, 2}));

  Digest filler{};
  // Rebuilds the filler of i = 3, whose family is numbered 3 % 5 = 3.
  filler[0] = 3;
  filler[31] = 7;
  auto f = db->lookup(filler);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->family, "filler-3");
  EXPECT_EQ(f->platforms, (std::vector<Platform>{Platform::Macos, Platform::Windows}));  // 0x85: bits 1 and 4

  // Every stored digest passes the bloom filter; a 31-byte digest never does.
  for (uint64_t i = 0; i < db->count(); ++i) ASSERT_TRUE(db->bloom_may_contain(db->hash_at(i)));
  EXPECT_FALSE(db->lookup(Bytes(eicar.data(), 31)).has_value());
  // This digest was not stored, so the answer is absent whether the bloom filter stops it or the
  // search does.
  EXPECT_FALSE(db->lookup(digest_filled(0xEE)).has_value());
  // Five filler names and the EICAR one: repeated names share one record.
  EXPECT_EQ(db->families().size(), 6u);
}

TEST(DatabaseLookup, ReadsOddEntryValuesAsTheFormatSays) {
  // One entry with severity 7, platform byte 0x85 and a family index beyond
  // the table; one family record of length 0.
  std::string s = hand_made(family_record("", 0), 1);
  const Digest d = digest_filled(0x42);
  std::string entry(reinterpret_cast<const char*>(d.data()), kHashLen);
  // In order: family index 5 as a little-endian u32, severity 7, the platform byte, and two
  // reserved bytes.
  entry += std::string("\x05\x00\x00\x00\x07\x85\x00\x00", 8);
  // The insertion moves the bloom array and the family table back by 40 bytes, so the count and
  // the bloom offset have to be patched to match.
  s.insert(64, entry);
  put64(s, 16, 1);
  put64(s, 40, 64 + kEntryLen);
  // Set the probes of the digest: every word is 0x42424242, bit 0x42424242 & 4095.
  const uint64_t bit = 0x42424242u & 4095u;
  // The masked word is 0x242, or 578: byte 72, bit 2. All four probes read equal words and so land
  // on this one bit.
  s[64 + kEntryLen + bit / 8] = static_cast<char>(1u << (bit % 8));

  auto db = Database::parse(as_bytes(s));
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto m = db->lookup(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->severity, 3);
  // Index 5 lies past the single family record. The lookup still reports the match under a
  // placeholder name, whereas asking `family` for a missing index gives nothing.
  EXPECT_EQ(m->family, "unknown");
  EXPECT_EQ(m->platforms, (std::vector<Platform>{Platform::Macos, Platform::Windows}));
  // A record of length 0 is a family in its own right, unlike index 1, which is past the table.
  EXPECT_EQ(db->family(0), "");
  EXPECT_FALSE(db->family(1).has_value());
}

TEST(DatabaseLookup, EmptyDatabaseAndTinyBloomAnswerAbsent) {
  auto empty = Database::parse(as_bytes(hand_made()));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->lookup(digest_of(kEicarHex)).has_value());
  EXPECT_TRUE(empty->families().empty());

  // bloom_bits 1, 2 and 4 pass the header checks but leave no bloom bytes:
  // lookups must answer absent without reading past the array.
  for (uint64_t bits : {1, 2, 4}) {
    SCOPED_TRACE(bits);
    Builder b;
    b.add_raw(digest_filled(0xFF), "f", 3, 0);
    std::string s = b.build(1);
    // Fewer than 8 bits divide down to 0 bytes, so the reader expects the family table at the
    // bloom offset itself. That is why the 512 bytes the builder wrote are cut out next.
    put64(s, 48, bits);
    // Keep only header, the entry and the family table (no bloom bytes).
    std::string shrunk = s.substr(0, 64 + kEntryLen) + s.substr(64 + kEntryLen + 4096 / 8);
    auto db = Database::parse(as_bytes(shrunk));
    ASSERT_TRUE(db.ok()) << db.error().text();
    // The digest is stored, yet its probes have no byte to read, and the filter must then rule it
    // out.
    EXPECT_FALSE(db->lookup(digest_filled(0xFF)).has_value());
    EXPECT_EQ(db->family(0), "f");
  }
}

TEST(DatabaseFromValidated, RebuildsOnlyOverBytesOfTheValidatedShape) {
  Builder b;
  b.add_raw(digest_filled(9), "nine", 1, 1);
  const std::string bytes = b.build(3);
  auto db = Database::parse(as_bytes(bytes));
  ASSERT_TRUE(db.ok());
  // A copy, so it can be altered below without touching the view.
  const Validated v = db->validated();

  auto again = Database::from_validated(as_bytes(bytes), v);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->lookup(digest_filled(9))->family, "nine");
  // One byte less no longer matches the recorded length.
  EXPECT_FALSE(Database::from_validated(as_bytes(bytes).first(bytes.size() - 1), v).has_value());
  Validated bad = v;
  // The length still matches here, but a bloom array starting at the end of the file has no room
  // for its 512 bytes.
  bad.bloom_off = bytes.size();
  EXPECT_FALSE(Database::from_validated(as_bytes(bytes), bad).has_value());
}

}  // namespace
}  // namespace velko::csig
