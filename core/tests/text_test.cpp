#include "util/text.h"

#include <gtest/gtest.h>

namespace velko::core::util {
namespace {

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                       // truncated three-byte sequence: one mark
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                   // truncated four-byte sequence
      {"\xC0\x80", R + R},                   // overlong: each byte
      {"\xED\xA0\x80", R + R + R},           // surrogate: each byte
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(utf8_lossy(r.in), r.out);
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.out);
  }
}

TEST(Text, UnicodeHelpers) {
  EXPECT_EQ(to_lower("HeLLo"), "hello");
  EXPECT_EQ(to_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full mapping: two code points
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");     // final sigma
  EXPECT_EQ(ascii_lower("ÀBC"), "Àbc");
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_EQ(trim_end_white_space("x \t\u00A0"), "x");
  EXPECT_EQ(trim_white_space("\u2003 x y \n"), "x y");
  EXPECT_EQ(char_count("héllo✓"), 6u);
  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("hé", 10), "hé");
}

}  // namespace
}  // namespace velko::core::util
