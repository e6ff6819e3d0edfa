#include "csig/utf8.h"

#include <cstdint>
#include <cstdio>

namespace velko::csig {
namespace {

// Decodes one code point of well-formed UTF-8 at `pos`; returns -1 (and
// leaves `pos`) on a malformed sequence.
int32_t decode(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t n;
  int32_t cp;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - pos - 1 < n) return -1;
  for (size_t i = 1; i <= n; ++i) {
    const uint8_t t = b(pos + i);
    if ((t & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  pos += n + 1;
  return cp;
}

bool is_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (decode(s, pos) < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward while white space.
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    const int32_t cp = decode(s, next);
    if (cp < 0 || !is_space(cp)) break;
    start = next;
  }
  // Trailing: find the last non-space code point by a forward walk.
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    size_t next = pos;
    const int32_t cp = decode(s, next);
    if (cp < 0) {
      next = pos + 1;
      end = next;
    } else if (!is_space(cp)) {
      end = next;
    }
    pos = next;
  }
  return s.substr(start, end - start);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t pos = 0; pos < s.size(); ++pos) {
    const char ch = s[pos];
    const auto c = static_cast<unsigned char>(ch);
    // The C1 controls U+0080..U+009F, two bytes in UTF-8 (C2 80..C2 9F), are
    // controls as much as the C0 ones: a terminal acts on them.
    if (c == 0xC2 && pos + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[pos + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++pos;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velko::csig
