#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(Text, TrimmedLinesSplitAtLineFeeds) {
  struct Row {
    std::string in;
    std::vector<std::string_view> lines;
  };
  const Row rows[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\r\n  b \n\n", {"a", "b", ""}},  // a final line feed adds no empty line
      {"\n\tx\r", {"", "x"}},
      {"lone\rcarriage", {"lone\rcarriage"}},  // only a carriage return before a line feed goes
  };
  for (const auto& r : rows) {
    TrimmedLines lines(r.in);
    std::vector<std::string_view> got;
    for (std::string_view line; lines.next(line);) got.push_back(line);
    EXPECT_EQ(got, r.lines) << r.in;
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

// A Codex configuration holding the bytes E9 E9 once made trimming read past
// the end of the text and throw.
TEST(Text, TextThatIsNotUtf8IsTreatedAsBytes) {
  struct Row {
    const char* name;
    std::string in;
    std::string trimmed;
    std::string lowered;
    std::string first_two;  // take_chars(in, 2)
  };
  const Row rows[] = {
      {"E9 E9", "\xE9\xE9", "\xE9\xE9", "\xE9\xE9", "\xE9\xE9"},
      {"E9 E9 in spaces", "  \xE9\xE9 \n", "\xE9\xE9", "  \xE9\xE9 \n", "  "},
      {"truncated at the end", "A \xE2\x82", "A \xE2\x82", "a \xE2\x82", "A "},
      {"lone continuation first", "\x80 X", "\x80 X", "\x80 x", "\x80 "},
      {"invalid between letters", "\xC3\x89T\xFF\xC3\x89", "\xC3\x89T\xFF\xC3\x89",
       "\xC3\xA9t\xFF\xC3\xA9", "\xC3\x89T"},
      {"no-break space after a stray byte", "x\xA0\xC2\xA0", "x\xA0", "x\xA0\xC2\xA0", "x\xA0"},
      {"four-byte lead alone at the end", "Z\xF0", "Z\xF0", "z\xF0", "Z\xF0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(trim_white_space(r.in), r.trimmed);
    EXPECT_EQ(to_lower(r.in), r.lowered);
    EXPECT_EQ(take_chars(r.in, 2), r.first_two);
    EXPECT_LE(char_count(r.in), r.in.size());
    // Walking forwards and backwards stays inside the text and ends.
    size_t forward = 0, steps = 0;
    while (forward < r.in.size() && steps <= r.in.size()) {
      (void)next_code_point(r.in, forward);
      ++steps;
    }
    EXPECT_EQ(forward, r.in.size());
    size_t back = r.in.size();
    steps = 0;
    while (back > 0 && steps <= r.in.size()) {
      (void)prev_code_point(r.in, back);
      ++steps;
    }
    EXPECT_EQ(back, 0u);
  }
  size_t pos = 0;
  EXPECT_EQ(next_code_point("\xE9\xE9", pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
  size_t end = 2;
  EXPECT_EQ(prev_code_point("\xE9\xE9", end), U'\uFFFD');
  EXPECT_EQ(end, 1u);
}

}  // namespace
}  // namespace velko::core::util
