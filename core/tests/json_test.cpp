#include "util/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

TEST(JsonWrite, FloatLayout) {
  struct Row32 {
    float v;
    const char* text;
  };
  const Row32 rows32[] = {{1.0f, "1.0"},     {0.85f, "0.85"},   {1e-7f, "1e-7"},       {1e14f, "1e14"},
                          {0.95f, "0.95"},   {0.0f, "0.0"},     {-2.5f, "-2.5"},       {0.3f, "0.3"},
                          {123456.0f, "123456.0"}, {1.5e-5f, "0.000015"}, {std::nanf(""), "null"},
                          {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& r : rows32) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(format_float32(r.v), r.text);
  }
  struct Row64 {
    double v;
    const char* text;
  };
  const Row64 rows64[] = {{1.0, "1.0"}, {0.1, "0.1"}, {1e14, "100000000000000.0"}, {1e-7, "1e-7"},
                          {1e16, "1e16"}, {1.5e300, "1.5e300"}, {0.0001, "0.0001"}, {123.456, "123.456"}};
  for (const auto& r : rows64) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(format_float64(r.v), r.text);
  }
}

TEST(JsonWrite, WriterAndEscapes) {
  JsonWriter w;
  w.begin_object().key("a").str("x\"\\\n\x01/é").key("b").begin_array().i64(-1).u64(2).boolean(true).null().end_array();
  w.key("c").value(Json::parse(R"({"z":1,"a":[0.5]})")).end_object();
  EXPECT_EQ(w.text(), R"({"a":"x\"\\\n\u0001/é","b":[-1,2,true,null],"c":{"z":1,"a":[0.5]}})");
  std::string s;
  append_json_string(s, std::string("a\xff" "b"));
  EXPECT_EQ(s, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonRead, StrictParse) {
  struct Row {
    const char* in;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {R"({"a":1,"b":{"c":[1,2]}})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
      {R"({"a":1} x)", "syntax error"},
      {R"({"a":1}  )", ""},
      {"", "syntax error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto v = parse_strict(r.in);
    if (*r.error == 0) {
      EXPECT_TRUE(v.ok()) << v.error().text();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_NE(v.error().text().find(r.error), std::string::npos) << v.error().text();
    }
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto d = parse_strict(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "json: recursion limit exceeded");
  // Key order is kept.
  auto ordered = parse_strict(R"({"z":1,"a":2,"m":3})");
  EXPECT_EQ(to_json_text(*ordered), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonRead, TypedFields) {
  auto v = parse_strict(R"({"s":"x","n":5,"big":4294967296,"neg":-1,"f":1.0,"l":["a"],"z":null})").value();
  auto f = Fields::of(v).value();
  EXPECT_EQ(f.str("s").value(), "x");
  EXPECT_EQ(f.u32("n").value(), 5u);
  EXPECT_EQ(f.u32("big").error().text(), "json: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(f.u32("neg").error().text(), "json: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(f.u32("f").error().text(), "json: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(f.str("n").error().text(), "json: invalid type: integer `5`, expected a string");
  EXPECT_EQ(f.str("missing").error().text(), "json: missing field `missing`");
  EXPECT_FALSE(f.opt_str("z").value().has_value());
  EXPECT_FALSE(f.opt_str("missing").value().has_value());
  EXPECT_EQ(f.str_list("l").value(), std::vector<std::string>{"a"});
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).text(), "json: unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).text(), "json: unknown variant `x`, expected `a` or `b`");
}

TEST(JsonWrite, Pretty) {
  auto v = parse_strict(R"({"ok":true,"data":[1,{"a":0.5}],"e":{}})").value();
  EXPECT_EQ(to_json_pretty(v), "{\n  \"ok\": true,\n  \"data\": [\n    1,\n    {\n      \"a\": 0.5\n    }\n  ],\n  \"e\": {}\n}");
}

}  // namespace
}  // namespace velko::core::util

namespace velko::core::util {
namespace {

TEST(JsonRead, RepeatsKeptForRecordReaders) {
  auto v = parse_keeping_repeats(R"({"a":1,"skip":0,"skip":[1],"b":2,"b":3})").value();
  auto f = Fields::of(v).value();
  EXPECT_EQ(f.i64("a").value(), 1);
  EXPECT_EQ(f.i64("b").error().text(), "json: duplicate field `b`");
  EXPECT_EQ(f.opt_i64("b").error().text(), "json: duplicate field `b`");
  EXPECT_FALSE(parse_strict(R"({"b":2,"b":3})").ok());
}

TEST(JsonRead, PositionalRecords) {
  auto obj = positional_to_object(parse_strict(R"(["x",true])").value(), {"name", "flag", "extra"}).value();
  EXPECT_EQ(to_json_text(obj), R"({"name":"x","flag":true})");
  EXPECT_FALSE(positional_to_object(parse_strict("[1,2,3]").value(), {"a", "b"}).ok());
  EXPECT_EQ(to_json_text(positional_to_object(parse_strict(R"({"a":1})").value(), {"a"}).value()), R"({"a":1})");
}

}  // namespace
}  // namespace velko::core::util
