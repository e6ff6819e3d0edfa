#include "assistants/toml_config.h"

#include <fmt/format.h>

#include "assistants/config_file.h"
#include "main/environment.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {

constexpr std::string_view kProductTable = "mcp_servers.velko";
constexpr std::string_view kServersTable = "mcp_servers";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A header's name as the split compares it.
std::string header_name(std::string_view trimmed) {
  size_t i = 0;
  while (i < trimmed.size() && trimmed[i] == '[') ++i;
  std::string_view inner = trimmed.substr(i);
  inner = inner.substr(0, inner.find(']'));
  std::string name;
  for (char c : inner) {
    if (c != ' ' && c != '"' && c != '\'') name += c;
  }
  return name;
}

bool names_product_table(std::string_view name) {
  return name == kProductTable || starts_with(name, std::string(kProductTable) + ".");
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

// The dotted key of a key/value line, without spaces and quotes; empty for
// a line that holds no "=" outside quotes.
std::string line_key(std::string_view line) {
  std::string key;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else key += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == '=') return key;
    if (c != ' ' && c != '\t') key += c;
  }
  return {};
}

// True when the key, within the table `table`, defines the product's server
// (or the whole servers table) without the product's table header.
bool defines_product_elsewhere(const std::string& table, const std::string& key) {
  if (key.empty()) return false;
  std::string full = table.empty() ? key : table + "." + key;
  return full == kServersTable || names_product_table(full);
}

}  // namespace

TomlSplit toml_split_server_table(std::string_view text) {
  TomlSplit out;
  LexState st;
  bool in_product = false;
  std::string table;  // the current table's name
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (st.at_top()) {
      std::string_view trimmed = core::util::trim_white_space(line);
      if (!trimmed.empty() && trimmed.front() == '[') {
        table = header_name(trimmed);
        in_product = names_product_table(table);
        (in_product ? out.table : out.rest).append(line).append("\n");
        continue;
      }
      if (!in_product && !trimmed.empty() && trimmed.front() != '#' &&
          defines_product_elsewhere(table, line_key(trimmed)) && !out.problem) {
        out.problem = "defines mcp_servers.velko outside a [mcp_servers.velko] table";
      }
    }
    lex_line(line, st);
    (in_product ? out.table : out.rest).append(line).append("\n");
  }
  if ((!st.at_top() || st.broken) && !out.problem) out.problem = "holds a string or array that does not end";
  return out;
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
  TomlSplit split = toml_split_server_table(text);
  if (split.problem) return CliError(path + " " + *split.problem + "; it was left as it is");

  std::string out(core::util::trim_end_white_space(split.rest));
  if (!out.empty()) out += "\n\n";
  out += fmt::format("[mcp_servers.velko]\nurl = \"{}\"\n{} = {{ \"Authorization\" = \"Bearer {}\" }}\n", url,
                     header_key, key);
  return replace_file(path, out, 0600);
}

bool toml_remove_server(std::string_view relative) {
  auto home = home_dir();
  if (!std::holds_alternative<std::string>(home)) return false;
  const std::string path = home_path(std::get<std::string>(home), relative);
  auto read = read_text_file(path);
  auto* text = std::get_if<std::string>(&read);
  if (!text) return false;
  TomlSplit split = toml_split_server_table(*text);
  if (split.problem || split.table.empty()) return false;
  return !replace_file(path, split.rest).has_value();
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
