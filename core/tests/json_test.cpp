/*
 * Pins the exact text that the JSON helpers write and the values and error messages that they
 * read. The write tests compare whole strings, so a changed digit, space or key order fails them.
 * The read tests go from text to tree, then through typed field access, where the wording of
 * errors is part of the contract. The last test holds a fast one-pass reader to the answers of the
 * full library reader.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

// Compares text rather than numbers: a float has to print in its own short form, so 0.85f gives
// "0.85" and not the longer digits it has once widened to double.
TEST(JsonWrite, FloatLayout) {
  struct Row32 {
    float v;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they read back as floats, and NaN and infinity become null
  // because JSON has no text for them. The exponent form starts at different sizes per type: 1e14f
  // prints as "1e14", while the double 1e14 below prints in full.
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
  // The literal is split because b is a hex digit and would join the \xff escape. The byte 0xFF is
  // not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  append_json_string(s, std::string("a\xff" "b"));
  EXPECT_EQ(s, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonRead, StrictParse) {
  struct Row {
    const char* in;
    const char* error;  // empty: accepted
  };
  // A repeated key is refused at the top level and inside a nested object alike. Trailing blanks
  // are accepted, trailing text is not.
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
      // A row holds just a part of the message, so wording around that part may change without
      // failing it.
      EXPECT_NE(v.error().text().find(r.error), std::string::npos) << v.error().text();
    }
  }
  // The brackets balance, so depth is the one reason this text can be refused.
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
  // 4294967296 is 2^32, one more than a u32 can hold. 1.0 is a whole number but was written as a
  // float, so u32 refuses it by type and not by range.
  auto v = parse_strict(R"({"s":"x","n":5,"big":4294967296,"neg":-1,"f":1.0,"l":["a"],"z":null})").value();
  auto f = Fields::of(v).value();
  EXPECT_EQ(f.str("s").value(), "x");
  EXPECT_EQ(f.u32("n").value(), 5u);
  EXPECT_EQ(f.u32("big").error().text(), "json: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(f.u32("neg").error().text(), "json: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(f.u32("f").error().text(), "json: invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(f.str("n").error().text(), "json: invalid type: integer `5`, expected a string");
  EXPECT_EQ(f.str("missing").error().text(), "json: missing field `missing`");
  // An optional read treats null and an absent key alike, while the plain read of an absent key
  // above is an error.
  EXPECT_FALSE(f.opt_str("z").value().has_value());
  EXPECT_FALSE(f.opt_str("missing").value().has_value());
  EXPECT_EQ(f.str_list("l").value(), std::vector<std::string>{"a"});
  // Two choices are joined with "or"; three are listed after "one of".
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

// Repeats survive the parse and count as an error when the repeated key is read. "skip" occurs
// twice but is never asked for, so "a" stays readable; "b" fails in the optional read too, instead
// of passing as absent.
TEST(JsonRead, RepeatsKeptForRecordReaders) {
  auto v = parse_keeping_repeats(R"({"a":1,"skip":0,"skip":[1],"b":2,"b":3})").value();
  auto f = Fields::of(v).value();
  EXPECT_EQ(f.i64("a").value(), 1);
  EXPECT_EQ(f.i64("b").error().text(), "json: duplicate field `b`");
  EXPECT_EQ(f.opt_i64("b").error().text(), "json: duplicate field `b`");
  EXPECT_FALSE(parse_strict(R"({"b":2,"b":3})").ok());
}

// Array items take their names by position. Two items for three names leave "extra" out, three
// items for two names are refused, and an input that is already an object comes back unchanged.
TEST(JsonRead, PositionalRecords) {
  auto obj = positional_to_object(parse_strict(R"(["x",true])").value(), {"name", "flag", "extra"}).value();
  EXPECT_EQ(to_json_text(obj), R"({"name":"x","flag":true})");
  EXPECT_FALSE(positional_to_object(parse_strict("[1,2,3]").value(), {"a", "b"}).ok());
  EXPECT_EQ(to_json_text(positional_to_object(parse_strict(R"({"a":1})").value(), {"a"}).value()), R"({"a":1})");
}

}  // namespace
}  // namespace velko::core::util

namespace velko::core::util {
namespace {

// The same value, member order and number type at every level.
void expect_same_tree(const Json& a, const Json& b) {
  // A failed ASSERT leaves this call alone, and the callers go on with their next member. Types
  // are compared first because the branches below read b as the type found in a.
  ASSERT_EQ(a.type(), b.type()) << to_json_text(a) << " vs " << to_json_text(b);
  if (a.is_object()) {
    // Equal sizes are needed before the walk: the loop tests only ia for its end, and ib would run
    // past the end of a shorter b.
    ASSERT_EQ(a.size(), b.size());
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      EXPECT_EQ(ia.key(), ib.key());
      expect_same_tree(ia.value(), ib.value());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) expect_same_tree(a[i], b[i]);
  } else if (a.is_number_float()) {
    // Bitwise: -0.0 and 0.0 must stay apart.
    EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>()));
    EXPECT_EQ(a.get<double>(), b.get<double>());
  } else {
    EXPECT_EQ(a, b);
  }
}

// The one-pass reader against the library's own reader: every text it takes
// must read as the library reads it, and it must hand back everything the
// full reader refuses or words an error for.
TEST(JsonRead, QuickReaderMatchesFullReader) {
  struct Row {
    std::string in;
    bool quick;  // taken by the one-pass reader
  };
  // The two depths sit on either side of the one-pass reader's limit: 32 levels are taken, 33 are
  // handed back although the text is valid.
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  std::string many_keys = "{";
  // Builds {"k0":0,"k1":1,...,"k16":16}, with a comma before each key but the first. These 17
  // distinct keys are valid JSON, so a row marked false does not have to be a malformed text.
  for (int i = 0; i < 17; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += "}";
  const Row rows[] = {
      {R"({"a":1,"b":{"c":[1,2]},"d":"x","e":null,"f":true,"g":false})", true},
      {" \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n", true},
      {"5", true},
      {R"("top")", true},
      // Number types: unsigned, signed, double; too large for an integer type reads as a double.
      {R"([0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])", true},
      {R"([0.0,-0.0,1.5,1e5,1E-7,2.5e+3,-0.25,4.9e-324,0.1])", true},
      {"[1e-400]", false},  // underflow: the full reader reads it as 0.0
      {"[1e400]", false},
      {"[-1e400]", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[NaN]", false},
      // Strings: escapes, surrogate pairs, multi-byte text, and what the full reader refuses.
      {R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20ac","\ud83d\ude00","\u0000"])", true},
      {"[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"]", true},
      {R"(["\ud83d"])", false},
      {R"(["\ude00"])", false},
      {R"(["\ud83dx"])", false},
      {R"(["\u12"])", false},
      {R"(["\x"])", false},
      {"[\"a\x01\"]", false},
      {"[\"\xC0\xAF\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"\xE2\x82\"]", false},
      {"[\"\xFF\"]", false},
      {std::string("[\"a\0b\"]", 7), false},
      // Structure.
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"k":1,"k":1}})", false},
      {R"({"\u0061":1,"a":2})", false},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"   ", false},
      {"[tru]", false},
      {"[nulls]", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} // note", false},
      {deep32, true},
      {deep33, false},
      {many_keys, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto quick = parse_quick(r.in);
    EXPECT_EQ(quick.has_value(), r.quick);
    // The last argument turns exceptions off, so a text the library refuses gives a discarded
    // value instead of a throw.
    auto full = Json::parse(r.in, nullptr, false);
    if (!quick) continue;
    ASSERT_FALSE(full.is_discarded());
    expect_same_tree(*quick, full);
    EXPECT_EQ(to_json_text(*quick), to_json_text(full));
    // The strict reader has to give the same tree as the library for a text the quick reader took.
    auto strict = parse_strict(r.in);
    ASSERT_TRUE(strict.ok()) << strict.error().text();
    expect_same_tree(*strict, full);
  }
  // A nesting bound below the one-pass reader's own is kept.
  EXPECT_FALSE(parse_quick("[[1]]", 1).has_value());
  // The inner array is the second level, one more than the bound of 1.
  EXPECT_EQ(parse_strict("[[1]]", 1).error().text(), "json: recursion limit exceeded");
}

}  // namespace
}  // namespace velko::core::util
