#include "assistants/toml_config.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "assistants/config_file.h"
#include "main/environment.h"
#include "util/hex.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {

using KeyParts = std::vector<std::string>;

const KeyParts kServersKey = {"mcp_servers"};
const KeyParts kProductKey = {"mcp_servers", "velko"};

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads one escape of a basic string after its backslash; false for one
// TOML does not know.
bool read_escape(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size()) return false;
  const char c = s[i++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case 'b': out += '\b'; return true;
    case 't': out += '\t'; return true;
    case 'n': out += '\n'; return true;
    case 'f': out += '\f'; return true;
    case 'r': out += '\r'; return true;
    case 'u':
    case 'U': {
      const size_t digits = c == 'u' ? 4 : 8;
      if (s.size() - i < digits) return false;
      char32_t cp = 0;
      for (size_t k = 0; k < digits; ++k) {
        const int v = core::util::hex_value(s[i + k]);
        if (v < 0) return false;
        cp = (cp << 4) | char32_t(v);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += digits;
      core::util::append_utf8(out, cp);
      return true;
    }
    default: return false;
  }
}

// Reads a TOML key (bare, "basic" or 'literal' parts joined by dots, blanks
// around them) from `i`; the parts as TOML means them (quotes and escapes
// resolved), or nothing when no key stands there.
std::optional<KeyParts> read_key(std::string_view s, size_t& i) {
  KeyParts parts;
  for (;;) {
    skip_blanks(s, i);
    if (i >= s.size()) return std::nullopt;
    std::string part;
    if (s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        const char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (!read_escape(s, i, part)) return std::nullopt;
        } else {
          part += c;
        }
      }
    } else if (s[i] == '\'') {
      const size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      part.assign(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const size_t from = i;
      while (i < s.size() && is_bare_key_char(s[i])) ++i;
      if (i == from) return std::nullopt;
      part.assign(s.substr(from, i - from));
    }
    parts.push_back(std::move(part));
    skip_blanks(s, i);
    if (i >= s.size() || s[i] != '.') return parts;
    ++i;
  }
}

// The name of a table header line (trimmed, beginning with "["): its key
// parts for "[key]" and "[[key]]", followed only by blanks or a comment;
// nothing for a header that does not read so.
std::optional<KeyParts> header_key(std::string_view trimmed) {
  const bool array = trimmed.substr(0, 2) == "[[";
  size_t i = array ? 2 : 1;
  auto key = read_key(trimmed, i);
  if (!key) return std::nullopt;
  const std::string_view close = array ? "]]" : "]";
  if (trimmed.substr(i, close.size()) != close) return std::nullopt;
  i += close.size();
  skip_blanks(trimmed, i);
  if (i < trimmed.size() && trimmed[i] != '#') return std::nullopt;
  return key;
}

bool begins_with(const KeyParts& key, const KeyParts& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The product's table and its sub-tables; a name is the product's only when
// its parts are exactly those (so "mcp_servers.\"velko.staging\"" is not).
bool names_product_table(const KeyParts& name) { return begins_with(name, kProductKey); }

// The key of a key/value line, when one stands before an "=".
std::optional<KeyParts> line_key(std::string_view trimmed) {
  size_t i = 0;
  auto key = read_key(trimmed, i);
  if (!key || i >= trimmed.size() || trimmed[i] != '=') return std::nullopt;
  return key;
}

// True when the key, within the table `table`, defines the product's server
// (or the whole servers table) without the product's table header.
bool defines_product_elsewhere(const KeyParts& table, const KeyParts& key) {
  KeyParts full = table;
  full.insert(full.end(), key.begin(), key.end());
  return full == kServersKey || names_product_table(full);
}

// What is open at the end of a line: a multi-line string, and how many
// brackets and braces of a value.
struct LexState {
  enum class In { Nothing, MultiBasic, MultiLiteral } in = In::Nothing;
  int depth = 0;
  bool broken = false;  // a one-line string without its end, a stray closer
  bool at_top() const { return in == In::Nothing && depth == 0; }
};

// Follows the strings, comments and brackets of one line.
void lex_line(std::string_view line, LexState& st) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (st.in != LexState::In::Nothing) {
      // Inside a multi-line string: only basic strings know escapes.
      const char quote = st.in == LexState::In::MultiBasic ? '"' : '\'';
      if (quote == '"' && line[i] == '\\') {
        i += 2;
      } else if (line.substr(i, 3) == std::string(3, quote)) {
        i += 3;
        // Up to two quotes right after the closer belong to the content.
        for (int k = 0; k < 2 && i < n && line[i] == quote; ++k) ++i;
        st.in = LexState::In::Nothing;
      } else {
        ++i;
      }
      continue;
    }
    char c = line[i];
    if (c == '#') return;
    if (c == '"' || c == '\'') {
      if (line.substr(i, 3) == std::string(3, c)) {
        st.in = c == '"' ? LexState::In::MultiBasic : LexState::In::MultiLiteral;
        i += 3;
        continue;
      }
      ++i;
      bool closed = false;
      while (i < n) {
        if (c == '"' && line[i] == '\\') {
          i += 2;
          continue;
        }
        if (line[i++] == c) {
          closed = true;
          break;
        }
      }
      if (!closed) st.broken = true;
      continue;
    }
    if (c == '[' || c == '{') ++st.depth;
    if (c == ']' || c == '}') {
      if (--st.depth < 0) {
        st.depth = 0;
        st.broken = true;
      }
    }
    ++i;
  }
}


// The lines of a text, each with its line end, and which belong to the
// product's table.
struct SplitLines {
  struct Line {
    std::string_view bytes;  // with its "\n" (and "\r"), when it has one
    bool product = false;
  };
  std::vector<Line> lines;
  std::optional<std::string> problem;
};

SplitLines split_lines(std::string_view text) {
  SplitLines out;
  LexState st;
  bool in_product = false;
  KeyParts table;  // the current table's name
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view bytes = text.substr(pos, next - pos);
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    pos = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (st.at_top()) {
      std::string_view trimmed = core::util::trim_white_space(line);
      if (!trimmed.empty() && trimmed.front() == '[') {
        auto name = header_key(trimmed);
        if (!name) {
          if (!out.problem) out.problem = "holds a table header that cannot be read";
          name = KeyParts{};
        }
        table = std::move(*name);
        in_product = names_product_table(table);
        out.lines.push_back({bytes, in_product});
        continue;
      }
      if (!in_product && !trimmed.empty() && trimmed.front() != '#' && !out.problem) {
        auto key = line_key(trimmed);
        if (key && defines_product_elsewhere(table, *key)) {
          out.problem = "defines mcp_servers.velko outside a [mcp_servers.velko] table";
        }
      }
    }
    lex_line(line, st);
    out.lines.push_back({bytes, in_product});
  }
  if ((!st.at_top() || st.broken) && !out.problem) out.problem = "holds a string or array that does not end";
  return out;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool is_blank_line(std::string_view bytes) { return bytes == "\n" || bytes == "\r\n"; }

// The file without the product's table. When the table stands at the end,
// the separator that `with_table` puts before it goes with it (the empty
// line, and the line end given to a last line that had none), so that
// adding and removing the table gives back the file byte for byte.
std::string without_table(const SplitLines& split) {
  std::vector<std::string_view> rest;
  for (const auto& l : split.lines) {
    if (!l.product) rest.push_back(l.bytes);
  }
  std::string_view added_end;  // the line end to take from the last line
  if (!split.lines.empty() && split.lines.back().product && !rest.empty() && is_blank_line(rest.back())) {
    if (!ends_with(split.lines.back().bytes, "\n")) added_end = rest.back();
    rest.pop_back();
  }
  std::string out;
  for (auto line : rest) out.append(line);
  if (!added_end.empty() && ends_with(out, added_end)) out.resize(out.size() - added_end.size());
  return out;
}

// The file's own line end: that of the first line of what stays, else that
// of the product's old table; "\n" when neither has one.
std::string_view line_end_of(std::string_view rest, std::string_view table) {
  for (std::string_view t : {rest, table}) {
    size_t nl = t.find('\n');
    if (nl != std::string_view::npos) return nl > 0 && t[nl - 1] == '\r' ? "\r\n" : "\n";
  }
  return "\n";
}

// `rest` with the table `lines` (each without a line end) added at its end
// after one empty line, in the file's line ends. A file whose last line has
// no line end keeps that: its line gets one, the table's last does not.
std::string with_table(std::string rest, const std::vector<std::string>& lines, std::string_view eol) {
  bool last_without_end = false;
  if (!rest.empty()) {
    if (ends_with(rest, "\n")) {
      rest += eol;
    } else {
      rest += eol;
      rest += eol;
      last_without_end = true;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    rest += lines[i];
    if (i + 1 < lines.size() || !last_without_end) rest += eol;
  }
  return rest;
}

}  // namespace

TomlSplit toml_split_server_table(std::string_view text) {
  SplitLines lines = split_lines(text);
  TomlSplit out;
  for (const auto& l : lines.lines) (l.product ? out.table : out.rest).append(l.bytes);
  out.problem = std::move(lines.problem);
  return out;
}

std::optional<std::string> toml_with_server(std::string_view text, std::string_view header_key, std::string_view key,
                                            std::string_view url, std::string& problem) {
  SplitLines split = split_lines(text);
  if (split.problem) {
    problem = *split.problem;
    return std::nullopt;
  }
  const std::vector<std::string> table = {
      "[mcp_servers.velko]", fmt::format("url = \"{}\"", url),
      fmt::format("{} = {{ \"Authorization\" = \"Bearer {}\" }}", header_key, key)};
  std::string rest = without_table(split);
  std::string old_table;
  for (const auto& l : split.lines) {
    if (l.product) old_table.append(l.bytes);
  }
  const std::string_view eol = line_end_of(rest, old_table);
  return with_table(std::move(rest), table, eol);
}

std::optional<std::string> toml_without_server(std::string_view text) {
  SplitLines split = split_lines(text);
  if (split.problem) return std::nullopt;
  bool any = false;
  for (const auto& l : split.lines) any = any || l.product;
  if (!any) return std::nullopt;
  return without_table(split);
}

std::optional<CliError> toml_set_server(std::string_view relative, std::string_view header_key, std::string_view key,
                                        std::string_view url) {
  auto key_ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The URL goes into a basic string: a quote or backslash would end or
  // escape it, and a control character is not allowed there at all.
  auto url_ok = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; };
  bool bad = false;
  for (char c : key) bad = bad || !key_ok(c);
  for (char c : url) bad = bad || !url_ok(c);
  if (bad) return CliError("unexpected characters in the token or address");

  auto home = home_dir();
  if (auto* e = std::get_if<CliError>(&home)) return std::move(*e);
  const std::string path = home_path(std::get<std::string>(home), relative);
  (void)create_folders(path.substr(0, path.rfind('/')));

  auto read = read_text_file(path);
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  std::string text = std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : std::string();
  std::string problem;
  auto edited = toml_with_server(text, header_key, key, url, problem);
  if (!edited) return CliError(path + " " + problem + "; it was left as it is");
  return replace_file(path, *edited, 0600);
}

bool toml_remove_server(std::string_view relative) {
  auto home = home_dir();
  if (!std::holds_alternative<std::string>(home)) return false;
  const std::string path = home_path(std::get<std::string>(home), relative);
  auto read = read_text_file(path);
  auto* text = std::get_if<std::string>(&read);
  if (!text) return false;
  auto edited = toml_without_server(*text);
  if (!edited) return false;
  return !replace_file(path, *edited).has_value();
}

std::optional<std::string> toml_server_table(const std::string& home, std::string_view relative) {
  auto read = read_text_file(home_path(home, relative));
  auto* text = std::get_if<std::string>(&read);
  if (!text) return std::nullopt;
  TomlSplit split = toml_split_server_table(*text);
  if (split.table.empty()) return std::nullopt;
  return split.table;
}

}  // namespace velko::cli::assistants
