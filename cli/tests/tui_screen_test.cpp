/*
 * Checks the character grid that the console draws on, and the widgets built on top of it. Text
 * enters through put, which turns UTF-8 into cells measured in terminal columns; row_text and cell
 * read the result back. The widget tests cover how widths are shared between columns, how text
 * wraps, and how tables and titled blocks cut what does not fit. Width is counted in columns
 * throughout, so wide characters take two and combining marks none.
 */
#include "tui/screen.h"
#include "tui/widgets.h"

#include <gtest/gtest.h>

namespace velko::cli::tui {
namespace {

// The return value counts the columns the text used, not those that became visible: "abcdef" at x
// = -2 leaves only "cdef" on the row but returns 6. A wide character is placed whole or not at
// all, so "a日本" with a limit of 4 stops after 3 columns. Text ends at the first line break, while
// other control characters still take a column, as a space or a replacement character.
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

// The three characters hold columns 0-1, 2-3 and 4-5. Writing into one half must blank the other,
// because half a wide character cannot be shown and would shift the rest of the row. Thus x at
// column 1 blanks column 0, y at column 2 blanks column 3, and the fill at column 5 blanks column
// 4.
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
  // One byte for the letter plus eight marks of two bytes each gives 17; the other 92 marks are
  // dropped, so hostile or broken text cannot grow a cell without limit.
  EXPECT_EQ(s.cell(0, 0).text.size(), 1u + 8 * 2);
}

TEST(TuiScreen, FillAndPatchStyle) {
  Screen s(4, 2);
  s.put(0, 0, "ab", fg(Color::Red), 4);
  // The rectangle reaches beyond the 4 x 2 screen and is clipped to columns 2-3 of both rows.
  s.fill(Rect{2, 0, 5, 5}, "─", fg(Color::Yellow));
  EXPECT_EQ(s.row_text(0), "ab──");
  EXPECT_EQ(s.row_text(1), "  ──");
  s.patch_style(Rect{0, 0, 3, 1}, Style{Color::Black, Color::Cyan, false, false});
  EXPECT_EQ(s.cell(0, 0).style, (Style{Color::Black, Color::Cyan, false, false}));
  // A Default background in a patch leaves the cell's own background alone, which is why Cyan from
  // the previous patch is still there while the foreground changes.
  s.patch_style(Rect{0, 0, 1, 1}, Style{Color::DarkGray, Color::Default, false, true});
  EXPECT_EQ(s.cell(0, 0).style, (Style{Color::DarkGray, Color::Cyan, false, true}));
  EXPECT_EQ(s.cell(3, 0).style, fg(Color::Yellow));
  s.clear();
  EXPECT_EQ(s.row_text(0), "    ");
  EXPECT_EQ(s.cell(0, 0).style, Style{});
}

}  // namespace
}  // namespace velko::cli::tui

namespace velko::cli::tui {
namespace {

// One blank column separates neighbours and is taken off before the rest is shared. For a width of
// 14 the minimums 2 + 3 + 2 and two gaps use 9; the remaining 5 are split 3 and 2, giving 5, 3, 4.
// For a width of 8 the first column takes 5 and its gap 1, so the second gets 2 and the third
// nothing.
TEST(TuiWidgets, ColumnWidths) {
  struct Case {
    const char* name;
    std::vector<Column> columns;
    int width;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {"fixed columns keep their width", {fixed("a", 3), fixed("b", 4)}, 20, {3, 4}},
      {"growing columns share the rest, the first taking the odd one",
       {at_least("a", 2), fixed("b", 3), at_least("c", 2)}, 14, {5, 3, 4}},
      {"a narrow area cuts the columns from the right", {fixed("a", 5), at_least("b", 5), fixed("c", 5)}, 8, {5, 2, 0}},
      {"no room at all", {fixed("a", 5)}, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_widths(c.columns, c.width), c.widths);
  }
}

// Joins the spans of each line, so that wrapping can be compared without regard to how the text
// was divided into styled pieces.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& span : l.spans) s += span.text;
    out.push_back(s);
  }
  return out;
}

// With trim off, the leading blanks count toward the width: "  aaa" fills 5 of 6 columns and "bbb"
// moves to the next line, which gets no indent.
TEST(TuiWidgets, WrapLine) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    bool trim;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"at word boundaries", "one two three", 8, true, {"one two", "three"}},
      {"a long word is broken", "abcdefghij", 4, true, {"abcd", "efgh", "ij"}},
      {"leading blanks trimmed", "  indented text", 20, true, {"indented text"}},
      {"leading blanks kept", "  indented text", 20, false, {"  indented text"}},
      {"kept blanks start only the first line", "  aaa bbb", 6, false, {"  aaa", "bbb"}},
      {"wide characters count two columns", "日本語 テスト", 7, true, {"日本語", "テスト"}},
      {"a wide character does not straddle the edge", "日本語", 5, true, {"日本", "語"}},
      {"combining marks add no width", "e\u0301e\u0301e\u0301 x", 5, true, {"e\u0301e\u0301e\u0301 x"}},
      {"empty text is one empty line", "", 5, true, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(wrap_line(Line(c.text), c.width, c.trim)), c.lines);
  }
  // Styles survive the wrap.
  const auto lines = wrap_line(Line({Span{"red ", fg(Color::Red)}, Span{"green", fg(Color::Green)}}), 5, true);
  // Four columns of "red " and five of "green" exceed 5, so the break falls between the spans. The
  // assertion stops the test before lines[1] is indexed if there was no break.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].spans[0].style, fg(Color::Red));
  EXPECT_EQ(lines[1].spans[0].text, "green");
  EXPECT_EQ(lines[1].spans[0].style, fg(Color::Green));
}

// The columns take 6 + 1 + 4 = 11 of the 15, so four blanks remain on the right. Six wide
// characters need 12 columns and are cut to three; five accented letters are cut to four.
TEST(TuiWidgets, TableCellsAreCutAtTheirColumnInColumns) {
  Screen s(15, 2);
  Table t;
  t.columns = {fixed("name", 6), fixed("v", 4)};
  t.rows = {{TableCell("日本語テスト"), TableCell("e\u0301e\u0301e\u0301e\u0301e\u0301")}};
  draw_table(s, s.area(), t);
  EXPECT_EQ(s.row_text(0), "name   v       ");
  EXPECT_EQ(s.row_text(1), "日本語 e\u0301e\u0301e\u0301e\u0301    ");
  t.rows = {{TableCell("a日本語"), TableCell("x")}};
  s.clear();
  draw_table(s, s.area(), t);
  EXPECT_EQ(s.row_text(1), "a日本  x       ") << "a wide character that would cross the column is left out";
}

// The border takes one cell on each side, leaving 10 x 1 inside. The title begins with a blank and
// has the same 10 columns, so "a long title" is cut after nine characters and the corner survives.
TEST(TuiWidgets, TitledBlock) {
  Screen s(12, 3);
  const Rect inner = draw_titled_block(s, s.area(), "a long title", fg(Color::Yellow));
  EXPECT_EQ(inner, (Rect{1, 1, 10, 1}));
  EXPECT_EQ(s.row_text(0), "┌ a long ti┐");
  EXPECT_EQ(s.row_text(1), "│          │");
  EXPECT_EQ(s.row_text(2), "└──────────┘");
  EXPECT_EQ(s.cell(0, 0).style, fg(Color::Yellow));
  EXPECT_EQ(s.cell(2, 0).style, Style{});
}

}  // namespace
}  // namespace velko::cli::tui
