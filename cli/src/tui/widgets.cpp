/*
 * Lays styled text out in cells and draws it on a `Screen`, cutting areas into panes and filling
 * them with frames, paragraphs and tables. Wrapping takes a line apart into glyphs, regroups them
 * into runs of blanks and words, and joins them into spans again. Tables fix the column widths
 * first, then pick the first visible row, then draw. No state is kept between calls, so a table's
 * scroll position is worked out afresh on each draw.
 */
#include "tui/widgets.h"

#include <algorithm>

#include "util/text.h"

namespace velko::cli::tui {

namespace {

// One character as drawn, with the marks that follow it.
struct Glyph {
  std::string text;
  Style style;
  int width = 0;
  // Taken from the glyph's first code point; `wrap_line` may break where this value changes.
  bool blank = false;
};

std::vector<Glyph> glyphs_of(const Line& line) {
  std::vector<Glyph> out;
  for (const auto& span : line.spans) {
    const std::string text = core::util::utf8_lossy(span.text);
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t start = pos;
      const char32_t cp = core::util::next_code_point(text, pos);
      const std::string_view piece(text.data() + start, pos - start);
      const int w = char_width(cp);
      // A zero-width code point joins the glyph before it even when it opens a new span, and so
      // takes the earlier span's style. Wrapping then cannot part a mark from its base.
      if (w == 0 && !out.empty()) {
        out.back().text += piece;
        continue;
      }
      out.push_back(Glyph{std::string(piece), span.style, w, core::util::is_white_space(cp)});
    }
  }
  return out;
}

int width_of(const std::vector<Glyph>& g) {
  int w = 0;
  for (const auto& x : g) w += x.width;
  return w;
}

// Merges neighbours of equal style, so a line that was split into glyphs does not end up with one
// span per character.
Line line_of(const std::vector<Glyph>& glyphs) {
  Line line;
  for (const auto& g : glyphs) {
    if (!line.spans.empty() && line.spans.back().style == g.style) {
      line.spans.back().text += g.text;
    } else {
      line.spans.push_back(Span{g.text, g.style});
    }
  }
  return line;
}

}  // namespace

// Gives one line more than there are line feeds: "a\n" yields "a" and an empty line, and an empty
// text yields one empty line.
std::vector<Line> text_lines(std::string_view text, Style style) {
  std::vector<Line> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out.emplace_back(std::string(text.substr(start, nl == std::string_view::npos ? nl : nl - start)), style);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

int put_line(Screen& screen, int x, int y, const Line& line, int width) {
  int used = 0;
  for (const auto& span : line.spans) {
    if (used >= width) break;
    used += screen.put(x + used, y, span.text, span.style, width - used);
  }
  return used;
}

std::pair<Rect, Rect> split_top(const Rect& area, int rows) {
  // The inner `max` keeps the upper bound from falling below 0, which `std::clamp` does not allow.
  // Asking for more rows than there are gives the first part the whole height and leaves the other
  // with none.
  const int h = std::clamp(rows, 0, std::max(area.height, 0));
  return {Rect{area.x, area.y, area.width, h}, Rect{area.x, area.y + h, area.width, area.height - h}};
}

// The bottom part comes first in the pair, then the rest above it: 1 row of an area with y 0 and
// height 24 gives y 23, height 1 and y 0, height 23.
std::pair<Rect, Rect> split_bottom(const Rect& area, int rows) {
  const int h = std::clamp(rows, 0, std::max(area.height, 0));
  return {Rect{area.x, area.y + area.height - h, area.width, h}, Rect{area.x, area.y, area.width, area.height - h}};
}

std::pair<Rect, Rect> split_left(const Rect& area, int columns) {
  const int w = std::clamp(columns, 0, std::max(area.width, 0));
  return {Rect{area.x, area.y, w, area.height}, Rect{area.x + w, area.y, area.width - w, area.height}};
}

Rect draw_titled_block(Screen& screen, const Rect& area, std::string_view title, Style border) {
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  const int right = area.x + area.width - 1, bottom = area.y + area.height - 1;
  // The order matters: the edges overlap at the corners, the corner pieces then replace the
  // crossings, and the title goes over the finished top edge.
  screen.fill(Rect{area.x, area.y, area.width, 1}, "─", border);
  screen.fill(Rect{area.x, bottom, area.width, 1}, "─", border);
  screen.fill(Rect{area.x, area.y, 1, area.height}, "│", border);
  screen.fill(Rect{right, area.y, 1, area.height}, "│", border);
  screen.fill(Rect{area.x, area.y, 1, 1}, "┌", border);
  screen.fill(Rect{right, area.y, 1, 1}, "┐", border);
  screen.fill(Rect{area.x, bottom, 1, 1}, "└", border);
  screen.fill(Rect{right, bottom, 1, 1}, "┘", border);
  if (!title.empty() && area.width > 2) {
    std::string text = " ";
    text += title;
    text += " ";
    screen.put(area.x + 1, area.y, text, Style{}, area.width - 2);
  }
  // The area inside the border, 8 by 2 for a block of 10 by 4.
  return Rect{area.x + 1, area.y + 1, std::max(area.width - 2, 0), std::max(area.height - 2, 0)};
}

// Fills lines greedily: at width 5, "ab cde f" becomes "ab" and "cde f", because 2 + 1 + 3 columns
// do not fit but 3 + 1 + 1 do. `trim` decides about blanks at the start of the line only; those at
// a break or at the end are dropped either way.
std::vector<Line> wrap_line(const Line& line, int width, bool trim) {
  std::vector<Line> out;
  if (width <= 0) return out;
  const std::vector<Glyph> glyphs = glyphs_of(line);
  std::vector<Glyph> current;
  int current_width = 0;
  auto emit = [&] {
    out.push_back(line_of(current));
    current.clear();
    current_width = 0;
  };
  // Places a run at the current position, breaking it where it meets the
  // right edge.
  auto place_broken = [&](const std::vector<Glyph>& run) {
    for (const auto& g : run) {
      // Without the check for an empty line, a wide character at width 1 would put out an empty
      // line ahead of itself.
      if (current_width + g.width > width && !current.empty()) emit();
      current.push_back(g);
      current_width += g.width;
    }
  };
  std::vector<Glyph> pending_blanks;
  size_t i = 0;
  while (i < glyphs.size()) {
    const bool blank = glyphs[i].blank;
    std::vector<Glyph> run;
    while (i < glyphs.size() && glyphs[i].blank == blank) run.push_back(glyphs[i++]);
    if (blank) {
      if (!current.empty()) {
        // Held back until the next word shows whether it stays on this line.
        pending_blanks = std::move(run);
      } else if (!trim) {
        place_broken(run);
      }
      continue;
    }
    const int word_width = width_of(run);
    const int blanks_width = width_of(pending_blanks);
    if (current_width + blanks_width + word_width <= width) {
      current.insert(current.end(), pending_blanks.begin(), pending_blanks.end());
      current.insert(current.end(), run.begin(), run.end());
      current_width += blanks_width + word_width;
    } else {
      // The word moves to a fresh line whole and is broken only if it is wider than that line: at
      // width 4, "abcdefg" becomes "abcd" and "efg".
      if (!current.empty()) emit();
      place_broken(run);
    }
    pending_blanks.clear();
  }
  // An empty line still yields one piece, so it keeps its row in a paragraph.
  if (!current.empty() || out.empty()) emit();
  return out;
}

void draw_paragraph(Screen& screen, const Rect& area, const std::vector<Line>& lines, Wrap wrap) {
  int y = area.y;
  const int bottom = area.y + area.height;
  for (const auto& line : lines) {
    if (y >= bottom) return;
    if (wrap == Wrap::None) {
      put_line(screen, area.x, y++, line, area.width);
      continue;
    }
    for (const auto& piece : wrap_line(line, area.width, wrap == Wrap::Trim)) {
      if (y >= bottom) return;
      put_line(screen, area.x, y++, piece, area.width);
    }
  }
}

// Hands out the base widths from left to right with a one-column gap between columns, then shares
// what remains among the growing ones. Bases 10, 10 and 5 in 18 columns give 10, 7 and 0.
std::vector<int> column_widths(const std::vector<Column>& columns, int width) {
  std::vector<int> widths(columns.size(), 0);
  int remaining = std::max(width, 0);
  for (size_t i = 0; i < columns.size(); ++i) {
    const int spacing = i > 0 ? 1 : 0;
    if (remaining <= spacing) {
      remaining = 0;
      break;
    }
    remaining -= spacing;
    widths[i] = std::min(std::max(columns[i].width, 0), remaining);
    remaining -= widths[i];
  }
  const auto growing = std::count_if(columns.begin(), columns.end(), [](const Column& c) { return c.grows; });
  if (remaining > 0 && growing > 0) {
    const int share = remaining / static_cast<int>(growing);
    // The leftover columns go one by one to the leftmost growing columns: 7 over three of them
    // gives 3, 2 and 2.
    int odd = remaining % static_cast<int>(growing);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!columns[i].grows) continue;
      widths[i] += share + (odd > 0 ? 1 : 0);
      if (odd > 0) --odd;
    }
  }
  return widths;
}

void draw_table(Screen& screen, const Rect& area, const Table& table) {
  if (area.empty()) return;
  const std::vector<int> widths = column_widths(table.columns, area.width);
  std::vector<int> left(widths.size(), area.x);
  // Columns that got width 0 still have a position here, but `put` draws nothing for them.
  for (size_t i = 1; i < widths.size(); ++i) left[i] = left[i - 1] + widths[i - 1] + 1;
  int y = area.y;
  const int bottom = area.y + area.height;
  if (table.header) {
    for (size_t i = 0; i < table.columns.size(); ++i)
      screen.put(left[i], y, table.columns[i].name, fg(Color::DarkGray), widths[i]);
    ++y;
  }
  // The check for no rows must come before the selection is limited, as `size() - 1` would wrap
  // around.
  if (table.rows.empty() || y >= bottom) return;

  std::vector<int> heights;
  heights.reserve(table.rows.size());
  for (const auto& row : table.rows) {
    size_t h = 1;
    for (const auto& cell : row) h = std::max(h, cell.lines.size());
    heights.push_back(static_cast<int>(h));
  }
  std::optional<size_t> selected;
  if (table.selected) selected = std::min(*table.selected, table.rows.size() - 1);
  // The first row drawn: the top one, unless the selected row would then
  // end below the area.
  size_t first = 0;
  if (selected) {
    const int room = bottom - y;
    int used = 0;
    // Walks up from the selected row while whole rows still fit. With ten one-line rows, room for
    // 4 and row 6 selected, it stops at row 3, so rows 3 to 6 are shown. The selected row is taken
    // even when it is taller than the room.
    for (size_t r = *selected + 1; r-- > 0;) {
      if (used + heights[r] > room && r < *selected) break;
      used += heights[r];
      first = r;
    }
  }
  for (size_t r = first; r < table.rows.size() && y < bottom; ++r) {
    const TableRow& row = table.rows[r];
    const int h = std::min(heights[r], bottom - y);
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      const auto& lines = row[i].lines;
      for (int k = 0; k < h && k < static_cast<int>(lines.size()); ++k)
        put_line(screen, left[i], y + k, lines[static_cast<size_t>(k)], widths[i]);
    }
    // Comes after the text, since `put` replaces the style of the cells it writes. The full width
    // is patched, so the highlight also covers the gaps between columns.
    if (selected && r == *selected) screen.patch_style(Rect{area.x, y, area.width, h}, table.highlight);
    y += h;
  }
}

}  // namespace velko::cli::tui
