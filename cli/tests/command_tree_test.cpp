/*
 * Runs command lines through `parse_command_line` and checks the outcome: either a parsed command
 * with its options, or an exit status with text for one of the two output streams. The `parse`
 * helper puts a program name in front, and `command` takes the expected command type out of the
 * result. Nothing is executed, so commands that would change the system can be tested as well. The
 * remaining tests look at the help text and the number parser directly.
 */
#include "main/command_tree.h"

#include <gtest/gtest.h>

namespace velko::cli {
namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser expects the program's own path first, as in `argv`, so the tests can leave it out.
  args.insert(args.begin(), "/usr/local/bin/velko");
  Parsed p;
  p.outcome = parse_command_line(args, p.out, p.err);
  return p;
}

// The result refers into `p`. With a temporary it is valid only until the end of the statement, so
// callers use it at once or copy it, as `auto c = ...` does. A command of another type makes
// `std::get` throw, which fails the test.
template <typename T>
const T& command(const Parsed& p) {
  EXPECT_TRUE(p.outcome.cli.has_value()) << p.err;
  return std::get<T>(*p.outcome.cli->command);
}

TEST(CommandTree, GlobalOptionsAnywhereAndDefaults) {
  auto p = parse({"alerts", "--json", "--socket", "/tmp/s"});
  EXPECT_TRUE(p.outcome.cli->json);
  EXPECT_EQ(p.outcome.cli->socket, "/tmp/s");
  EXPECT_EQ(command<cmd::Alerts>(p).limit, 20u);
  // Global options are taken before the command as well as after a nested one, so "--socket"
  // behind "list" still sets the top-level value.
  p = parse({"--json", "quarantine", "list", "--socket", "/x"});
  EXPECT_EQ(p.outcome.cli->socket, "/x");
  EXPECT_TRUE(std::holds_alternative<cmd::QuarantineList>(command<cmd::Quarantine>(p).sub));
  EXPECT_EQ(command<cmd::AiActivity>(parse({"ai-activity"})).limit, 50u);
  EXPECT_EQ(command<cmd::Scan>(parse({"scan"})).profile, "quick");
  EXPECT_EQ(command<cmd::Scan>(parse({"scan", "full"})).profile, "full");
  // No command at all is a valid parse, not an error; what happens then is left to the caller.
  p = parse({});
  EXPECT_FALSE(p.outcome.cli->command.has_value());
  EXPECT_EQ(p.outcome.cli->socket, kDefaultSocket);
  EXPECT_FALSE(parse({"--json"}).outcome.cli->command.has_value());
}

TEST(CommandTree, NestedAndFlags) {
  // Values of "--only" are split at commas and added up over repeated options, in the order given.
  auto c = command<cmd::Connect>(parse({"connect", "--only", "codex,cursor", "--only", "grok_build", "--refresh"}));
  EXPECT_EQ(c.only, (std::vector<std::string>{"codex", "cursor", "grok_build"}));
  EXPECT_TRUE(c.refresh);
  EXPECT_FALSE(c.token.has_value());
  EXPECT_EQ(c.url, kDefaultMcpUrl);
  EXPECT_EQ(command<cmd::Connect>(parse({"connect", "--token", "t"})).token, "t");
  auto d = command<cmd::Devices>(parse({"devices", "remove", "dev_1"}));
  ASSERT_TRUE(d.sub.has_value());
  EXPECT_EQ(std::get<cmd::DevicesRemove>(*d.sub).id, "dev_1");
  EXPECT_FALSE(std::get<cmd::DevicesRemove>(*d.sub).yes);
  EXPECT_FALSE(command<cmd::Devices>(parse({"devices"})).sub.has_value());
  EXPECT_FALSE(command<cmd::Admins>(parse({"admins"})).sub.has_value());
  EXPECT_TRUE(command<cmd::Disconnect>(parse({"disconnect", "--keep-chats"})).keep_chats);
  EXPECT_EQ(std::get<cmd::CisApply>(command<cmd::Cis>(parse({"cis", "apply", "balanced"})).sub).profile, "balanced");
  auto u = command<cmd::Uninstall>(parse({"uninstall", "--yes"}));
  EXPECT_TRUE(u.yes);
  EXPECT_FALSE(u.all);
  // Hidden commands still run.
  for (const char* hidden : {"unenroll", "hook", "skill-install", "mcp-bridge", "assistants"}) {
    SCOPED_TRACE(hidden);
    EXPECT_TRUE(parse({hidden}).outcome.cli.has_value());
  }
}

TEST(CommandTree, ExitStatuses) {
  struct Row {
    std::vector<std::string> args;
    // Help and version requests end with 0 and wrong usage with 2; in both cases there is no
    // command left to run.
    int status;
    bool to_stdout;  // text on standard output (else standard error)
    std::string needle;
  };
  const Row rows[] = {
      {{"--version"}, 0, true, "velko 0.3.84"},
      {{"-V"}, 0, true, "velko 0.3.84"},
      {{"--help"}, 0, true, "Velko endpoint agent — local control"},
      {{"help", "quarantine"}, 0, true, "List quarantined files"},
      {{"quarantine", "--help"}, 0, true, "Restore a quarantined file by id"},
      {{"quarantine"}, 2, false, "List quarantined files"},
      {{"cis"}, 2, false, "Show pass/total from the last audit"},
      {{"hooks"}, 2, false, "Remove the Velko hook from Claude Code"},
      {{"nosuchcommand"}, 2, false, "error"},
      {{"alerts", "--limit", "-1"}, 2, false, "error"},
      {{"alerts", "--limit", "4294967296"}, 2, false, "error"},
      {{"alerts", "--limit", "0x10"}, 2, false, "error"},
      {{"alerts", "--limit", "+5"}, 2, false, "error"},
      {{"quarantine", "restore"}, 2, false, "error"},
      // An unknown scan profile used to run a quick scan without a word.
      {{"scan", "deep"}, 2, false, "expected quick or full, got 'deep'"},
      {{"scan", "Quick"}, 2, false, "expected quick or full"},
      // One subcommand per run: a second one is an unexpected argument.
      {{"status", "ping"}, 2, false, "error"},
      {{"uninstall", "status"}, 2, false, "error"},
      {{"alerts", "--json", "quarantine", "delete", "x"}, 2, false, "error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.front() + (r.args.size() > 1 ? " " + r.args[1] : ""));
    auto p = parse(r.args);
    EXPECT_FALSE(p.outcome.cli.has_value());
    EXPECT_EQ(p.outcome.exit_status, r.status);
    const std::string& text = r.to_stdout ? p.out : p.err;
    EXPECT_NE(text.find(r.needle), std::string::npos) << "out: " << p.out << "\nerr: " << p.err;
    // The other stream must stay empty, so a script reading standard output never gets an error
    // text there.
    EXPECT_TRUE((r.to_stdout ? p.err : p.out).empty());
  }
  // A leading zero does not mean octal: "010" is 10, not 8.
  EXPECT_EQ(command<cmd::Alerts>(parse({"alerts", "--limit", "010"})).limit, 10u);
  EXPECT_EQ(command<cmd::Alerts>(parse({"alerts", "--limit", "4294967295"})).limit, 4294967295u);
}

TEST(CommandTree, HelpListsVisibleCommandsInOrder) {
  std::string help = top_level_help("velko");
  const char* visible[] = {"status",   "ping",      "alerts",      "scan",       "quarantine", "update",
                           "unisolate", "cis",      "ai",          "software",   "vulnerabilities", "extensions",
                           "startup",  "ai-activity", "hooks",     "uninstall",  "grant-fda",  "connect",
                           "disconnect", "devices", "rotate-join", "invite-admin", "admins",   "help"};
  // The search starts at the heading, so a command name in the text above it does not count.
  size_t pos = help.find("Subcommands:");
  ASSERT_NE(pos, std::string::npos) << help;
  for (const char* name : visible) {
    SCOPED_TRACE(name);
    // Each search starts where the last name was found, which makes the loop check the order too.
    // The space after the name keeps "ai" from matching "ai-activity".
    size_t at = help.find(std::string("\n  ") + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << help;
    pos = at;
  }
  for (const char* hidden : {"unenroll", "skill-install", "mcp-bridge", "assistants"})
    EXPECT_EQ(help.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  // The trailing space matters, because the visible "hooks" begins with the same letters.
  EXPECT_EQ(help.find("\n  hook "), std::string::npos);
}

// "help" after an option that takes a value is that value, also where a
// "help" subcommand could be meant (at the top and inside a group).
TEST(CommandTree, HelpAfterAValuedOptionIsItsValue) {
  auto p = parse({"--socket", "help", "status"});
  ASSERT_TRUE(p.outcome.cli.has_value()) << p.out << p.err;
  EXPECT_EQ(p.outcome.cli->socket, "help");
  EXPECT_TRUE(std::holds_alternative<cmd::Status>(*p.outcome.cli->command));
  p = parse({"quarantine", "--socket", "help", "list"});
  ASSERT_TRUE(p.outcome.cli.has_value()) << p.out << p.err;
  EXPECT_EQ(p.outcome.cli->socket, "help");
  EXPECT_TRUE(std::holds_alternative<cmd::QuarantineList>(command<cmd::Quarantine>(p).sub));
  EXPECT_EQ(command<cmd::Connect>(parse({"connect", "--only", "help"})).only, std::vector<std::string>{"help"});
  // The word is read as the limit and refused as a number, so no help text may appear on standard
  // output.
  p = parse({"alerts", "--limit", "help"});
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_TRUE(p.out.empty()) << p.out;
  EXPECT_NE(p.err.find("expected a whole number from 0 to 4294967295, got 'help'"), std::string::npos) << p.err;
}

TEST(CommandTree, LimitIsDecimalOnly) {
  struct Row {
    const char* in;
    std::optional<uint32_t> out;
  };
  // `{}` means refused. 4294967295 is the largest 32-bit value and one more is too big. The last
  // entry has the value 1 but eleven digits, so the length is limited as well as the value.
  const Row rows[] = {{"0", 0u},          {"010", 10u},        {"4294967295", 4294967295u}, {"4294967296", {}},
                      {"-1", {}},         {"+1", {}},          {"0x10", {}},               {"", {}},
                      {" 1", {}},         {"1e3", {}},         {"00000000001", {}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parse_limit(r.in), r.out);
  }
}

}  // namespace
}  // namespace velko::cli
