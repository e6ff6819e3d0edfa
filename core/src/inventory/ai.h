// The AI-assistant and MCP inventory: the coding assistants configured in
// each home (Claude Code, Claude Desktop, Cursor, Codex) and the MCP servers
// each is set up to use, with the product's own hosted service told apart
// from every other server. Reads files only, without following links out of
// the home, and starts no process. A scan never fails: a missing, unreadable,
// oversized or invalid file means that assistant is not listed for that home.
// Also owns `default_homes`, the homes every per-person inventory walks.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/ai_records.h"
#include "inventory/own_server.h"
#include "paths.h"
#include "util/json.h"

namespace velko::core::inventory {

// Assistant configuration files; Claude Code's keeps project history and can
// grow to megabytes, so the bound is generous. Larger files are not read.
inline constexpr size_t kMaxAssistantConfigBytes = 16u << 20;

// The folders of `users_dir` that are people's homes (directories, links
// followed, named in valid UTF-8, not hidden, not "Shared" or "Guest"), in
// listing order; when there are none, `home_env` alone, else nothing.
std::vector<std::string> default_homes(const std::string& users_dir, const std::optional<std::string>& home_env);
// The same over "/Users" with the environment's HOME.
std::vector<std::string> default_homes();

// The file at `path` parsed as one JSON value; nothing when it cannot be read
// as UTF-8 text of at most kMaxAssistantConfigBytes or is not valid JSON.
std::optional<util::Json> read_json(const std::string& path);

// One server entry of an assistant's file.
McpServer server_from_json(std::string_view agent, std::string_view name, const util::Json& config);

// The value of `key` on one TOML line ("key = value", quotes trimmed).
std::optional<std::string> toml_value(std::string_view line, std::string_view key);

// The servers of Claude Code's ".claude.json": its top-level "mcpServers",
// then each project's, the first definition of a name winning.
std::vector<McpServer> claude_code_servers(const util::Json& doc);
// The servers of the "mcpServers" object of `agent`'s file (Claude Desktop,
// Cursor).
std::vector<McpServer> plain_servers(std::string_view agent, const util::Json& doc);
// The servers of the "[mcp_servers.<name>]" tables of Codex's config.toml
// text (UTF-8).
std::vector<McpServer> codex_servers(std::string_view text);

// Appends the agent record (server count = servers.size()) and its servers.
void add_agent(AiInventory& inv, std::string_view name, std::string_view path, std::vector<McpServer> servers);

// Every home in order, each with its assistants in the order above.
AiInventory scan(const std::vector<std::string>& homes);

}  // namespace velko::core::inventory
