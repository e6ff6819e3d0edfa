#include "detect/glob.h"

#include <cstdint>
#include <vector>

namespace velko::core::detect {
namespace {

enum class Tok : uint8_t { Lit, One, Star, Any, Segments };

struct Token {
  Tok kind;
  char lit = 0;
};

std::vector<Token> tokenize(std::string_view p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '?') {
      out.push_back({Tok::One});
    } else if (p[i] == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      // Stars pair up from the left: "***" is "**" then "*", and only a
      // "**" directly before "/" takes that slash.
      ++i;
      if (i + 1 < p.size() && p[i + 1] == '/') {
        out.push_back({Tok::Segments});
        ++i;
      } else {
        out.push_back({Tok::Any});
      }
    } else if (p[i] == '*') {
      out.push_back({Tok::Star});
    } else {
      out.push_back({Tok::Lit, p[i]});
    }
  }
  return out;
}

}  // namespace

// A set-of-states simulation. State 2i: before token i; state 2i+1: inside
// the run of the `Segments` token i (it began at a segment start).
bool glob_match(std::string_view pattern, std::string_view text) {
  const std::vector<Token> toks = tokenize(pattern);
  const size_t n = toks.size();
  std::vector<uint8_t> cur(2 * (n + 1), 0);
  std::vector<uint8_t> next(cur.size(), 0);

  auto boundary = [&](size_t t) { return t == 0 || text[t - 1] == '/'; };
  // Adds the states reachable without consuming a byte at position t.
  auto close = [&](std::vector<uint8_t>& s, size_t t) {
    for (size_t i = 0; i < n; ++i) {
      if (!s[2 * i]) continue;
      const Tok k = toks[i].kind;
      if (k == Tok::Star || k == Tok::Any || (k == Tok::Segments && boundary(t))) s[2 * (i + 1)] = 1;
    }
  };

  cur[0] = 1;
  close(cur, 0);
  for (size_t t = 0; t < text.size(); ++t) {
    const char c = text[t];
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      const Token& tok = toks[i];
      if (cur[2 * i]) {
        switch (tok.kind) {
          case Tok::Lit:
            if (c == tok.lit) next[2 * (i + 1)] = 1;
            break;
          case Tok::One:
            if (c != '/') next[2 * (i + 1)] = 1;
            break;
          case Tok::Star:
            if (c != '/') next[2 * i] = 1;
            break;
          case Tok::Any: next[2 * i] = 1; break;
          case Tok::Segments:
            if (boundary(t)) {
              next[2 * i + 1] = 1;
              if (c == '/') next[2 * (i + 1)] = 1;
            }
            break;
        }
      }
      if (cur[2 * i + 1]) {  // inside a Segments run
        next[2 * i + 1] = 1;
        if (c == '/') next[2 * (i + 1)] = 1;
      }
    }
    close(next, t + 1);
    for (uint8_t v : next) any = any || v;
    if (!any) return false;
    cur.swap(next);
  }
  return cur[2 * n] != 0;
}

}  // namespace velko::core::detect
