/*
 * Sorts code points by how a terminal shows them and keeps the grid of cells they are drawn into,
 * stored row by row. The width functions and `put` share one classification, so measuring and
 * drawing agree on which characters take two columns, one or none. `put` and `fill` first blank
 * the halves of wide characters they are about to cut, which relies on the old cell contents still
 * being there. `patch_style` changes styles and leaves text alone.
 */
#include "tui/screen.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "util/text.h"

namespace velko::cli::tui {

namespace {

// Combining marks kept on one cell; the rest are dropped, so a text stacked
// with marks cannot make a frame's output grow without bound.
constexpr int kMaxMarksPerCell = 8;

constexpr char32_t kReplacement = 0xFFFD;

enum class CharKind { LineEnd, Drop, Mark, Narrow, Wide };

// Rewrites `cp` to what is drawn in its place, a space for a tab or U+FFFD for a control
// character. Line ends come back unchanged because the callers treat them differently.
CharKind classify(char32_t& cp) {
  if (cp == '\n' || cp == '\r') return CharKind::LineEnd;
  if (cp == '\t') {
    cp = ' ';
    return CharKind::Narrow;
  }
  // Covers the C1 range 0x80 to 0x9F too, where 0x9B alone can start an escape sequence on some
  // terminals.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    cp = kReplacement;
    return CharKind::Narrow;
  }
  // What is left below 0x7F is printable ASCII, which needs no Unicode lookup.
  if (cp < 0x7F) return CharKind::Narrow;
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
  switch (category) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return CharKind::Mark;
    // Invisible format characters (zero-width joiners, direction overrides)
    // and the Unicode line and paragraph separators are not drawn.
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return CharKind::Drop;
    default:
      break;
  }
  // Characters of ambiguous width, such as the box-drawing lines, count as narrow.
  const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return CharKind::Wide;
  return CharKind::Narrow;
}

// `text` as valid UTF-8, copied only when it needs mending.
std::string_view valid_text(std::string_view text, std::string& storage) {
  if (core::util::is_valid_utf8(text)) return text;
  // The returned view points into `storage` here, so the caller must keep it alive as long as the
  // view.
  storage = core::util::utf8_lossy(text);
  return storage;
}

}  // namespace

int char_width(char32_t cp) {
  switch (classify(cp)) {
    case CharKind::Mark:
    case CharKind::Drop:
      return 0;
    case CharKind::Wide:
      return 2;
    default:
      return 1;
  }
}

int text_width(std::string_view text) {
  std::string storage;
  const std::string_view s = valid_text(text, storage);
  int width = 0;
  bool have_base = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = core::util::next_code_point(s, pos);
    switch (classify(cp)) {
      case CharKind::LineEnd:
        cp = kReplacement;
        [[fallthrough]];
      case CharKind::Narrow:
        width += 1;
        have_base = true;
        break;
      case CharKind::Wide:
        width += 2;
        have_base = true;
        break;
      case CharKind::Mark:
        // A mark with nothing before it is drawn on a space of its own, so it costs a column:
        // U+0301 alone measures 1, "a" followed by U+0301 also 1.
        if (!have_base) {
          width += 1;
          have_base = true;
        }
        break;
      case CharKind::Drop:
        break;
    }
  }
  return width;
}

Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<size_t>(width_) * static_cast<size_t>(height_)) {}

const Cell& Screen::cell(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }

// Must run before the cell is overwritten, since the empty text of a continuation is the sole sign
// of a wide character. With one at columns 4 and 5, a write at 5 blanks 4 and a write at 4 blanks
// 5. Row y must be on the screen.
void Screen::split_wide(int x, int y) {
  if (x < 0 || x >= width_) return;
  if (at(x, y).text.empty() && x > 0) at(x - 1, y).text = " ";
  if (x + 1 < width_ && at(x + 1, y).text.empty()) at(x + 1, y).text = " ";
}

int Screen::put(int x, int y, std::string_view text, Style style, int max_width) {
  if (y < 0 || y >= height_ || max_width <= 0 || x >= width_) return 0;
  const long limit = std::min<long>(static_cast<long>(x) + max_width, width_);
  std::string storage;
  const std::string_view s = valid_text(text, storage);
  long col = x;
  long last = -1;  // cell written last by this call, which takes marks
  int marks = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = core::util::next_code_point(s, pos);
    const CharKind kind = classify(cp);
    if (kind == CharKind::LineEnd) break;
    if (kind == CharKind::Drop) continue;
    if (kind == CharKind::Mark && last >= 0) {
      if (marks < kMaxMarksPerCell) {
        core::util::append_utf8(at(static_cast<int>(last), y).text, cp);
        ++marks;
      }
      continue;
    }
    const int w = kind == CharKind::Wide ? 2 : 1;
    if (col + w > limit) break;
    // Characters left of the screen are skipped but still advance `col`, so the rest of the text
    // lands in its proper columns.
    if (col >= 0) {
      const int c = static_cast<int>(col);
      split_wide(c, y);
      if (w == 2) split_wide(c + 1, y);
      Cell& cell = at(c, y);
      cell.text.clear();
      if (kind == CharKind::Mark) cell.text = " ";
      core::util::append_utf8(cell.text, cp);
      cell.style = style;
      if (w == 2) at(c + 1, y) = Cell{"", style};
      last = col;
      // A leading mark has already used one of the places in its cell.
      marks = kind == CharKind::Mark ? 1 : 0;
    }
    col += w;
  }
  return static_cast<int>(col - x);
}

void Screen::fill(const Rect& r, std::string_view ch, Style style) {
  const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.width, width_);
  const int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.height, height_);
  if (x0 >= x1) return;
  // A wide character or a longer string would break the one-column cell rule, so a space takes its
  // place.
  const std::string text = ch.empty() || text_width(ch) != 1 ? std::string(" ") : std::string(ch);
  for (int y = y0; y < y1; ++y) {
    // Only the two edge columns can cut a wide character; pairs inside the rectangle are
    // overwritten whole.
    split_wide(x0, y);
    split_wide(x1 - 1, y);
    for (int x = x0; x < x1; ++x) at(x, y) = Cell{text, style};
  }
}

void Screen::patch_style(const Rect& r, Style patch) {
  const int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.width, width_);
  const int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.height, height_);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      Style& s = at(x, y).style;
      if (patch.fg != Color::Default) s.fg = patch.fg;
      if (patch.bg != Color::Default) s.bg = patch.bg;
      s.bold = s.bold || patch.bold;
      s.reverse = s.reverse || patch.reverse;
    }
  }
}

void Screen::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

std::string Screen::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) out += cell(x, y).text;
  return out;
}

}  // namespace velko::cli::tui
