// The command line of `velko`: the two global options and every subcommand,
// parsed into the typed record `Cli`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velko/version.h"

namespace velko::cli {

inline constexpr const char* kVersion = VELKO_VERSION;
inline constexpr const char* kDefaultSocket = "/var/run/velko.sock";
// The hosted MCP endpoint: a built-in setting.
inline constexpr const char* kDefaultMcpUrl = "https://mcp.velko.ai/mcp";

namespace cmd {
struct QuarantineList {};
struct QuarantineRestore { std::string id; };
struct QuarantineDelete { std::string id; };
using QuarantineCommand = std::variant<QuarantineList, QuarantineRestore, QuarantineDelete>;

struct CisStatus {};
struct CisAudit {};
struct CisApply { std::string profile; };
using CisCommand = std::variant<CisStatus, CisAudit, CisApply>;

struct HooksInstall {};
struct HooksUninstall {};
using HooksCommand = std::variant<HooksInstall, HooksUninstall>;

struct DevicesList {};
struct DevicesRemove {
  std::string id;
  bool yes = false;
};
using DevicesCommand = std::variant<DevicesList, DevicesRemove>;

struct AdminsRevoke { std::string label; };
using AdminsCommand = std::variant<AdminsRevoke>;

struct Status {};
struct Ping {};
struct Alerts { uint32_t limit = 20; };
struct Scan { std::string profile = "quick"; };
struct Quarantine { QuarantineCommand sub; };
struct Update {};
struct Unenroll {};
struct Unisolate {};
struct Cis { CisCommand sub; };
struct Ai {};
struct Software { bool refresh = false; };
struct Vulnerabilities {};
struct Extensions { bool refresh = false; };
struct Startup { bool refresh = false; };
struct AiActivity { uint32_t limit = 50; };
struct Hooks { HooksCommand sub; };
struct Hook {};
struct SkillInstall {};
struct McpBridge { std::string url = kDefaultMcpUrl; };
struct Uninstall {
  bool yes = false;
  bool all = false;
};
struct GrantFda {};
struct Connect {
  std::optional<std::string> token;
  std::string url = kDefaultMcpUrl;
  std::vector<std::string> only;
  bool refresh = false;
  bool replace = false;
};
struct Disconnect { bool keep_chats = false; };
struct Assistants {};
struct Devices { std::optional<DevicesCommand> sub; };
struct RotateJoin {};
struct InviteAdmin { std::string label; };
struct Admins { std::optional<AdminsCommand> sub; };
}  // namespace cmd

// One variant per subcommand, in the order of the help listing.
using CliCommand =
    std::variant<cmd::Status, cmd::Ping, cmd::Alerts, cmd::Scan, cmd::Quarantine, cmd::Update, cmd::Unenroll,
                 cmd::Unisolate, cmd::Cis, cmd::Ai, cmd::Software, cmd::Vulnerabilities, cmd::Extensions,
                 cmd::Startup, cmd::AiActivity, cmd::Hooks, cmd::Hook, cmd::SkillInstall, cmd::McpBridge,
                 cmd::Uninstall, cmd::GrantFda, cmd::Connect, cmd::Disconnect, cmd::Assistants, cmd::Devices,
                 cmd::RotateJoin, cmd::InviteAdmin, cmd::Admins>;

struct Cli {
  std::string socket = kDefaultSocket;
  bool json = false;
  std::optional<CliCommand> command;
};

// What parsing the command line came to: a `Cli` to run, or text the parser
// printed and the exit status to end with (help, version, usage errors).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses `args` (args[0] is the program path; the program is named after its
// file name in usage texts). Help and version texts go to `out`, usage
// errors and a group's help for a missing subcommand to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string& out, std::string& err);

// The top-level help, as "--help" prints it.
std::string top_level_help(const std::string& program);

// Decimal-only reading of a --limit value: digits only, 0 to 4294967295.
std::optional<uint32_t> parse_limit(const std::string& text);

}  // namespace velko::cli
