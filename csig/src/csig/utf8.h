// Small UTF-8 helpers of the library (it links nothing of core).
#pragma once

#include <string>
#include <string_view>

namespace velko::csig {

// True for well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Removes leading and trailing Unicode White_Space from valid UTF-8; other
// input is trimmed of ASCII white space only where it is found.
std::string_view trim_white_space(std::string_view s);
// The text as a double-quoted literal with '"', '\\' and control characters
// written as backslash sequences ("\n", "\u{1b}", and "\u{85}" for the C1
// controls U+0080..U+009F).
std::string quoted(std::string_view s);

}  // namespace velko::csig
