/*
 * Feeds Plist::parse well-formed, very deep, self-referencing and damaged property lists, and
 * checks whether a value comes back and what its tree holds. Small dictionaries come from the
 * writers in fixture.h, which cannot nest, so the helpers here assemble the extreme shapes byte by
 * byte. The last test works on real files and is skipped when their folder is absent.
 */
#include "inventory/plist.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velko::core::inventory {
namespace {

// The innermost array is empty and the plist element is not counted, so `depth` is exactly the
// number of nested arrays.
std::string deep_xml(size_t depth) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) s += "<array>";
  for (size_t i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>";
}

// `depth` arrays each holding the next one, or (`cycle`) the last holding the first.
std::string deep_binary(size_t depth, bool cycle) {
  // References and offsets take four bytes here, because 200000 objects would not fit in two.
  std::string data = "bplist00";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < depth; ++i) {
    offsets.push_back(data.size());
    // Marker A1 is an array of one element and A0 an empty one. The modulo matters for a cycle
    // alone: with depth 3 the references run 0 to 1, 1 to 2, and 2 back to 0.
    if (i + 1 < depth || cycle) {
      data += '\xA1';
      const uint32_t next = static_cast<uint32_t>((i + 1) % depth);
      for (int b = 3; b >= 0; --b) data += static_cast<char>((next >> (8 * b)) & 0xFF);
    } else {
      data += '\xA0';
    }
  }
  const size_t table = data.size();
  for (size_t off : offsets) {
    for (int b = 3; b >= 0; --b) data += static_cast<char>((off >> (8 * b)) & 0xFF);
  }
  std::string trailer(32, '\0');
  trailer[6] = 4;
  trailer[7] = 4;
  // Fills bytes 15 down to 8 from the lowest byte up, giving a big-endian count: 200000 puts 03,
  // 0D and 40 in bytes 13 to 15.
  for (int b = 0; b < 8; ++b) trailer[15 - b] = static_cast<char>((depth >> (8 * b)) & 0xFF);
  for (int b = 0; b < 8; ++b) trailer[31 - b] = static_cast<char>((table >> (8 * b)) & 0xFF);
  return data + trailer;
}

// Arrays that each hold the next one twice: 2^levels paths through few objects.
std::string shared_binary(size_t levels) {
  std::string data = "bplist00";
  std::vector<size_t> offsets;
  for (size_t i = 0; i <= levels; ++i) {
    offsets.push_back(data.size());
    if (i < levels) {
      data += '\xA2';
      data += static_cast<char>(i + 1);
      data += static_cast<char>(i + 1);
    } else {
      // The chain ends in a single false value, reached over every path.
      data += '\x08';
    }
  }
  const size_t table = data.size();
  // One-byte offsets limit the size: an array takes three bytes, so with 40 levels the last object
  // is at 128 and the table at 129. Beyond 82 levels the table offset would no longer fit.
  for (size_t off : offsets) data += static_cast<char>(off);
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(levels + 1);
  trailer[31] = static_cast<char>(table);
  return data + trailer;
}

TEST(Plist, ReadsXmlAndBinaryDictionaries) {
  for (const auto& bytes : {testing::xml_plist({{"Label", std::string("a.b")}, {"RunAtLoad", true},
                                                {"ProgramArguments", std::vector<std::string>{"/bin/x", "-v"}}}),
                            testing::binary_plist({{"Label", std::string("a.b")}, {"RunAtLoad", true},
                                                   {"ProgramArguments", std::vector<std::string>{"/bin/x", "-v"}}})}) {
    auto p = Plist::parse(bytes);
    ASSERT_TRUE(p.has_value());
    PlistValue d = p->root();
    EXPECT_TRUE(d.is_dict());
    EXPECT_EQ(d.get("Label").as_string(), "a.b");
    EXPECT_EQ(d.get("RunAtLoad").as_bool(), true);
    // Asking for the wrong type gives nothing instead of a converted value.
    EXPECT_EQ(d.get("Label").as_bool(), std::nullopt);
    EXPECT_EQ(d.get("ProgramArguments").size(), 2u);
    EXPECT_EQ(d.get("ProgramArguments").at(1).as_string(), "-v");
    // An index past the end and a missing key give a value of kind None, so lookups can be chained
    // without a check in between.
    EXPECT_EQ(d.get("ProgramArguments").at(2).kind(), PlistValue::Kind::None);
    EXPECT_EQ(d.get("Missing").kind(), PlistValue::Kind::None);
  }
}

TEST(Plist, RefusesHostileNestingWithoutCrashing) {
  struct Row {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  // Two XML rows would mislead a plain count of tags, with close tags inside a comment and "/>"
  // inside a quoted attribute. The shared arrays have 41 objects for 40 levels but 2^40 paths, so
  // neither object count nor depth shows their size; 10 levels give 1024 paths and are accepted.
  const std::vector<Row> rows = {
      {"xml at the bound", deep_xml(kMaxPlistDepth), true},
      {"xml far too deep", deep_xml(200000), false},
      {"xml nesting hidden behind a commented close tag", "<plist><!-- </array></array> -->" + deep_xml(100000), false},
      {"xml self-closing text inside quotes", "<plist><array a=\"/>\">" + deep_xml(100000), false},
      {"binary at the bound", deep_binary(kMaxPlistDepth, false), true},
      {"binary far too deep", deep_binary(200000, false), false},
      {"binary reference cycle", deep_binary(3, true), false},
      {"binary shared objects exploding", shared_binary(40), false},
      {"binary shared objects within bounds", shared_binary(10), true},
      {"binary trailer only", std::string("bplist00") + std::string(32, '\xFF'), false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Plist::parse(row.bytes).has_value(), row.accepted);
  }
}

TEST(Plist, PublicPropertyListsAndTheirTruncationsNeverCrash) {
  const std::string dir = testing::public_plists();
  if (dir.empty()) GTEST_SKIP() << "VELKO_TESTDATA/plist-public not found";
  size_t parsed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (Plist::parse(bytes)) ++parsed;
    // Gives roughly 64 cuts per file: 1000 bytes make a step of 15 and 67 cuts. Files under 64
    // bytes would get a step of 0 and loop forever without the lower bound of 1.
    const size_t step = std::max<size_t>(1, bytes.size() / 64);
    for (size_t cut = 0; cut < bytes.size(); cut += step) {
      auto p = Plist::parse(std::string_view(bytes).substr(0, cut));
      // A shortened file may still parse, so its tree is read too. The result does not matter,
      // only that the lookup returns.
      if (p) (void)p->root().get("CFBundleName").as_string();
      // Starts from the intact bytes each time, so one byte is damaged per parse. The XOR value is
      // not zero, so that byte really changes.
      std::string flipped = bytes;
      flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
      (void)Plist::parse(flipped);
    }
  }
  // Without this, an empty folder or a parser that refuses everything would pass the test.
  EXPECT_GT(parsed, 20u);
}

}  // namespace
}  // namespace velko::core::inventory
