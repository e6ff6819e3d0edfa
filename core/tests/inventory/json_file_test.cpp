#include "inventory/json_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::core::inventory {
namespace {

// `n` distinct short keys in one object: {"0":0,"1":1,...}.
std::string object_of_keys(size_t n, const std::string& extra = "") {
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += extra.empty() ? "\"end\":true}" : extra + "}";
  return text;
}

TEST(InventoryJson, ReadsWhatTheLibraryBuilderReads) {
  struct Row {
    std::string name;
    std::string text;
    std::optional<std::string> expected;  // compact form; nothing: refused
  };
  const std::vector<Row> rows = {
      {"object", R"({"b":1,"a":[true,null,"x"]})", R"({"b":1,"a":[true,null,"x"]})"},
      {"repeat keeps first place, last value", R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
      {"repeat inside an array element", R"([{"k":1,"k":2},{"k":3}])", R"([{"k":2},{"k":3}])"},
      {"numbers keep their kinds", "[-1,18446744073709551615,1.5]", "[-1,18446744073709551615,1.5]"},
      {"number out of range", "[1e400]", std::nullopt},
      {"white space around", " \n{\"a\":\"\\u00e9\"}\t", "{\"a\":\"é\"}"},
      {"scalar root", "\"text\"", "\"text\""},
      {"empty text", "", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"trailing garbage", "[1]x", std::nullopt},
      {"comment", "{/* c */}", std::nullopt},
      {"invalid UTF-8", "[\"\xff\"]", std::nullopt},
      {"unclosed", R"({"a":[1,2)", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_json_text(row.text);
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      EXPECT_EQ(got->dump(), *row.expected);
    }
  }
}

TEST(InventoryJson, LargeObjectsWithRepeatsMatchTheLibraryBuilder) {
  // Past the scan limit the keys are found through an index: the members
  // and their order must stay those of nlohmann's own builder.
  for (size_t n : {15, 16, 17, 40, 1000}) {
    SCOPED_TRACE(n);
    const std::string text =
        object_of_keys(n, "\"3\":\"again\",\"new\":[1],\"0\":{\"deep\":[{\"0\":1,\"0\":2}]},\"new\":2");
    auto got = parse_json_text(text);
    ASSERT_TRUE(got.has_value());
    const util::Json want = util::Json::parse(text);
    EXPECT_EQ(got->dump(), want.dump());
  }
}

TEST(InventoryJson, DeepNestingNeedsNoStack) {
  const size_t depth = 200000;
  auto got = parse_json_text(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_array());
}

TEST(InventoryJson, ObjectOfManyKeysDoesNotHoldTheScan) {
  // Each key used to be looked up by a scan of the members before it: this
  // object (about 4 MiB, 400000 keys) took 8·10¹⁰ key comparisons, and a
  // 16 MiB assistant file hours, while the daemon's inventory scan waited.
  const size_t n = 400000;
  auto got = parse_json_text(object_of_keys(n));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), n + 1);
  EXPECT_EQ((*got)["399999"], 399999);
}

}  // namespace
}  // namespace velko::core::inventory
