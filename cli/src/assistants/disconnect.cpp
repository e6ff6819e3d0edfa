/*
 * Undoes the connections, or keeps them alive after the installed program is gone.
 * disconnect_assistants tries each removal on its own and gathers the names of those that
 * succeeded into one report line. keep_chat_connections instead copies the running program into
 * the home folder and then points Claude Desktop's bridge entry at the copy; its `self` argument
 * is a path such as own_executable returns. Both begin by removing the hook, whose result does not
 * affect the rest.
 */
#include "assistants/disconnect.h"

#include <filesystem>
#include <ostream>
#include <vector>

#include <unistd.h>

#include "assistants/assistants.h"
#include "assistants/claude_code.h"
#include "assistants/config_file.h"
#include "assistants/json_config.h"
#include "assistants/toml_config.h"
#include "main/environment.h"

namespace velko::cli::assistants {

namespace {

// The program is a few megabytes; anything far larger is not it.
constexpr size_t kMaxProgramBytes = 512u * 1024 * 1024;

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

void disconnect_assistants(core::ProcessRunner& runner, std::ostream& out) {
  (void)remove_hook(out);
  std::vector<std::string> removed;
  auto home_result = home_dir();
  const std::string* home = std::get_if<std::string>(&home_result);

  bool claude_removed = false;
  if (auto claude = find_executable("claude")) {
    // Claude Code is cleaned in two ways, by its own command and then by editing its file, which
    // also works when the executable is not found. The file is read after the command has ended.
    // One flag covers both, so the name is reported once.
    auto ran = run_claude(runner, *claude, {"mcp", "remove", "velko", "--scope", "user"});
    claude_removed = ran.ok() && ran->success();
  }
  if (home) {
    auto r = remove_json_server_entry(home_path(*home, kClaudeCodeConfig));
    if (auto* yes = std::get_if<bool>(&r); yes && *yes) claude_removed = true;
  }
  if (claude_removed) removed.emplace_back("Claude Code");

  // Without a home folder these steps are skipped, while the two TOML removals below still run.
  if (home) {
    // A link on the way that someone other than root planted could turn the
    // removal onto a folder elsewhere; the skill then stays.
    const std::string skill = home_path(*home, kSkillFolder);
    std::error_code ec;
    auto count = untrusted_link_on_way(skill) ? 0 : std::filesystem::remove_all(skill, ec);
    // On failure remove_all returns the largest value of its type, not zero, so the count alone
    // would look like success; the error code must be checked too. A folder that does not exist
    // gives 0 and no error, and is not reported.
    if (!ec && count > 0) removed.emplace_back("the /velko skill");

    auto cursor = remove_json_server_entry(home_path(*home, kCursorConfig));
    if (auto* yes = std::get_if<bool>(&cursor); yes && *yes) removed.emplace_back("Cursor");
    auto desktop = remove_json_server_entry(home_path(*home, kClaudeDesktopConfig));
    if (auto* yes = std::get_if<bool>(&desktop); yes && *yes) removed.emplace_back("Claude Desktop");
  }
  if (toml_remove_server(kCodexConfig)) removed.emplace_back("Codex");
  if (toml_remove_server(kGrokConfig)) removed.emplace_back("Grok Build");

  if (removed.empty()) out << "no Velko MCP connectors to remove\n";
  else out << "removed Velko MCP connector from: " << join_names(removed) << "\n";
  out << std::flush;
}

std::optional<CliError> keep_chat_connections(const std::string& self, std::ostream& out) {
  (void)remove_hook(out);
  auto home_result = home_dir();
  if (auto* e = std::get_if<CliError>(&home_result)) return std::move(*e);
  const std::string& home = std::get<std::string>(home_result);
  const std::string kept = home_path(home, kKeptProgram);

  // The paths are compared as text after resolving "." and "..", so "bin/../bin/velko" equals
  // "bin/velko"; symbolic links are not followed. When the kept copy itself is running there is
  // nothing to copy.
  if (std::filesystem::path(self).lexically_normal() != std::filesystem::path(kept).lexically_normal()) {
    if (auto e = create_folders(home_path(home, kKeptProgramFolder))) return e;
    auto program = read_text_file(self, kMaxProgramBytes);
    auto* bytes = std::get_if<std::string>(&program);
    // Written whole beside the old copy and renamed over it, so a running
    // bridge keeps its image and a failed copy leaves the old one.
    if (!bytes || replace_file(kept, *bytes, 0755)) return CliError("copying the bridge to " + kept);
  }

  const std::string config = home_path(home, kClaudeDesktopConfig);
  auto read = read_json_file(config);
  if (Json* settings = std::get_if<Json>(&read)) {
    auto servers = settings->find("mcpServers");
    if (servers != settings->end() && servers->is_object()) {
      auto entry = servers->find("velko");
      // Only an entry that starts the bridge is redirected; one of another shape stays. Just
      // "command" is set, so the arguments, including a custom "--url", are kept.
      if (entry != servers->end() && is_bridge_entry(core::util::to_json_text(*entry))) {
        auto set = set_json_member(config, {"mcpServers", "velko", "command"}, kept);
        if (auto* e = std::get_if<CliError>(&set)) return std::move(*e);
      }
    }
  }
  out << "kept your AI chat connections (Claude's bridge now runs from " << kept << ")\n" << std::flush;
  return std::nullopt;
}

CliResult<std::string> own_executable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
  // buffer may be incomplete and is refused: 4095 bytes pass, 4096 do not.
  if (n <= 0 || size_t(n) >= buf.size()) return CliError("cannot find this program's own path");
  return std::string(buf.data(), size_t(n));
}

}  // namespace velko::cli::assistants
