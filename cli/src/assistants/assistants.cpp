/*
 * Answers lookups about the machine the CLI runs on: where a program lies, whether an app or a
 * file under the home exists, what connector entry an assistant's config holds, and which admin
 * key is saved. Nothing is cached, so each call reads the environment and disk afresh. Without a
 * home folder, the lookups under it give false or nullopt.
 */
#include "assistants/assistants.h"

#include <cstdlib>
#include <vector>

#include <sys/stat.h>

#include "assistants/config_file.h"
#include "assistants/json_config.h"
#include "assistants/toml_config.h"
#include "fleet/admin_client.h"
#include "inventory/own_server.h"
#include "main/environment.h"
#include "main/keys.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {

// Folders searched after PATH, in order; the relative ones under the home.
constexpr std::string_view kSystemBins[] = {"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::string_view kHomeBins[] = {".local/bin", ".claude/local", ".grok/bin", ".npm-global/bin", ".volta/bin"};

bool is_regular_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
  // link does not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// The first hit wins: PATH in its own order, then the system folders, then those under the home.
// An unset PATH only skips the first step.
std::optional<std::string> find_executable(std::string_view program) {
  if (const char* path = std::getenv("PATH")) {
    std::string_view p(path);
    while (true) {
      size_t colon = p.find(':');
      std::string_view entry = p.substr(0, colon);
      // An empty PATH entry means the current folder: "/a::/b" tries /a, then "./", then /b, and a
      // trailing colon adds one last "./" try.
      std::string candidate = entry.empty() ? "./" + std::string(program) : join(entry, program);
      if (is_regular_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      p.remove_prefix(colon + 1);
    }
  }
  for (auto dir : kSystemBins) {
    std::string candidate = join(dir, program);
    if (is_regular_file(candidate)) return candidate;
  }
  if (auto h = home_folder()) {
    for (auto dir : kHomeBins) {
      std::string candidate = join(home_path(*h, dir), program);
      if (is_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool app_installed(std::string_view bundle) {
  if (path_exists(join("/Applications", bundle))) return true;
  auto h = home_folder();
  return h && path_exists(home_path(*h, join("Applications", bundle)));
}

bool home_file_exists(std::string_view relative) {
  auto h = home_folder();
  return h && path_exists(home_path(*h, relative));
}

// The text is a TOML table for two of the ids and a JSON entry for the other three; an unknown id
// gives nullopt.
std::optional<std::string> existing_connector_text(std::string_view id) {
  auto h = home_folder();
  if (!h) return std::nullopt;
  if (id == "codex") return toml_server_table(*h, kCodexConfig);
  if (id == "grok_build") return toml_server_table(*h, kGrokConfig);
  if (id == "cursor") return read_json_server_entry(*h, kCursorConfig);
  if (id == "claude_code") return read_json_server_entry(*h, kClaudeCodeConfig);
  if (id == "claude_desktop") return read_json_server_entry(*h, kClaudeDesktopConfig);
  return std::nullopt;
}

bool is_bridge_entry(std::string_view text) {
  // Text that does not parse as strict JSON gives false, not an error.
  auto v = core::util::parse_strict(text);
  return v.ok() && core::inventory::is_bridge_entry(*v);
}

std::optional<std::string> read_admin_token() {
  auto h = home_folder();
  if (!h) return std::nullopt;
  return saved_admin_key(*h);
}

std::optional<std::string> admin_key_in(std::string_view text) {
  size_t at = text.find(kAdminKeyPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end < text.size() && is_key_char(text[end])) ++end;
  // The length counts from the start of the prefix, so a run of 8 key characters, prefix included,
  // is refused and 9 pass. Only the first occurrence of the prefix is tried.
  if (end - at < 9) return std::nullopt;
  return std::string(text.substr(at, end - at));
}

}  // namespace velko::cli::assistants
