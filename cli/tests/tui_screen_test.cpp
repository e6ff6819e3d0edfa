#include "tui/screen.h"

#include <gtest/gtest.h>

namespace velko::cli::tui {
namespace {

TEST(TuiScreen, PutClipsToTheWidthInColumns) {
  struct Case {
    const char* name;
    std::string text;
    int x;
    int max_width;
    std::string row;  // the 8-column row afterwards
    int written;
  };
  const Case cases[] = {
      {"fits", "abc", 0, 8, "abc     ", 3},
      {"cut at the limit", "abcdef", 1, 3, " abc    ", 3},
      {"cut at the screen edge", "abcdef", 5, 10, "     abc", 3},
      {"zero width", "abc", 0, 0, "        ", 0},
      {"off the screen", "abc", 8, 4, "        ", 0},
      {"starts left of the screen", "abcdef", -2, 8, "cdef    ", 6},
      {"wide characters take two columns", "日本", 0, 8, "日本    ", 4},
      {"a wide character across the limit is left out", "a日本", 0, 4, "a日     ", 3},
      {"combining marks join their base", "e\u0301te\u0301", 0, 8, "e\u0301te\u0301     ", 3},
      {"a mark after the limit still joins the last character", "abe\u0301x", 0, 3, "abe\u0301     ", 3},
      {"a leading mark gets a space as its base", "\u0301a", 0, 8, " \u0301a      ", 2},
      {"stops at the first line feed", "one\ntwo", 0, 8, "one     ", 3},
      {"stops at a carriage return", "one\r\n", 0, 8, "one     ", 3},
      {"tab becomes a space", "a\tb", 0, 8, "a b     ", 3},
      {"escape becomes a replacement character", "a\x1b[2Jb", 0, 8, "a\uFFFD[2Jb  ", 6},
      {"C1 control becomes a replacement character", "a\u009bb", 0, 8, "a\uFFFDb     ", 3},
      {"invalid UTF-8 is read lossily", "a\xff" "b", 0, 8, "a\uFFFDb     ", 3},
      {"format characters are not drawn", "a\u200d\u202eb", 0, 8, "ab      ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(8, 1);
    EXPECT_EQ(s.put(c.x, 0, c.text, Style{}, c.max_width), c.written);
    EXPECT_EQ(s.row_text(0), c.row);
  }
}

TEST(TuiScreen, TextWidthCountsColumns) {
  EXPECT_EQ(text_width(""), 0);
  EXPECT_EQ(text_width("abc"), 3);
  EXPECT_EQ(text_width("日本"), 4);
  EXPECT_EQ(text_width("e\u0301"), 1);
  EXPECT_EQ(text_width("●○✓✗—…"), 6);
  EXPECT_EQ(text_width("\u26A0"), 1);
}

TEST(TuiScreen, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Screen s(6, 1);
  s.put(0, 0, "日本語", Style{}, 6);
  s.put(1, 0, "x", Style{}, 1);  // right half of 日
  EXPECT_EQ(s.row_text(0), " x本語");
  s.put(2, 0, "y", Style{}, 1);  // left half of 本
  EXPECT_EQ(s.row_text(0), " xy 語");
  s.fill(Rect{5, 0, 1, 1}, " ", Style{});  // right half of 語
  EXPECT_EQ(s.row_text(0), " xy   ");
}

TEST(TuiScreen, MarksOnOneCellAreBounded) {
  Screen s(3, 1);
  std::string text = "a";
  for (int i = 0; i < 100; ++i) text += "\u0301";
  EXPECT_EQ(s.put(0, 0, text, Style{}, 3), 1);
  EXPECT_EQ(s.cell(0, 0).text.size(), 1u + 8 * 2);
}

TEST(TuiScreen, FillAndPatchStyle) {
  Screen s(4, 2);
  s.put(0, 0, "ab", fg(Color::Red), 4);
  s.fill(Rect{2, 0, 5, 5}, "─", fg(Color::Yellow));
  EXPECT_EQ(s.row_text(0), "ab──");
  EXPECT_EQ(s.row_text(1), "  ──");
  s.patch_style(Rect{0, 0, 3, 1}, Style{Color::Black, Color::Cyan, false, false});
  EXPECT_EQ(s.cell(0, 0).style, (Style{Color::Black, Color::Cyan, false, false}));
  s.patch_style(Rect{0, 0, 1, 1}, Style{Color::DarkGray, Color::Default, false, true});
  EXPECT_EQ(s.cell(0, 0).style, (Style{Color::DarkGray, Color::Cyan, false, true}));
  EXPECT_EQ(s.cell(3, 0).style, fg(Color::Yellow));
  s.clear();
  EXPECT_EQ(s.row_text(0), "    ");
  EXPECT_EQ(s.cell(0, 0).style, Style{});
}

}  // namespace
}  // namespace velko::cli::tui
