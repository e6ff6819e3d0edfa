// The AI assistants the tool knows, how it finds them on this Mac, and where
// each keeps the product's MCP connector. Paths are relative to the invoking
// person's home (`home_dir`), also under sudo.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velko::cli::assistants {

struct AssistantInfo {
  std::string_view id;    // accepted by `connect --only`, printed in JSON
  std::string_view name;  // display name
};

// Every loop and every JSON array over assistants follows this order.
inline constexpr std::array<AssistantInfo, 6> ASSISTANTS{{
    {"claude_desktop", "Claude"},
    {"claude_code", "Claude Code"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
    {"grok_build", "Grok Build"},
    {"chatgpt", "ChatGPT"},
}};

// Connector files, relative to the home folder.
inline constexpr std::string_view kClaudeDesktopConfig = "Library/Application Support/Claude/claude_desktop_config.json";
inline constexpr std::string_view kClaudeDesktopFolder = "Library/Application Support/Claude";
inline constexpr std::string_view kClaudeCodeConfig = ".claude.json";
inline constexpr std::string_view kCodexConfig = ".codex/config.toml";
inline constexpr std::string_view kCursorConfig = ".cursor/mcp.json";
inline constexpr std::string_view kGrokConfig = ".grok/config.toml";
inline constexpr std::string_view kAdminTokenFile = ".config/velko/admin_token";

// The installed program, which assistants start ("mcp-bridge", "hook").
inline constexpr std::string_view kInstalledProgram = "/usr/local/bin/velko";

// The path of a program: the entries of PATH in order (an empty entry is
// the current folder), then "/opt/homebrew/bin", "/usr/local/bin" and five
// folders under the home; the first joined path that is a regular file
// (links followed, the execute bit not looked at).
std::optional<std::string> find_executable(std::string_view program);

// True when "/Applications/<bundle>" or "~/Applications/<bundle>" exists.
bool app_installed(std::string_view bundle);

// True when the path exists under the home folder.
bool home_file_exists(std::string_view relative);

// The connector the assistant holds now, as text: the product's TOML table
// for Codex and Grok Build, the compact JSON of the "velko" member of the
// top-level "mcpServers" for the JSON assistants; nothing otherwise.
std::optional<std::string> existing_connector_text(std::string_view id);

// True for Claude Desktop's connector that starts this program's bridge
// (core::inventory::is_bridge_entry of the parsed text).
bool is_bridge_entry(std::string_view text);

// The admin key saved on this Mac, trimmed, when it has the admin-key form.
std::optional<std::string> read_admin_token();

// The first run of key characters (ASCII letters, digits, "_", "-") that
// begins where the admin-key prefix first occurs in `text`, when it is at
// least 9 characters long.
std::optional<std::string> admin_key_in(std::string_view text);

}  // namespace velko::cli::assistants
