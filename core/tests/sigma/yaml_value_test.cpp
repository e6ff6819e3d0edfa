/*
 * Checks the YAML reader that turns a document into a tree of typed values, or into an error
 * string. One group of tests fixes how plain scalars get their kind and normalised text, another
 * how mappings, lists and aliases are kept. The rest feed it malformed or oversized documents and
 * look for a telling part of the error, so that each is refused for the expected reason.
 */
#include "detect/sigma/yaml_value.h"

#include <gtest/gtest.h>

#include "detect/sigma/matcher.h"

namespace velko::core::detect::sigma {
namespace {

// Kind letter and scalar text of `v: <scalar>`.
std::string resolved(const std::string& doc) {
  auto y = read_yaml(doc);
  if (!y) return "error: " + y.error();
  const YamlValue* v = y->find("v");
  if (!v) return "absent";
  // The kind's numeric value indexes this string, so reordering the enumeration changes the
  // letters and breaks the expectations below.
  const char* kinds = "nbiftlm";
  const auto t = scalar(*v);
  // A scalar without text prints as empty, and the kind letter then keeps null ("n:") apart from
  // an empty quoted text ("t:").
  return std::string(1, kinds[static_cast<int>(v->kind())]) + ":" + t.value_or("");
}

TEST(YamlValue, ResolvesPlainScalarsByCoreSchema) {
  struct Row {
    std::string value;
    std::string expected;
  };
  // Near misses stay text: nULL, yes, 0b101 and 1_000. Numbers are rewritten, so 007 becomes 7 and
  // 1e3 becomes 1000.0. Integers reach from -2^63 to 2^64-1, and 0x10000000000000000 is 2^64, one
  // too many, so it stays text instead of wrapping. Quotes, !!str and block style force text, and
  // the block form keeps its final newline.
  const Row rows[] = {
      {"", "n:"},         {"~", "n:"},          {"null", "n:"},        {"Null", "n:"},
      {"NULL", "n:"},     {"nULL", "t:nULL"},   {"true", "b:true"},    {"True", "b:true"},
      {"TRUE", "b:true"}, {"false", "b:false"}, {"yes", "t:yes"},      {"on", "t:on"},
      {"42", "i:42"},     {"-1", "i:-1"},       {"+7", "i:7"},         {"007", "i:7"},
      {"0x1F", "i:31"},   {"0o17", "i:15"},     {"0b101", "t:0b101"},  {"0x", "t:0x"},
      {"0xG", "t:0xG"},   {"1_000", "t:1_000"}, {"1.5", "f:1.5"},      {"-.5", "f:-0.5"},
      {"1.", "f:1.0"},    {"1e3", "f:1000.0"},  {"2.5E-3", "f:0.0025"}, {".inf", "f:.inf"},
      {"-.Inf", "f:-.inf"}, {"+.INF", "f:.inf"}, {".nan", "f:.nan"},   {".NaN", "f:.nan"},
      {"18446744073709551615", "i:18446744073709551615"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"0x10000000000000000", "t:0x10000000000000000"},
      {"3603f18a-ec15", "t:3603f18a-ec15"},
      {"1.2.3", "t:1.2.3"},
      {"e3", "t:e3"},
      {"'42'", "t:42"},   {"\"true\"", "t:true"}, {"'null'", "t:null"}, {"''", "t:"},
      {"!!str 42", "t:42"}, {"|\n  42", "t:42\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(resolved("v: " + r.value + "\n"), r.expected);
  }
}

TEST(YamlValue, KeepsMappingOrderAndStructure) {
  auto y = read_yaml("b: 1\na:\n  - x\n  - {k: v}\nc: [1, two]\n");
  ASSERT_TRUE(y.ok()) << y.error();
  ASSERT_TRUE(y->is_map());
  ASSERT_EQ(y->entries().size(), 3u);
  EXPECT_EQ(y->entries()[0].first.as_text(), "b");
  EXPECT_EQ(y->entries()[1].first.as_text(), "a");
  const YamlValue* a = y->find("a");
  // The pointer is tested before the kind because find returns null for an absent key.
  ASSERT_TRUE(a && a->is_list());
  EXPECT_EQ(a->items()[0].as_text(), "x");
  EXPECT_TRUE(a->items()[1].is_map());
  EXPECT_EQ(y->find("c")->items()[1].as_text(), "two");
  EXPECT_EQ(y->find("missing"), nullptr);
}

TEST(YamlValue, RefusesBadDocuments) {
  struct Row {
    std::string name;
    std::string doc;
    std::string error_part;
  };
  // Duplicates are judged on resolved keys, so 1 and 0x1 collide as the integer 1. The empty part
  // in the alias row is found in any message, which leaves just the refusal and the prefix check
  // for that row.
  const Row rows[] = {
      {"empty", "", "no document"},
      {"only comment", "# nothing\n", "no document"},
      {"two documents", "a: 1\n---\nb: 2\n", "more than one document"},
      {"syntax", "a: [1, 2\n", "line"},
      {"duplicate top key", "title: a\ntitle: b\n", "duplicate key `title`"},
      {"duplicate nested key", "d:\n  x: 1\n  x: 2\n", "duplicate key `x` at line 3, column 3"},
      {"duplicate number key", "1: a\n0x1: b\n", "duplicate key `1`"},
      {"unknown alias", "a: *nope\n", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto y = read_yaml(r.doc);
    ASSERT_FALSE(y.ok());
    EXPECT_NE(y.error().find(r.error_part), std::string::npos) << y.error();
    EXPECT_FALSE(y.error().starts_with("yaml-cpp")) << y.error();
  }
  // Keys that only look alike are different keys.
  EXPECT_TRUE(read_yaml("1: a\n'1': b\n").ok());
}

TEST(YamlValue, AliasesRepeatTheirAnchor) {
  auto y = read_yaml("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(y.ok()) << y.error();
  // Equality compares contents, so the alias has to yield the whole mapping and not a reference or
  // an empty value.
  EXPECT_EQ(*y->find("copy"), *y->find("base"));
}

TEST(YamlValue, HostileDocumentsAreRefusedWithinBounds) {
  // Billion laughs: each level repeats the one before ten times.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Level a0 holds ten texts and each further level multiplies by ten, so a4 alone would reach
  // 100,000 of them. The source stays tiny, which means the node limit has to stop it, not the
  // size limit.
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // One large text repeated by many aliases.
  std::string big = "s: &s " + std::string(200000, 'x') + "\nl: [";
  // A hundred aliases of 200,000 bytes come to 20 MB once expanded, past the 4,194,304 limit,
  // although the document itself is only about 200 KB and has few nodes.
  for (int i = 0; i < 100; ++i) big += (i ? ", *s" : "*s");
  big += "]\n";

  struct Row {
    std::string name;
    std::string doc;
    std::string error_part;
  };
  const Row rows[] = {
      {"billion laughs", laughs, "more than 100000 nodes"},
      {"text bomb", big, "more than 4194304 bytes"},
      {"deep flow", std::string(100000, '[') + std::string(100000, ']'), "deeper than 64 levels"},
      {"deep block", [] {
         std::string d;
         // Each key is indented two blanks deeper than the last, nesting 200 mappings without any
         // brackets, so block style meets the same depth limit as flow style.
         for (int i = 0; i < 200; ++i) d += std::string(size_t(i) * 2, ' ') + "k:\n";
         return d;
       }(),
       "deeper than 64 levels"},
      {"too large", "a: " + std::string(kMaxYamlBytes, 'x') + "\n", "larger than 1048576 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto y = read_yaml(r.doc);
    ASSERT_FALSE(y.ok());
    // Matching the limit named in the message proves that the intended bound fired and not another
    // one.
    EXPECT_NE(y.error().find(r.error_part), std::string::npos) << y.error();
  }
  // Sixty-three nested lists stay under the depth limit, which guards against a bound that is too
  // strict.
  std::string nested_ok = std::string(63, '[') + std::string(63, ']');
  EXPECT_TRUE(read_yaml(nested_ok).ok());
}

}  // namespace
}  // namespace velko::core::detect::sigma
