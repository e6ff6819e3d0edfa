// The console's frame as a grid of terminal cells, independent of any
// terminal: the views draw into a `Screen`, the terminal backend copies it to
// the terminal, and tests compare its rows with expected text.
//
// A cell holds one character as the terminal shows it: a base code point
// followed by the zero-width combining marks that belong to it. A wide
// character (East Asian Wide or Fullwidth) takes two cells: the left one
// holds it, the right one is a continuation whose text is empty and which the
// backend skips. No cell ever holds a control character, so text from the
// daemon or the backend cannot send escape sequences to the terminal.
//
// Not thread-safe; the console draws on its main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velko::cli::tui {

// Colours the console uses. `Default` is the terminal's own foreground or
// background. `Gray` is the normal-intensity white, `DarkGray` the bright
// black of 16-colour terminals.
enum class Color : uint8_t { Default, Black, Red, Green, Yellow, Cyan, Gray, DarkGray };

struct Style {
  Color fg = Color::Default;
  Color bg = Color::Default;
  bool bold = false;
  bool reverse = false;

  friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style fg(Color c) { return Style{c, Color::Default, false, false}; }
inline constexpr Style bold(Style s) { return Style{s.fg, s.bg, true, s.reverse}; }

struct Cell {
  std::string text = " ";  // empty: right half of the wide character to its left
  Style style;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// A rectangle of cells; `x`, `y` is its top-left cell.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Number of terminal columns a text takes when drawn: one per character, two
// for a wide one, none for a combining mark; control characters count as the
// one-column replacement they are drawn as. Invalid UTF-8 is read lossily.
int text_width(std::string_view text);
// Columns of one code point drawn after another character: 0 for a
// combining mark or an invisible format character, 2 for a wide character,
// 1 otherwise (control characters included, as their replacement).
int char_width(char32_t cp);

class Screen {
 public:
  // A blank screen; negative sizes count as 0.
  Screen(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  // The cell at column x, row y; both must lie on the screen.
  const Cell& cell(int x, int y) const;

  // Draws `text` from column x of row y in `style`, in at most `max_width`
  // columns and never beyond the screen's edge, and returns the number of
  // columns written. Drawing stops at the first line feed. A wide character
  // that would stand across the limit is not drawn; combining marks join
  // the character before them (a leading one gets a space as its base);
  // tabs become spaces and other control characters U+FFFD. Positions off
  // the screen draw nothing.
  int put(int x, int y, std::string_view text, Style style, int max_width);

  // Sets every cell of `r` (cut to the screen) to the character `ch` (one
  // column wide, a space when empty) in `style`.
  void fill(const Rect& r, std::string_view ch, Style style);

  // Lays `patch` over the styles of the cells of `r`, keeping their text: a
  // colour of the patch other than `Default` replaces the cell's, bold and
  // reverse are added. This is how a selected row is highlighted.
  void patch_style(const Rect& r, Style patch);

  // Blanks the whole screen.
  void clear();

  // The text of row y as the terminal shows it (continuation cells left
  // out), trailing spaces kept; for tests and logs.
  std::string row_text(int y) const;

 private:
  Cell& at(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }
  // Blanks the halves of a wide character that a write at (x, y) breaks.
  void split_wide(int x, int y);

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

class App;

// Draws the whole console for the state `app` into `screen` (its size is the
// terminal's). Reads `app` only; never fails.
void render(const App& app, Screen& screen);

}  // namespace velko::cli::tui
