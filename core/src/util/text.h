// Text helpers: lossy UTF-8 decoding, validation, and the Unicode operations
// the rules name (full lower-case mapping, White_Space, character counts).
// Unicode properties come from ICU; nothing here depends on the C locale.
// All functions are pure and thread-safe, and take any bytes: where a
// function reads code points, a byte that is not part of well-formed UTF-8
// reads as one U+FFFD (never past the end, never an exception).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velko::core::util {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Decodes `bytes` as UTF-8, replacing each maximal invalid subpart with one
// U+FFFD, so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);
// Decodes `len` bytes (no NUL terminator needed).
inline std::string utf8_lossy(const char* data, size_t len) { return utf8_lossy(std::string_view(data, len)); }

// Full Unicode lower-case mapping of UTF-8 text (context-sensitive final
// sigma included; locale-independent). Bytes that are not UTF-8 are kept.
std::string to_lower(std::string_view utf8);
// ASCII-only lower-casing; other bytes are kept.
std::string ascii_lower(std::string_view s);
// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t cp);
// Removes leading/trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_end_white_space(std::string_view utf8);
std::string_view trim_start_white_space(std::string_view utf8);

// The lines of a text, one at a time: each without its line feed and a
// carriage return before it, trimmed of White_Space. A final line feed ends
// the last line (no empty line after it).
//   TrimmedLines lines(text);
//   for (std::string_view line; lines.next(line);) ...
class TrimmedLines {
 public:
  explicit TrimmedLines(std::string_view text) : text_(text) {}
  // The next line into `line`; false when the text is used up.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};
// Number of code points (not bytes) of valid UTF-8 text; other text counts
// each byte that is not a continuation byte.
size_t char_count(std::string_view utf8);
// The first `n` code points (an invalid byte counting as one).
std::string_view take_chars(std::string_view utf8, size_t n);

// Decodes one code point at `pos`, advancing `pos`; U+FFFD for a maximal
// invalid subpart (skipped whole) and at the end of the text.
char32_t next_code_point(std::string_view utf8, size_t& pos);
// Decodes the code point that ends at `end` (exclusive), moving `end` back;
// U+FFFD for a byte that ends no well-formed sequence (one byte back) and at
// the start of the text.
char32_t prev_code_point(std::string_view utf8, size_t& end);
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` of any bytes, advancing `pos`, as
// `utf8_lossy` reads them: a maximal invalid subpart is one U+FFFD.
char32_t next_code_point_lossy(std::string_view bytes, size_t& pos);
// Unicode simple case folding (the C and S mappings of CaseFolding.txt):
// two characters are equal ignoring case when their folds are equal.
char32_t simple_fold(char32_t cp);

}  // namespace velko::core::util
