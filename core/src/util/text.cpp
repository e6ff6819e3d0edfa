/*
 * Decodes, validates, case-maps, trims and counts UTF-8 text byte by byte, calling ICU only for
 * case mapping and white-space properties. One classifier decides what a well-formed sequence is,
 * and validation, lossy copying and stepping forwards or backwards all build on it, so they agree
 * on where a malformed part begins. Trimming and prefix functions return views into the caller's
 * buffer, which must outlive them, while functions returning strings allocate their own.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace velko::core::util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], or 0 when the bytes at
// i start an invalid one; `bad_len` is then the length of the maximal invalid
// subpart (at least 1), as Unicode's "substitution of maximal subparts".
size_t utf8_seq(std::string_view s, size_t i, size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // C0 and C1 are excluded above because they could only begin overlong forms of ASCII.
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The second byte carries the range limits: E0 and F0 raise its minimum to reject overlong
    // forms, ED lowers its maximum to reject surrogates, and F4 lowers it to stop at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out of the bad length, since it may start a valid sequence. For
      // E2 82 41 the failure is at k = 2, so two bytes are skipped and 'A' is read next.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = utf8_seq(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Moves pos past one code point or one malformed part, so a loop over non-empty input makes
// progress. U+FFFD can also be a genuine character in the text, so it does not prove an error.
char32_t next_code_point(std::string_view s, size_t& pos) {
  if (pos >= s.size()) {
    pos = s.size();
    return kReplacement;
  }
  size_t bad;
  const size_t n = utf8_seq(s, pos, bad);
  if (n == 0) {
    pos += bad;
    return kReplacement;
  }
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The shift keeps just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

// Requires pos < s.size(), because the first byte is read without a bounds check.
char32_t next_code_point_lossy(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t bad;
  if (utf8_seq(s, pos, bad) == 0) {
    pos += bad;
    return 0xFFFD;
  }
  return next_code_point(s, pos);
}

// Simple folding maps one code point to exactly one, so U+00DF stays itself rather than becoming
// "ss".
char32_t simple_fold(char32_t cp) { return char32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT)); }

char32_t prev_code_point(std::string_view s, size_t& end) {
  if (end == 0) return kReplacement;
  end = std::min(end, s.size());
  // A well-formed sequence is at most four bytes long and ends exactly at
  // `end`; anything else steps back over one byte.
  size_t start = end - 1;
  const size_t lowest = end >= 4 ? end - 4 : 0;
  while (start > lowest && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t p = start;
  size_t bad;
  // The length must match exactly: in 'a' followed by a stray 80, the scan reaches 'a' but its
  // length 1 is not 2, so only the stray byte is stepped over.
  if (utf8_seq(s, start, bad) == end - start) {
    char32_t cp = next_code_point(s, p);
    end = start;
    return cp;
  }
  --end;
  return kReplacement;
}

// Expects a Unicode scalar value; surrogates are not filtered. U+20AC takes the three-byte branch
// and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {

// ICU's lower-case mapping of well-formed UTF-8 text; the text unchanged
// when ICU fails (or the text is beyond its 32-bit lengths).
std::string icu_lower(std::string_view s) {
  // The cap keeps the buffer of three units per input unit below within int32_t. Longer text gets
  // ASCII lower-casing only.
  constexpr size_t kMaxIcuBytes = size_t(INT32_MAX) / 4;
  if (s.size() > kMaxIcuBytes) return ascii_lower(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t u16_len = 0;
  u_strFromUTF8(nullptr, 0, &u16_len, s.data(), int32_t(s.size()), &err);
  // The sizing call reports a buffer overflow by design, and ICU functions return at once when
  // entered with a failure code, so the status is reset.
  err = U_ZERO_ERROR;
  std::vector<UChar> in(size_t(u16_len) + 1);
  u_strFromUTF8(in.data(), int32_t(in.size()), &u16_len, s.data(), int32_t(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  // Lower-casing can lengthen text, as U+0130 becomes two units; the retry covers anything that
  // still does not fit.
  std::vector<UChar> low(size_t(u16_len) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t low_len = u_strToLower(low.data(), int32_t(low.size()), in.data(), u16_len, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.resize(size_t(low_len) + 1);
    err = U_ZERO_ERROR;
    low_len = u_strToLower(low.data(), int32_t(low.size()), in.data(), u16_len, "", &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, low.data(), low_len, &err);
  std::string out(size_t(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, &out_len, low.data(), low_len, &err);
  // The buffer has no room for a terminator, so a full, successful conversion ends with this
  // warning.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(s);
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  // Fast path: pure ASCII text needs no ICU round trip.
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return ascii_lower(s);

  // Each well-formed run is mapped; bytes that are not UTF-8 stay as they
  // are, so a path with such bytes still matches case-insensitively.
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t j = i, n;
    while (j < s.size() && (n = utf8_seq(s, j, bad)) != 0) j += n;
    // The run is mapped whole because some mappings depend on neighbours, such as Greek final
    // sigma.
    if (j > i) out += icu_lower(s.substr(i, j - i));
    if (j < s.size()) {
      (void)utf8_seq(s, j, bad);
      out.append(s.substr(j, bad));
      j += bad;
    }
    i = j;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(UChar32(cp), UCHAR_WHITE_SPACE); }

std::string_view trim_end_white_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t e = end;
    char32_t cp = prev_code_point(s, e);
    // Malformed bytes decode to U+FFFD, which is not white space, so trimming stops at them and
    // keeps them.
    if (!is_white_space(cp)) break;
    end = e;
  }
  return s.substr(0, end);
}

std::string_view trim_start_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t p = pos;
    char32_t cp = next_code_point(s, p);
    if (!is_white_space(cp)) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view trim_white_space(std::string_view s) { return trim_start_white_space(trim_end_white_space(s)); }

bool TrimmedLines::next(std::string_view& line) {
  if (pos_ >= text_.size()) return false;
  size_t end = text_.find('\n', pos_);
  if (end == std::string_view::npos) end = text_.size();
  line = text_.substr(pos_, end - pos_);
  // This may pass the end by one when the last line has no newline, which the check at the top
  // accepts. "a\n\nb\n" gives "a", "" and "b", with no extra empty line after the final newline.
  pos_ = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  return true;
}

// Counts bytes that are not continuation bytes, which equals the number of code points for
// well-formed text.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  while (pos < s.size() && n > 0) {
    // A malformed part uses up one of the n characters, and the cut never splits a well-formed
    // sequence.
    next_code_point(s, pos);
    --n;
  }
  return s.substr(0, std::min(pos, s.size()));
}

}  // namespace velko::core::util
