/*
 * Finds which coding assistants are configured in each home and which MCP servers their files
 * name. scan opens every home as a Tree and runs one reader per assistant, and add_agent appends
 * each result to a single AiInventory. JSON files pass through server_from_json, while Codex's
 * TOML is read line by line in codex_servers. Both compare the raw endpoint with the product's own
 * service first and mask its secrets afterwards, and that order must stay.
 */
#include "inventory/ai.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <dirent.h>
#include <sys/stat.h>

#include "events/process.h"
#include "inventory/json_file.h"
#include "inventory/tree.h"
#include "util/text.h"

namespace velko::core::inventory {

namespace {

using util::Json;

constexpr std::string_view kClaudeCode = "Claude Code";
constexpr std::string_view kClaudeDesktop = "Claude Desktop";
constexpr std::string_view kCursor = "Cursor";
constexpr std::string_view kCodex = "Codex";
constexpr std::string_view kCodexServerHeader = "[mcp_servers.";

// Strips every leading and trailing copy of the character, not just one pair. The result is a view
// into the caller's text.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kMask = "*****";

// One URL with its user information and its query masked.
std::string redact_url(std::string_view url) {
  const size_t start = url.find("://") + 3;
  std::string out(url.substr(0, start));
  std::string_view rest = url.substr(start);
  // User information can only stand before the first of these characters, so an "@" further on in
  // the path is left alone. The min turns "not found" into the full length.
  const size_t authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
  // The last "@" is taken because a password may contain one itself: "u:p@q@host" becomes
  // "*****@host". The "@" stays, since only the text before it is removed.
  if (size_t at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos) {
    out += kMask;
    rest.remove_prefix(at);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out += rest.substr(0, q + 1);
    out += kMask;
  } else {
    out += rest;
  }
  return out;
}

// The inventory of every home is shown to the console's owner, so an
// endpoint keeps no secret of its file: the values of secret options, the
// word after "Bearer", and the user information and query of every URL are
// masked.
std::string redact_endpoint(std::string_view endpoint) {
  // Option values are masked over the whole text first, as an option and its value can be separate
  // words. The loop below then looks at one word at a time.
  const std::string text = events::redact_command_line(endpoint);
  std::string out;
  bool after_bearer = false;
  size_t pos = 0;
  // The test is <= so that a text ending in a space yields a last empty word, which keeps that
  // space in the output.
  while (pos <= text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view word(text.data() + pos, end - pos);
    if (pos > 0) out += ' ';
    const std::string lower = util::ascii_lower(word);
    // Tested before the URL case, so a word after "Bearer" is masked whole even if it looks like a
    // URL.
    if (after_bearer && !word.empty()) {
      out += kMask;
    } else if (lower.starts_with("http://") || lower.starts_with("https://")) {
      out += redact_url(word);
    } else {
      out += word;
    }
    // Empty words come from repeated spaces and must not clear the flag; otherwise the token in
    // "Bearer  abc" would be shown.
    if (!word.empty()) after_bearer = lower == "bearer";
    pos = end + 1;
  }
  return out;
}

// With a `seen` set, names already in it are skipped and new ones are added, so one set can span
// several maps. A null `seen` keeps every entry.
std::vector<McpServer> servers_of_map(std::string_view agent, const Json& map, std::set<std::string>* seen) {
  std::vector<McpServer> out;
  for (const auto& entry : map.items()) {
    if (seen && !seen->insert(entry.key()).second) continue;
    out.push_back(server_from_json(agent, entry.key(), entry.value()));
  }
  return out;
}

// A missing key and a value of the wrong type both give null, so callers treat a malformed section
// as absent. The pointer refers into `v` and is valid only as long as `v` is.
const Json* object_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

std::vector<McpServer> claude_code_servers(const Json& doc) {
  std::vector<McpServer> servers;
  std::set<std::string> seen;  // the first definition of a name wins
  if (const Json* top = object_member(doc, "mcpServers")) {
    for (auto& s : servers_of_map(kClaudeCode, *top, &seen)) servers.push_back(std::move(s));
  }
  // Projects share `seen` with the top level and with each other: a "git" server defined at the
  // top and in two projects is listed once, with the top definition.
  if (const Json* projects = object_member(doc, "projects")) {
    for (const auto& project : projects->items()) {
      if (const Json* map = object_member(project.value(), "mcpServers")) {
        for (auto& s : servers_of_map(kClaudeCode, *map, &seen)) servers.push_back(std::move(s));
      }
    }
  }
  return servers;
}

std::vector<McpServer> plain_servers(std::string_view agent, const Json& doc) {
  std::vector<McpServer> servers;
  if (const Json* map = object_member(doc, "mcpServers")) servers = servers_of_map(agent, *map, nullptr);
  return servers;
}

// Keeps the table being read in `pending` and finishes it when the next server header or the end
// of the text arrives. Lines before the first server header are ignored.
std::vector<McpServer> codex_servers(std::string_view text) {
  std::vector<McpServer> servers;
  // Held on the heap: g++ 12 misreads an optional of it here as used
  // before it is set (-Wmaybe-uninitialized).
  std::unique_ptr<McpServer> pending;
  // Does nothing without a pending server, which covers the first header and a text with no server
  // tables.
  auto emit = [&]() {
    if (!pending) return;
    pending->is_velko = is_own_endpoint(pending->name, pending->endpoint);
    pending->endpoint = redact_endpoint(pending->endpoint);
    servers.push_back(std::move(*pending));
    pending.reset();
  };
  util::TrimmedLines lines(text);
  for (std::string_view line; lines.next(line);) {
    if (line.starts_with(kCodexServerHeader)) {
      emit();
      // For `[mcp_servers."git"]` the rest is `"git"]`; dropping the bracket and then the quotes
      // leaves git.
      std::string_view name = line.substr(kCodexServerHeader.size());
      while (!name.empty() && name.back() == ']') name.remove_suffix(1);
      McpServer s;
      s.agent = std::string(kCodex);
      s.name = std::string(trim_char(name, '"'));
      s.transport = "stdio";
      pending = std::make_unique<McpServer>(std::move(s));
      continue;
    }
    if (!pending) continue;
    // A url wins in either order: it overwrites a command read earlier, and a command is taken
    // only while the endpoint is still empty.
    if (auto url = toml_value(line, "url")) {
      pending->endpoint = *url;
      pending->transport = "http";
    } else if (pending->endpoint.empty()) {
      if (auto command = toml_value(line, "command")) pending->endpoint = *command;
    }
  }
  // No header follows the last table, so it has to be finished here or it would be lost.
  emit();
  return servers;
}

namespace {

// A readable file without servers still lists the assistant, with a count of zero.
void scan_claude_code(const Tree& home, AiInventory& inv) {
  auto doc = read_json_in(home, ".claude.json", kMaxAssistantConfigBytes);
  if (!doc) return;
  add_agent(inv, kClaudeCode, home.path_of(".claude.json"), claude_code_servers(*doc));
}

void scan_plain(const Tree& home, std::string_view rel, std::string_view agent, AiInventory& inv) {
  auto doc = read_json_in(home, rel, kMaxAssistantConfigBytes);
  if (!doc) return;
  add_agent(inv, agent, home.path_of(rel), plain_servers(agent, *doc));
}

void scan_codex(const Tree& home, AiInventory& inv) {
  constexpr std::string_view kRel = ".codex/config.toml";
  auto text = home.read(kRel, kMaxAssistantConfigBytes);
  // codex_servers expects UTF-8, so other bytes are turned away before it runs.
  if (!text || !util::is_valid_utf8(*text)) return;
  add_agent(inv, kCodex, home.path_of(kRel), codex_servers(*text));
}

}  // namespace

std::vector<std::string> default_homes(const std::string& users_dir, const std::optional<std::string>& home_env) {
  std::vector<std::string> homes;
  if (DIR* dir = ::opendir(users_dir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      // The leading-dot test also drops the "." and ".." entries that readdir returns.
      if (name.empty() || name.front() == '.' || name == "Shared" || name == "Guest") continue;
      if (!util::is_valid_utf8(name)) continue;
      const std::string path = (std::filesystem::path(users_dir) / std::string(name)).string();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Leaves the loop and not the function, so the directory is still closed.
      if (homes.size() >= kMaxDirEntries) break;
      homes.push_back(path);
    }
    ::closedir(dir);
  }
  // The fallback covers both a folder that cannot be opened and one without any homes.
  if (!homes.empty()) return homes;
  if (home_env) return {*home_env};
  return {};
}

std::vector<std::string> default_homes() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* home = std::getenv("HOME");
  return default_homes(std::string(paths::kUsersDir),
                       home ? std::optional<std::string>(home) : std::nullopt);
}

std::optional<util::Json> read_json(const std::string& path) {
  std::filesystem::path p(path);
  // A bare file name has an empty parent, so the current directory is opened instead.
  std::string parent = p.parent_path().string();
  auto tree = Tree::open(parent.empty() ? "." : parent);
  if (!tree) return std::nullopt;
  return read_json_in(*tree, p.filename().string(), kMaxAssistantConfigBytes);
}

// A member of the wrong JSON type counts as absent. A url takes precedence over a command, and
// with neither the endpoint stays empty.
McpServer server_from_json(std::string_view agent, std::string_view name, const Json& config) {
  McpServer s;
  s.agent = std::string(agent);
  s.name = std::string(name);
  std::optional<std::string> url, type, command;
  std::vector<std::string> args;
  if (config.is_object()) {
    if (auto it = config.find("url"); it != config.end() && it->is_string()) url = it->get<std::string>();
    if (auto it = config.find("type"); it != config.end() && it->is_string()) type = it->get<std::string>();
    if (auto it = config.find("command"); it != config.end() && it->is_string()) command = it->get<std::string>();
    if (auto it = config.find("args"); it != config.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
  }
  const std::string* url_arg = nullptr;
  for (const auto& a : args) {
    if (a.starts_with("http://") || a.starts_with("https://")) {
      url_arg = &a;
      break;
    }
  }
  if (url) {
    s.transport = type.value_or("http");
    s.endpoint = *url;
  } else if (command) {
    s.transport = "stdio";
    if (url_arg) {
      s.endpoint = *url_arg;
    } else {
      // Command "npx" with arguments "-y" and "x" gives "npx -y x". Without arguments the added
      // space is left at the end, and the trim removes it.
      std::string line = *command + " ";
      for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
      s.endpoint = std::string(util::trim_white_space(line));
    }
  } else {
    s.transport = type.value_or("unknown");
  }
  // Has to come before the masking, which can change the very text that is compared.
  s.is_velko = is_bridge_entry(config) || is_own_endpoint(s.name, s.endpoint);
  s.endpoint = redact_endpoint(s.endpoint);
  return s;
}

std::optional<std::string> toml_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = util::trim_start_white_space(line.substr(key.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  return std::string(trim_char(util::trim_white_space(rest), '"'));
}

// The path may hold raw file-system bytes, so its lossy text is what the record keeps.
void add_agent(AiInventory& inv, std::string_view name, std::string_view path, std::vector<McpServer> servers) {
  inv.agents.push_back({std::string(name), util::utf8_lossy(path), servers.size()});
  for (auto& s : servers) inv.servers.push_back(std::move(s));
}

AiInventory scan(const std::vector<std::string>& homes) {
  AiInventory inv;
  for (const auto& dir : homes) {
    auto home = Tree::open(dir);
    // A home that cannot be opened is skipped, and the remaining ones are still scanned.
    if (!home) continue;
    scan_claude_code(*home, inv);
    scan_plain(*home, "Library/Application Support/Claude/claude_desktop_config.json", kClaudeDesktop, inv);
    scan_plain(*home, ".cursor/mcp.json", kCursor, inv);
    scan_codex(*home, inv);
  }
  return inv;
}

}  // namespace velko::core::inventory
