// A key press as the console's event loop sees it, independent of the
// terminal library. Modifiers are not carried: a letter typed with Control
// or Alt arrives as the letter itself.
#pragma once

namespace velko::cli::tui {

enum class KeyCode { Char, Enter, Backspace, Left, Right, Up, Down, Tab, Esc, Other };

struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // the character, for KeyCode::Char only

  static Key chr(char32_t c) { return Key{KeyCode::Char, c}; }
  static Key of(KeyCode c) { return Key{c, 0}; }
  bool is(char32_t c) const { return code == KeyCode::Char && ch == c; }
  bool operator==(const Key&) const = default;
};

}  // namespace velko::cli::tui
