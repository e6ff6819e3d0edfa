// The drawing pieces every console view shares: styled text lines, layout
// splits, titled blocks, paragraphs and the content table. All of them draw
// into a `Screen` and never fail; whatever does not fit is cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.h"

namespace velko::cli::tui {

// A piece of text in one style.
struct Span {
  std::string text;
  Style style;
};

// One line of text made of spans.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::string text, Style style = Style{}) { spans.push_back(Span{std::move(text), style}); }
  Line(std::vector<Span> s) : spans(std::move(s)) {}
};

// Lines from a text split at its line feeds, all in one style.
std::vector<Line> text_lines(std::string_view text, Style style = Style{});

// Draws the spans of `line` from (x, y) in at most `width` columns; returns
// the columns written.
int put_line(Screen& screen, int x, int y, const Line& line, int width);

// Splits: the top `rows` rows of `area` (at most its height) and the rest.
std::pair<Rect, Rect> split_top(const Rect& area, int rows);
// The bottom `rows` rows of `area` (at most its height) and the rest above.
std::pair<Rect, Rect> split_bottom(const Rect& area, int rows);
// The left `columns` columns of `area` (at most its width) and the rest.
std::pair<Rect, Rect> split_left(const Rect& area, int columns);

// Draws borders on all four sides of `area` in the single-line set, in
// `border` style, with `title` (when not empty) at the top left as one space,
// the title and one space, in no colour. Returns the area inside the borders.
Rect draw_titled_block(Screen& screen, const Rect& area, std::string_view title, Style border = Style{});

enum class Wrap {
  None,       // lines longer than the area are cut
  Trim,       // wrapped at word boundaries, leading blanks of every line removed
  KeepBlanks  // wrapped at word boundaries, leading blanks kept
};

// Wraps one line at word boundaries into lines of at most `width` columns;
// a word longer than the width is broken. A line without text stays one
// empty line.
std::vector<Line> wrap_line(const Line& line, int width, bool trim);

// Draws `lines` from the top of `area`, wrapped as `wrap` says; rows past the
// bottom are not drawn.
void draw_paragraph(Screen& screen, const Rect& area, const std::vector<Line>& lines, Wrap wrap);

// A column of a content table: its width is `width` columns, or at least
// `width` columns and a share of the remaining width when `grows`.
struct Column {
  std::string name;
  int width = 0;
  bool grows = false;
};

inline Column fixed(std::string name, int width) { return Column{std::move(name), width, false}; }
inline Column at_least(std::string name, int width) { return Column{std::move(name), width, true}; }

// One cell: its lines (a row is as high as its highest cell).
struct TableCell {
  std::vector<Line> lines;

  TableCell() = default;
  TableCell(std::string text, Style style = Style{}) { lines.emplace_back(std::move(text), style); }
  TableCell(std::vector<Line> l) : lines(std::move(l)) {}
};

using TableRow = std::vector<TableCell>;

// The widths of `columns` within `width` columns, one column of space
// between neighbours: fixed and minimum widths first, left to right, as far
// as they fit; what is left is shared by the growing columns, the first ones
// taking the odd columns.
std::vector<int> column_widths(const std::vector<Column>& columns, int width);

struct Table {
  std::vector<Column> columns;
  bool header = true;          // a header row with the column names in dark gray
  std::vector<TableRow> rows;
  std::optional<size_t> selected;  // the highlighted row; the table scrolls to show it
  Style highlight;             // laid over the whole selected row
};

// Draws `table` into `area` (the inside of its block).
void draw_table(Screen& screen, const Rect& area, const Table& table);

}  // namespace velko::cli::tui
