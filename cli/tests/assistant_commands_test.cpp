// The assistant commands on a temporary home: the Claude Code hook entry and
// skill file, disconnection, the kept chat connection and connection (with
// the backend and the questions put in by the test).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "assistants/assistants.h"
#include "assistants/claude_code.h"
#include "assistants/connect.h"
#include "assistants/disconnect.h"
#include "assistants/json_config.h"
#include "home_fixture.h"
#include "main/command_tree.h"
#include "recording_runner.h"

namespace velko::cli::assistants {
namespace {

using core::testing::RecordingRunner;
using testing::TempHome;

// The element exactly as the product writes it. Tests splice it into settings and compare whole
// texts with it, so its spacing and the order of its members matter.
constexpr const char* kHookElement =
    R"({"matcher":"","hooks":[{"type":"command","command":"/usr/local/bin/velko hook"}]})";

// Dereferences the read without a check, so call it only once the settings file exists.
Json settings_of(const TempHome& home) { return Json::parse(*home.read(".claude/settings.json")); }

// PreToolUse already carries the command and must not get it twice. PostToolUse is missing and is
// added at the end of "hooks", while the empty Stop list and the members around "hooks" keep their
// places.
TEST(ClaudeHook, InstallAddsWhatIsMissingOnce) {
  TempHome home;
  home.write(".claude/settings.json",
             std::string(R"({"model":"x","hooks":{"PreToolUse":[)") + kHookElement + R"(],"Stop":[]},"z":1})");
  std::ostringstream out;
  // The commands return an optional error, so a false value means success throughout these tests.
  ASSERT_FALSE(install_hook(out));
  EXPECT_EQ(out.str(),
            "Velko hook installed in Claude Code — its tool calls now report to Velko.\n"
            "(Start a new Claude Code session for it to take effect.)\n");
  Json s = settings_of(home);
  EXPECT_EQ(s.dump(), std::string(R"({"model":"x","hooks":{"PreToolUse":[)") + kHookElement + R"(],"Stop":[],)" +
                          R"("PostToolUse":[)" + kHookElement + R"(]},"z":1})");

  // The second run changes nothing, byte for byte.
  const std::string before = *home.read(".claude/settings.json");
  // A file replaced by a new one with the same bytes would pass the comparison of texts; the inode
  // number shows that no such replacement took place.
  const ino_t inode = home.inode(".claude/settings.json");
  std::ostringstream again;
  ASSERT_FALSE(install_hook(again));
  EXPECT_EQ(again.str(), "Velko hook already installed in Claude Code.\n");
  EXPECT_EQ(home.read(".claude/settings.json"), before);
  EXPECT_EQ(home.inode(".claude/settings.json"), inode);
}

// A wrong type inside the object is replaced by the right one: "hooks" as a text becomes an
// object, and an event that holds an object or a number becomes a list. A file whose top level is
// not an object is refused instead, because nothing in it could be kept.
TEST(ClaudeHook, InstallReplacesWrongShapesAndRefusesNonObjects) {
  TempHome home;
  std::ostringstream out;
  // No settings at all: folder and file are created.
  ASSERT_FALSE(install_hook(out));
  EXPECT_EQ(settings_of(home).dump(),
            std::string(R"({"hooks":{"PreToolUse":[)") + kHookElement + R"(],"PostToolUse":[)" + kHookElement + "]}}");

  home.write(".claude/settings.json", R"({"hooks":"text"})");
  ASSERT_FALSE(install_hook(out));
  EXPECT_EQ(settings_of(home).dump(),
            std::string(R"({"hooks":{"PreToolUse":[)") + kHookElement + R"(],"PostToolUse":[)" + kHookElement + "]}}");

  home.write(".claude/settings.json", R"({"hooks":{"PreToolUse":{"a":1},"PostToolUse":7}})");
  ASSERT_FALSE(install_hook(out));
  EXPECT_EQ(settings_of(home).dump(),
            std::string(R"({"hooks":{"PreToolUse":[)") + kHookElement + R"(],"PostToolUse":[)" + kHookElement + "]}}");

  // The two refusals differ in their message: an array is valid JSON but no object, while the
  // second text ends too early to be JSON at all. In both cases the file stays as it was and
  // nothing is printed.
  for (const char* text : {"[1,2]", "{\"hooks\": "}) {
    SCOPED_TRACE(text);
    home.write(".claude/settings.json", text);
    std::ostringstream quiet;
    auto e = install_hook(quiet);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), std::string(text) == "[1,2]" ? "~/.claude/settings.json is not a JSON object"
                                                          : home.path(".claude/settings.json") + " is not valid JSON");
    EXPECT_EQ(home.read(".claude/settings.json"), text);
    EXPECT_EQ(quiet.str(), "");
  }
}

TEST(ClaudeHook, RemoveTakesEveryElementCarryingTheCommand) {
  TempHome home;
  const std::string other = R"({"matcher":"Bash","hooks":[{"type":"command","command":"other"}]})";
  const std::string mixed =
      R"({"matcher":"","hooks":[{"type":"command","command":"mine"},{"type":"command","command":"/usr/local/bin/velko hook"}]})";
  // PreToolUse holds an element of the person's, one that mixes both commands and a bare text;
  // PostToolUse holds just the product's element; Stop holds the same command under an event that
  // installing does not use.
  home.write(".claude/settings.json", R"({"hooks":{"PreToolUse":[)" + other + "," + mixed + R"(,"text"],"PostToolUse":[)" +
                                          kHookElement + R"(],"Stop":[)" + kHookElement + "]}}");
  std::ostringstream out;
  ASSERT_FALSE(remove_hook(out));
  EXPECT_EQ(out.str(), "Velko hook removed from Claude Code.\n");
  // Only the product's command goes: an element keeps the person's own
  // command beside it, and goes when nothing of theirs is left; other events
  // stay. Everything else stays byte for byte.
  const std::string mine = R"({"matcher":"","hooks":[{"type":"command","command":"mine"}]})";
  // The mixed element loses one command and keeps "mine", the bare text is passed over, and
  // PostToolUse stays as an empty list. Stop is left alone even though it carries the product's
  // command.
  EXPECT_EQ(home.read(".claude/settings.json"), R"({"hooks":{"PreToolUse":[)" + other + "," + mine +
                                                    R"(,"text"],"PostToolUse":[],"Stop":[)" + kHookElement + "]}}");

  // Nothing of the product's left: nothing written, nothing printed.
  const ino_t inode = home.inode(".claude/settings.json");
  std::ostringstream again;
  // Stop still holds the command at this point. That must not count as something to remove, or
  // each run would report a removal again.
  ASSERT_FALSE(remove_hook(again));
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(home.inode(".claude/settings.json"), inode);

  // A non-object is left alone; a missing file is not created.
  home.write(".claude/settings.json", "[1]");
  // Unlike installing, removing does not fail on a file that is no object: there is no hook of the
  // product's in it, so there is nothing to do.
  ASSERT_FALSE(remove_hook(again));
  EXPECT_EQ(home.read(".claude/settings.json"), "[1]");
  std::filesystem::remove(home.path(".claude/settings.json"));
  ASSERT_FALSE(remove_hook(again));
  EXPECT_FALSE(home.exists(".claude/settings.json"));
  EXPECT_EQ(again.str(), "");
}

TEST(ClaudeSkill, WrittenWhenItDiffersAndOnlyWithClaudeCode) {
  TempHome home;
  const std::string file = ".claude/skills/velko/SKILL.md";
  // The missing folder stands for a machine without Claude Code, and the command must not create
  // it, since other code could then take Claude Code for present.
  ASSERT_FALSE(skill_install_command());  // no ~/.claude: nothing to do
  EXPECT_FALSE(home.exists(".claude"));

  home.mkdir(".claude");
  ASSERT_FALSE(skill_install_command());
  EXPECT_EQ(home.read(file), std::string(skill_text()));
  const ino_t inode = home.inode(file);
  ASSERT_FALSE(install_skill());
  EXPECT_EQ(home.inode(file), inode);  // unchanged text: the file is not touched

  // The text on disk is compared with the built-in one, so a skill file left by an older build is
  // replaced on the next install.
  home.write(file, "an older text");
  ASSERT_FALSE(install_skill());
  EXPECT_EQ(home.read(file), std::string(skill_text()));

  std::string_view text = skill_text();
  // The front matter has to be the very first bytes of the file: Claude Code reads the skill's
  // name and description from it.
  const std::string_view head = "---\nname: velko\ndescription: Velko — security for your Macs, in plain sentences.";
  EXPECT_EQ(text.substr(0, head.size()), head);
  for (const char* example : {"\"/velko are we safe\"", "\"/velko explain alert <id>\"",
                              "\"/velko answer this questionnaire\""}) {
    EXPECT_NE(text.find(example), std::string_view::npos) << example;
  }
  EXPECT_NE(text.find("## What they can say after \"/velko\""), std::string_view::npos);
  EXPECT_NE(text.find("## Tone"), std::string_view::npos);
}

// A home with a `claude` on PATH; the runner stands in for it.
struct ClaudeHome {
  TempHome home;
  RecordingRunner runner;
  // The file makes the search of PATH succeed; the program itself is not run, because the requests
  // go to the recording runner.
  ClaudeHome() { home.program("claude", "exit 0\n"); }
  void answer(int code, std::string err = {}) {
    // The code and the text are captured by value since the handler is called long after this
    // function has returned. The same answer is given to each request until another one is set.
    runner.set_handler([code, err](const core::ProcessRequest&) { return RecordingRunner::exited(code, {}, err); });
  }
};

// Without a `claude` on PATH no child is started at all, and an assistant is named in the report
// only when something was removed from it.
TEST(Disconnect, ReportsWhatItRemoved) {
  {
    TempHome home;
    RecordingRunner runner;
    std::ostringstream out;
    disconnect_assistants(runner, out);
    EXPECT_EQ(out.str(), "no Velko MCP connectors to remove\n");
    EXPECT_TRUE(runner.requests().empty());
  }
  {
    TempHome home;
    RecordingRunner runner;
    // The table is taken out together with the blank line that separated it from [a]; otherwise
    // each round of connecting and disconnecting would leave one more empty line.
    home.write(".codex/config.toml", "[a]\nx = 1\n\n[mcp_servers.velko]\nurl = \"u\"\n");
    home.write(".grok/config.toml", "[mcp_servers.velko]\nurl = \"u\"\n");
    home.write(".cursor/mcp.json", R"({"mcpServers":{"other":{}}})");
    // The Cursor file has servers but none named "velko", so it must be neither reported nor
    // replaced.
    const ino_t cursor = home.inode(".cursor/mcp.json");
    std::ostringstream out;
    disconnect_assistants(runner, out);
    EXPECT_EQ(out.str(), "removed Velko MCP connector from: Codex, Grok Build\n");
    // The empty line before the table goes with it.
    EXPECT_EQ(home.read(".codex/config.toml"), "[a]\nx = 1\n");
    EXPECT_EQ(home.inode(".cursor/mcp.json"), cursor);
  }
}

// All the places an entry can be in are filled at once. The hook's removal is printed on a line of
// its own first; the rest is gathered into one line whose order is fixed.
TEST(Disconnect, RemovesEverythingInReportOrder) {
  ClaudeHome c;
  TempHome& home = c.home;
  c.answer(0);
  home.write(".claude/settings.json", std::string(R"({"hooks":{"PreToolUse":[)") + kHookElement + "]}}");
  home.write(".claude/skills/velko/SKILL.md", "x");
  home.write(".cursor/mcp.json", R"({"mcpServers":{"velko":{"url":"u"},"a":{}}})");
  home.write("Library/Application Support/Claude/claude_desktop_config.json",
             R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  home.write(".codex/config.toml", "[mcp_servers.velko]\n");
  home.write(".grok/config.toml", "[mcp_servers.velko]\n");
  // The saved admin key is not part of the connections: disconnecting leaves it, as the last check
  // shows.
  home.write(".config/velko/admin_token", "vka_keep\n");
  std::ostringstream out;
  disconnect_assistants(c.runner, out);
  EXPECT_EQ(out.str(),
            "Velko hook removed from Claude Code.\n"
            "removed Velko MCP connector from: Claude Code, the /velko skill, Cursor, Claude Desktop, Codex, "
            "Grok Build\n");
  const auto requests = c.runner.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.program, home.path("bin/claude"));
  EXPECT_EQ(req.args, (std::vector<std::string>{"mcp", "remove", "velko", "--scope", "user"}));
  // Claude Code sets CLAUDECODE for the commands it starts. It is taken out so that the child
  // behaves as it would from a plain terminal, even when `velko` itself was started inside a
  // Claude Code session.
  EXPECT_EQ(req.env_remove, std::vector<std::string>{"CLAUDECODE"});
  EXPECT_FALSE(home.exists(".claude/skills/velko"));
  // Just the "velko" member goes; "mcpServers" and its other entry stay.
  EXPECT_EQ(home.read(".cursor/mcp.json"), R"({"mcpServers":{"a":{}}})");
  EXPECT_EQ(home.read(".config/velko/admin_token"), "vka_keep\n");
}

TEST(Disconnect, ClaudeCodeCountsWhenEitherWayRemovedIt) {
  struct Row {
    const char* name;
    int exit_code;
    const char* config;
    bool reported;
  };
  // Either sign is enough: the program ended with 0, or the user-level "mcpServers" of
  // .claude.json held the entry. An entry below "projects" does not count as a removal to report,
  // so that row ends with the message that there was nothing to remove.
  const Row rows[] = {
      {"program removed it", 0, R"({"mcpServers":{}})", true},
      {"file held it", 1, R"({"mcpServers":{"velko":{"type":"http"}}})", true},
      {"neither", 1, R"({"mcpServers":{}})", false},
      {"only a project's entry", 1, R"({"projects":{"/p":{"mcpServers":{"velko":{}}}}})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ClaudeHome c;
    c.answer(r.exit_code);
    c.home.write(".claude.json", r.config);
    std::ostringstream out;
    disconnect_assistants(c.runner, out);
    EXPECT_EQ(out.str(), r.reported ? "removed Velko MCP connector from: Claude Code\n"
                                    : "no Velko MCP connectors to remove\n");
  }
}

// The hook's command names the installed tool, so it is removed, while the chat's entry is pointed
// at a copy in the person's own folder and goes on working without the installed one.
TEST(KeepChats, PointsTheBridgeAtAKeptCopy) {
  TempHome home;
  home.write("build/velko", "program bytes");
  const std::string desktop = "Library/Application Support/Claude/claude_desktop_config.json";
  // The entry carries an address of its own. Only "command" may change: losing "--url" would send
  // the bridge to the default server.
  home.write(desktop,
             R"({"a":1,"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge","--url","u"]}}})");
  home.write(".claude/settings.json", std::string(R"({"hooks":{"PostToolUse":[)") + kHookElement + "]}}");
  std::ostringstream out;
  ASSERT_FALSE(keep_chat_connections(home.path("build/velko"), out));
  const std::string kept = home.path(".config/velko/bin/velko");
  EXPECT_EQ(out.str(), "Velko hook removed from Claude Code.\nkept your AI chat connections (Claude's bridge now runs from " +
                           kept + ")\n");
  EXPECT_EQ(home.read(".config/velko/bin/velko"), "program bytes");
  // The copy must be executable whatever the mode of the file it was made from, because Claude
  // Desktop starts it directly.
  EXPECT_EQ(home.mode(".config/velko/bin/velko"), 0755u);
  EXPECT_EQ(Json::parse(*home.read(desktop)).dump(),
            R"({"a":1,"mcpServers":{"velko":{"command":")" + kept + R"(","args":["mcp-bridge","--url","u"]}}})");

  // Run from the kept copy itself: no copy, the same path written again.
  const ino_t copy = home.inode(".config/velko/bin/velko");
  std::ostringstream again;
  // Source and target are now the same file. Copying a file over itself could empty it, so the
  // copy step is skipped; the hook is already gone, which is why its line is missing from the
  // output.
  ASSERT_FALSE(keep_chat_connections(kept, again));
  EXPECT_EQ(home.inode(".config/velko/bin/velko"), copy);
  EXPECT_EQ(again.str(), "kept your AI chat connections (Claude's bridge now runs from " + kept + ")\n");
}

TEST(KeepChats, LeavesOtherEntriesAndFailsWithoutTheProgram) {
  TempHome home;
  home.write("velko", "p");
  const std::string desktop = "Library/Application Support/Claude/claude_desktop_config.json";
  // An entry named "velko" that runs another program is not the product's bridge. Its command is
  // left alone and the file is not replaced.
  home.write(desktop, R"({"mcpServers":{"velko":{"command":"npx","args":["mcp-remote"]}}})");
  const ino_t inode = home.inode(desktop);
  std::ostringstream out;
  ASSERT_FALSE(keep_chat_connections(home.path("velko"), out));
  EXPECT_EQ(home.inode(desktop), inode);

  // The error names the target and not the missing source, so a caller can tell the person which
  // step failed.
  auto e = keep_chat_connections(home.path("no-such-program"), out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "copying the bridge to " + home.path(".config/velko/bin/velko"));
}

// Connection with the backend's answers and the person's replies given by
// the test.
struct ConnectRun {
  ClaudeHome c;
  // Binds to a member of `c`, so `c` has to be declared before it.
  TempHome& home = c.home;
  std::ostringstream out, err;
  // The keys looked up and the questions asked, in order. Tests use them to show that a lookup or
  // a question did not happen, which the output alone would not tell.
  std::vector<std::string> lookups, questions;
  std::map<std::string, OrgLookup> orgs;  // key → its organisation
  // The person's reply to any question; "no" unless a test says otherwise, so an unexpected
  // question keeps the old connection and shows up as a failure.
  bool answer = false;
  // Empty means that the backend accepts the key.
  std::optional<CliError> verification;

  ConnectRun() {
    // ClaudeHome has put a `claude` on PATH; with it there, connecting would treat Claude Code as
    // present in every test.
    std::filesystem::remove(home.path("bin/claude"));  // present only where a test says so
  }

  std::optional<CliError> run(ConnectOptions o) {
    // Stands in for the command line, where the address has a default; tests set one only when it
    // matters.
    if (o.url.empty()) o.url = kDefaultMcpUrl;
    ConnectDeps d;
    d.runner = &c.runner;
    d.out = &out;
    d.err = &err;
    // The callbacks capture `this` and the streams are passed by address, so they must not be used
    // beyond this ConnectRun. Both streams keep growing when a test runs more than once.
    d.verify_key = [this](const std::string&) { return verification; };
    d.org_of = [this](const std::string& key) {
      // Recorded before the answer is looked up, so keys without a known organisation are seen as
      // well; those are answered with "unavailable".
      lookups.push_back(key);
      auto it = orgs.find(key);
      return it == orgs.end() ? OrgLookup{OrgLookup::Unavailable{}} : it->second;
    };
    d.ask = [this](const std::string& q) {
      questions.push_back(q);
      return answer;
    };
    return connect_assistants(o, d);
  }
};

ConnectOptions with_key(std::string key) {
  ConnectOptions o;
  o.key = std::move(key);
  return o;
}

TEST(Connect, VerificationFailureWritesNothing) {
  ConnectRun r;
  // The folder makes Cursor count as present, so there is something that would be written if the
  // failed check did not stop the run first.
  r.home.mkdir(".cursor");
  r.verification = CliError("backend returned HTTP 500 while verifying the token; nothing was configured");
  auto e = r.run(with_key("vka_new123456"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "backend returned HTTP 500 while verifying the token; nothing was configured");
  EXPECT_FALSE(r.home.exists(".cursor/mcp.json"));
  EXPECT_EQ(r.out.str(), "");
}

TEST(Connect, OnlyTheNamedAssistants) {
  ConnectRun r;
  r.home.mkdir(".cursor");
  auto o = with_key("vka_new123456");
  // Codex is not installed here and "nonesuch" is no assistant at all. The text output passes over
  // both; the JSON output lists Codex as "absent" and leaves the unknown name out, and neither
  // makes the run fail.
  o.only = {"codex", "cursor", "nonesuch"};
  ASSERT_FALSE(r.run(o));
  EXPECT_EQ(r.out.str(), "✓ Cursor connected — the velko tools are ready in your next session.\n");

  ConnectRun j;
  j.home.mkdir(".cursor");
  o.json = true;
  ASSERT_FALSE(j.run(o));
  EXPECT_EQ(j.out.str(),
            R"([{"id":"codex","name":"Codex","result":"absent","message":""},)"
            R"({"id":"cursor","name":"Cursor","result":"connected","message":""}])"
            "\n");
  // The file holds the admin key in plain text, so a newly created one is readable by its owner
  // alone.
  EXPECT_EQ(j.home.mode(".cursor/mcp.json"), 0600u);
  EXPECT_EQ(*j.home.read(".cursor/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"velko\": {\n      \"url\": \"https://mcp.velko.ai/mcp\",\n"
            "      \"headers\": {\n        \"Authorization\": \"Bearer vka_new123456\"\n      }\n    }\n  }\n}");
}

TEST(Connect, NothingFoundAndRefreshOfNothing) {
  {
    ConnectRun r;
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(r.out.str(), "No supported AI assistant found. Connect one later: https://docs.velko.ai/connect\n");
  }
  {
    ConnectRun r;
    r.home.mkdir(".cursor");  // present, but not connected yet
    auto o = with_key("vka_new123456");
    // A refresh updates connections that exist and makes no new ones, so Cursor, present but not
    // connected, is neither written nor mentioned. The JSON output is then an empty list, not an
    // empty text.
    o.refresh = true;
    ASSERT_FALSE(r.run(o));
    EXPECT_EQ(r.out.str(), "");
    EXPECT_FALSE(r.home.exists(".cursor/mcp.json"));
    o.json = true;
    ASSERT_FALSE(r.run(o));
    EXPECT_EQ(r.out.str(), "[]\n");
  }
}

TEST(Connect, ClaudeDesktopThroughTheBridge) {
  const std::string desktop = "Library/Application Support/Claude/claude_desktop_config.json";
  {
    ConnectRun r;
    r.home.mkdir("Library/Application Support/Claude");
    // Left from an uninstall that kept the chats. The new entry runs the installed tool again, so
    // this copy is out of use and its folder goes.
    r.home.write(".config/velko/bin/velko", "old copy");
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(r.out.str(), "✓ Claude connected — quit and reopen Claude to load it\n");
    // The entry holds no key and, for the default address, no "--url". The bridge takes its key
    // from the saved file, which is why connecting Claude Desktop also writes admin_token.
    EXPECT_EQ(r.home.read(desktop),
              "{\n  \"mcpServers\": {\n    \"velko\": {\n      \"command\": \"/usr/local/bin/velko\",\n"
              "      \"args\": [\n        \"mcp-bridge\"\n      ]\n    }\n  }\n}");
    EXPECT_EQ(r.home.read(".config/velko/admin_token"), "vka_new123456\n");
    EXPECT_EQ(r.home.mode(".config/velko/admin_token"), 0600u);
    // The folder is closed to others as well as the key file inside it.
    EXPECT_EQ(r.home.mode(".config/velko"), 0700u);
    EXPECT_FALSE(r.home.exists(".config/velko/bin"));
  }
  {
    ConnectRun r;
    r.home.write(desktop, R"({"z":true,"mcpServers":{"a":1,"velko":{"command":"x"}}})");
    r.home.write(".config/velko/admin_token", "vka_new123456\n");
    const ino_t key_file = r.home.inode(".config/velko/admin_token");
    auto o = with_key("vka_new123456");
    // An address other than the default has to be handed to the bridge, so it is added to the
    // arguments as "--url".
    o.url = "https://other.example/mcp";
    o.replace = true;
    ASSERT_FALSE(r.run(o));
    EXPECT_EQ(r.home.inode(".config/velko/admin_token"), key_file);  // same key: not rewritten
    // The other server entry is kept although it is a number and no object, and the members stay
    // in their order; only "velko" is replaced as a whole.
    EXPECT_EQ(Json::parse(*r.home.read(desktop)).dump(),
              R"({"z":true,"mcpServers":{"a":1,"velko":{"command":"/usr/local/bin/velko",)"
              R"("args":["mcp-bridge","--url","https://other.example/mcp"]}}})");
  }
}

TEST(Connect, AsRootALinkThePersonPlantedDoesNotTurnRemovalsElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool under sudo)";
  // Any id other than root's serves here: what counts is that the home and the link belong to
  // somebody who is not root.
  constexpr uid_t kPerson = 65534;
  auto planted = [&](const TempHome& home, const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(home.path(target).c_str(), home.path(link).c_str()), 0);
    // lchown changes the link itself, where chown would follow it and give root's folder to the
    // person. An ASSERT in here leaves just this lambda, not the test.
    ASSERT_EQ(::lchown(home.path(link).c_str(), kPerson, kPerson), 0);
  };
  {
    // The kept copy's folder leads to a folder of root's holding a "velko".
    ConnectRun r;
    ASSERT_EQ(::chown(r.home.root().c_str(), kPerson, kPerson), 0);
    r.home.mkdir("Library/Application Support/Claude");
    // The saved key is the one being connected, so it needs no rewriting and the run gets on to
    // clearing away the kept copy.
    r.home.write(".config/velko/admin_token", "vka_new123456\n");
    r.home.write("system/velko", "the installed program");
    planted(r.home, "system", ".config/velko/bin");
    // Connecting removes the kept copy at .config/velko/bin/velko. Through the planted link that
    // path leads to system/velko, so following it as root would delete the installed program.
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(r.out.str(), "✓ Claude connected — quit and reopen Claude to load it\n");
    EXPECT_EQ(r.home.read("system/velko"), "the installed program");
  }
  {
    // The skills folder leads to a folder of root's holding a "velko" folder.
    TempHome home;
    RecordingRunner runner;
    ASSERT_EQ(::chown(home.root().c_str(), kPerson, kPerson), 0);
    home.write("system/velko/content", "kept");
    home.mkdir(".claude");
    planted(home, "system", ".claude/skills");
    std::ostringstream out;
    // The same for the skill: .claude/skills/velko leads to system/velko, a whole folder with
    // content. It must survive, and since nothing was removed the skill is not reported either.
    disconnect_assistants(runner, out);
    EXPECT_EQ(out.str(), "no Velko MCP connectors to remove\n");
    EXPECT_EQ(home.read("system/velko/content"), "kept");
  }
}

TEST(Connect, CursorFileShapes) {
  {
    ConnectRun r;
    // "mcpServers" holds a text where an object belongs. It is replaced in its place, so "b" still
    // comes before it and "a" after it.
    r.home.write(".cursor/mcp.json", R"({"b":1,"mcpServers":"text","a":2})");
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(Json::parse(*r.home.read(".cursor/mcp.json")).dump(),
              R"({"b":1,"mcpServers":{"velko":{"url":"https://mcp.velko.ai/mcp",)"
              R"("headers":{"Authorization":"Bearer vka_new123456"}}},"a":2})");
  }
  {
    ConnectRun r;
    // Valid JSON, but no object to add a server to. Cursor then counts as absent and the file is
    // left alone, while a file that is not valid JSON is reported as a failure, as in the last
    // block.
    r.home.write(".cursor/mcp.json", "[]");
    const ino_t inode = r.home.inode(".cursor/mcp.json");
    auto o = with_key("vka_new123456");
    o.json = true;
    ASSERT_FALSE(r.run(o));
    EXPECT_EQ(r.home.inode(".cursor/mcp.json"), inode);
    // Searched for and not compared as a whole, because without a list of names the output covers
    // the other assistants too.
    EXPECT_NE(r.out.str().find(R"({"id":"cursor","name":"Cursor","result":"absent","message":""})"), std::string::npos);
  }
  {
    ConnectRun r;
    r.home.write(".cursor/mcp.json", "{\"mcpServers\":");
    // A failure of one assistant does not fail the run: the reason is printed on its line and the
    // call still returns no error.
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(r.out.str(),
              "• Cursor: could not configure (" + r.home.path(".cursor/mcp.json") + " is not valid JSON)\n");
    EXPECT_EQ(r.home.read(".cursor/mcp.json"), "{\"mcpServers\":");
  }
}

TEST(Connect, ClaudeCodeThroughItsProgram) {
  ConnectRun r;
  r.home.program("claude", "");
  r.c.answer(0);
  r.home.write(".claude.json",
               R"({"projects":{")" + r.home.path("proj") + R"(":{"mcpServers":{"velko":{},"x":{}}},"/none":{}}})");
  r.home.write("proj/.mcp.json", R"({"mcpServers":{"velko":{}}})");
  ASSERT_FALSE(r.run(with_key("vka_new123456")));
  EXPECT_EQ(r.out.str(),
            "Velko hook installed in Claude Code — its tool calls now report to Velko.\n"
            "(Start a new Claude Code session for it to take effect.)\n"
            "✓ Claude Code connected — the velko tools are ready in your next session.\n");
  // The project's .mcp.json is a file of the project and may be shared with others, so it is not
  // edited. The note goes to standard error, which keeps the normal output free of it.
  EXPECT_EQ(r.err.str(), "note: " + r.home.path("proj/.mcp.json") +
                             " defines its own `velko` MCP server (project scope wins there) — remove it or update "
                             "its token by hand\n");
  auto lines = r.c.runner.command_lines();
  const std::string claude = r.home.path("bin/claude");
  ASSERT_EQ(lines.size(), 2u);
  // The old entry is taken out first, so that the "add" which follows meets no entry of the same
  // name and the new key takes effect.
  EXPECT_EQ(lines[0], claude + " mcp remove velko --scope user");
  EXPECT_EQ(lines[1], claude + " mcp add --scope user --transport http velko https://mcp.velko.ai/mcp --header "
                               "Authorization: Bearer vka_new123456");
  for (const auto& req : r.c.runner.requests()) EXPECT_EQ(req.env_remove, std::vector<std::string>{"CLAUDECODE"});
  // The project's "velko" entry in .claude.json is deleted, because it would win over the
  // user-wide one in that project and go on using its old key. Its neighbour "x" and the project
  // without servers stay.
  EXPECT_EQ(Json::parse(*r.home.read(".claude.json")).dump(),
            R"({"projects":{")" + r.home.path("proj") + R"(":{"mcpServers":{"x":{}}},"/none":{}}})");
  EXPECT_EQ(r.home.read(".claude/skills/velko/SKILL.md"), std::string(skill_text()));
  EXPECT_TRUE(r.home.exists(".claude/settings.json"));
}

TEST(Connect, ClaudeCodeFailureKeepsItsReason) {
  struct Row {
    const char* err;
    const char* line;
  };
  // The reason is what the child wrote to standard error, trimmed; a child that says nothing
  // leaves the brackets empty.
  const Row rows[] = {{"", "• Claude Code: could not configure ()\n"},
                      {"  bad header\n", "• Claude Code: could not configure (bad header)\n"}};
  for (const auto& row : rows) {
    ConnectRun r;
    r.home.program("claude", "");
    // This answer holds for both calls, "remove" and "add". A failing "remove" is normal when
    // there was no entry, so the outcome hangs on "add".
    r.c.answer(1, row.err);
    ASSERT_FALSE(r.run(with_key("vka_new123456")));
    EXPECT_EQ(r.out.str(), row.line);
    EXPECT_FALSE(r.home.exists(".claude/settings.json"));  // no hook without a connection
    EXPECT_FALSE(r.home.exists(".claude/skills"));
  }
}

TEST(Connect, AsksBeforeMovingAConnectorToAnotherCompany) {
  using Found = OrgLookup::Found;
  struct Row {
    const char* name;
    const char* old_key;
    std::optional<OrgLookup> old_org;  // none: the lookup is unavailable
    OrgLookup new_org;
    bool replace;
    bool answer;
    size_t lookups;  // of the old key, after the new key's one
    bool asked;
    const char* line;
  };
  const char* connected = "✓ Cursor connected — the velko tools are ready in your next session.\n";
  const char* skipped = "• Cursor: kept on its current company (connected to another Velko company)\n";
  // The person is asked unless the move is known to be harmless: the same key, an old key that the
  // backend refuses, or the same company. When either company cannot be found out, that counts as
  // a different one, so the question is asked. "vka_1234" is too short to be taken for a key and
  // is treated as no connection, without a lookup. With `replace` the old key is not looked up at
  // all.
  const Row rows[] = {
      {"same key", "vka_new123456", std::nullopt, {Found{"o1"}}, false, false, 0, false, connected},
      {"refused old key", "vka_old123456", OrgLookup{OrgLookup::Unauthorized{}}, {Found{"o1"}}, false, false, 1, false,
       connected},
      {"same company", "vka_old123456", OrgLookup{Found{"o1"}}, {Found{"o1"}}, false, false, 1, false, connected},
      {"other company, no", "vka_old123456", OrgLookup{Found{"o2"}}, {Found{"o1"}}, false, false, 1, true, skipped},
      {"other company, yes", "vka_old123456", OrgLookup{Found{"o2"}}, {Found{"o1"}}, false, true, 1, true, connected},
      {"lookup unavailable", "vka_old123456", std::nullopt, {Found{"o1"}}, false, false, 1, true, skipped},
      {"new company unknown", "vka_old123456", OrgLookup{Found{"o1"}}, {OrgLookup::Unavailable{}}, false, false, 1,
       true, skipped},
      {"short key text", "vka_1234", std::nullopt, {Found{"o1"}}, false, false, 0, false, connected},
      {"replace", "vka_old123456", OrgLookup{Found{"o2"}}, {Found{"o1"}}, true, false, 0, false, connected},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectRun r;
    r.home.write(".cursor/mcp.json", std::string(R"({"mcpServers":{"velko":{"url":"u","headers":{"Authorization":"Bearer )") +
                                         row.old_key + "\"}}}}");
    r.orgs.emplace("vka_new123456", row.new_org);
    // A row without an old organisation adds nothing to the map, and ConnectRun then answers
    // "unavailable" for that key.
    if (row.old_org) r.orgs.emplace(row.old_key, *row.old_org);
    r.answer = row.answer;
    auto o = with_key("vka_new123456");
    o.replace = row.replace;
    ASSERT_FALSE(r.run(o));
    EXPECT_EQ(r.out.str(), row.line);
    // The new key is looked up once in each row, even with `replace`, and comes first; the old
    // key's lookup follows only where the row says so.
    ASSERT_EQ(r.lookups.size(), 1 + row.lookups);
    EXPECT_EQ(r.lookups[0], "vka_new123456");
    EXPECT_EQ(r.questions.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      EXPECT_EQ(r.questions[0], "Cursor is connected to another Velko company. Switch it to this one?");
    }
    // Ties the message to the file: the new key is in it exactly when the line says that Cursor
    // was connected.
    bool rewritten = r.home.read(".cursor/mcp.json")->find("vka_new123456") != std::string::npos;
    EXPECT_EQ(rewritten, std::string(row.line) == connected);
  }
}

TEST(Connect, BridgeEntryUsesTheSavedKey) {
  ConnectRun r;
  r.home.write("Library/Application Support/Claude/claude_desktop_config.json",
               R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  // The bridge's entry holds no key, so the key it runs with is the saved one, and that is the one
  // to look up as the old key.
  r.home.write(".config/velko/admin_token", "vka_saved12345\n");
  ASSERT_FALSE(r.run(with_key("vka_new123456")));
  ASSERT_EQ(r.lookups.size(), 2u);
  EXPECT_EQ(r.lookups[1], "vka_saved12345");
  EXPECT_EQ(r.out.str(), "• Claude: kept on its current company (connected to another Velko company)\n");
  // Neither key has a known organisation here, so the question is asked and the "no" stands. The
  // saved key must then stay too: overwriting it would move the bridge to the other company
  // without touching its entry.
  EXPECT_EQ(r.home.read(".config/velko/admin_token"), "vka_saved12345\n");
}

TEST(Connect, KeyResolution) {
  TempHome home;
  const char* no_key =
      "no admin token — pass --token, set VELKO_ADMIN_TOKEN, or ensure ~/.config/velko/admin_token exists";
  EXPECT_EQ(std::get<CliError>(resolve_connect_key(std::string())).message(), no_key);
  // A key of another kind is refused by its beginning, with the same message as no key at all.
  EXPECT_EQ(std::get<CliError>(resolve_connect_key(std::string("vkj_join"))).message(), no_key);
  EXPECT_EQ(std::get<std::string>(resolve_connect_key(std::string("vka_typed"))), "vka_typed");
  EXPECT_EQ(std::get<CliError>(resolve_connect_key(std::nullopt)).message(), no_key);
  // From the file the key is trimmed, so the space and the line feed written here do not become
  // part of it. The value of the environment variable is used as it stands, trailing space
  // included.
  home.write(".config/velko/admin_token", " vka_file\n");
  EXPECT_EQ(std::get<std::string>(resolve_connect_key(std::nullopt)), "vka_file");
  {
    testing::EnvGuard env("VELKO_ADMIN_TOKEN", "vka_env ");
    EXPECT_EQ(std::get<std::string>(resolve_connect_key(std::nullopt)), "vka_env ");
  }
  {
    // A valid key is still in the file from above, so getting the error shows that a wrong value
    // in the environment is not quietly replaced by another source.
    testing::EnvGuard env("VELKO_ADMIN_TOKEN", "wrong");  // the file is not consulted then
    EXPECT_EQ(std::get<CliError>(resolve_connect_key(std::nullopt)).message(), no_key);
  }
}

TEST(AssistantsListing, InstalledAndConnected) {
  {
    TempHome home;
    // The whole line is compared: the list names all six assistants in a fixed order even when
    // none is installed, and ChatGPT is the one that cannot be connected automatically.
    EXPECT_EQ(assistants_line({}),
              R"([{"id":"claude_desktop","name":"Claude","installed":false,"connected":false,"auto":true},)"
              R"({"id":"claude_code","name":"Claude Code","installed":false,"connected":false,"auto":true},)"
              R"({"id":"codex","name":"Codex","installed":false,"connected":false,"auto":true},)"
              R"({"id":"cursor","name":"Cursor","installed":false,"connected":false,"auto":true},)"
              R"({"id":"grok_build","name":"Grok Build","installed":false,"connected":false,"auto":true},)"
              R"({"id":"chatgpt","name":"ChatGPT","installed":false,"connected":false,"auto":false}])");
    // Names never connect an assistant that is not installed.
    EXPECT_EQ(assistants_line({"Claude", "Codex"}).find("\"connected\":true"), std::string::npos);
  }
  {
    TempHome home;
    home.mkdir("Applications/Claude.app");
    // There is no `claude` program on PATH in this home; this folder inside Claude Desktop's data
    // is what makes Claude Code count as installed.
    home.mkdir("Library/Application Support/Claude/claude-code");
    home.mkdir("Applications/Cursor.app");
    home.program("codex", "");
    home.program("grok", "");  // without ~/.grok it does not count
    home.write(".config/velko/admin_token", "vka_saved12345");
    home.write(".cursor/mcp.json", R"({"mcpServers":{"velko":{"headers":{"Authorization":"Bearer vka_saved12345"}}}})");
    // Codex has an entry, but with another key than the saved one, so it is listed as not
    // connected. Cursor's entry carries the saved key and counts.
    home.write(".codex/config.toml", "[mcp_servers.velko]\nurl = \"u\"\nhttp_headers = { \"Authorization\" = \"Bearer vka_other12345\" }\n");
    // Neither Claude nor Claude Code has an entry in a file here. The name "Claude" passed in is
    // what marks both as connected.
    EXPECT_EQ(assistants_line({"Claude"}),
              R"([{"id":"claude_desktop","name":"Claude","installed":true,"connected":true,"auto":true},)"
              R"({"id":"claude_code","name":"Claude Code","installed":true,"connected":true,"auto":true},)"
              R"({"id":"codex","name":"Codex","installed":true,"connected":false,"auto":true},)"
              R"({"id":"cursor","name":"Cursor","installed":true,"connected":true,"auto":true},)"
              R"({"id":"grok_build","name":"Grok Build","installed":false,"connected":false,"auto":true},)"
              R"({"id":"chatgpt","name":"ChatGPT","installed":false,"connected":false,"auto":false}])");
  }
}

}  // namespace
}  // namespace velko::cli::assistants

namespace velko::cli::assistants {
namespace {

// What python3 says of one file through connect and disconnect (see
// assistant_files_check.py): empty when it reads them as the assistants do.
std::string python_reads(const std::string& python, const TempHome& home, const char* kind,
                         const std::string& original, const std::string& connected, const std::string& disconnected,
                         const std::string& expected) {
  // The paths are put in single quotes because the command goes through a shell.
  std::string command = "'" + python + "' '" + std::string(VELKO_CLI_TEST_DIR) + "/assistant_files_check.py' " + kind;
  // The order is that of the script's arguments. Pointers are kept so that the texts are not
  // copied.
  const std::pair<const char*, const std::string*> files[] = {
      {"original", &original}, {"connected", &connected}, {"disconnected", &disconnected}, {"expected", &expected}};
  for (const auto& [name, text] : files) {
    home.write(std::string("check/") + name, *text);
    command += " '" + home.path(std::string("check/") + name) + "'";
  }
  // Joins the script's error output to the pipe, so that a Python traceback becomes the text of
  // the test failure.
  command += " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "python3 could not be started";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // The exit status decides. Output of a script that ended with 0 is dropped; a failure without
  // output still gives a text, since an empty result means success.
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return out.empty() ? "python3 failed" : out;
  return "";
}

// True when `inner` is `outer` with bytes taken out (its bytes in order).
bool is_subsequence(std::string_view inner, std::string_view outer) {
  size_t i = 0;
  for (char c : outer) {
    // Takes the first match for each byte, which is enough to decide the question. For "ac" in
    // "abc" the index goes 1, 1, 2 and the answer is true; for "ca" it stops at 1, since no "a"
    // follows the "c".
    if (i < inner.size() && inner[i] == c) ++i;
  }
  return i == inner.size();
}

// Connect and disconnect once rewrote the assistants' files: a user's own
// [mcp_servers."velko.staging"] table went, CRLF line ends became LF,
// numbers beyond a double changed, E9 E9 bytes aborted disconnect, and
// "hooks uninstall" deleted the person's own hook command beside ours.
TEST(AssistantFiles, ConnectThenDisconnectKeepsEveryByteOutsideTheEntry) {
  // Found before the fixtures narrow PATH to their own folder.
  std::string python;
  // The import makes the command fail on a Python without tomllib. It prints the interpreter's
  // full path, which still works once PATH has been narrowed.
  if (FILE* p = ::popen("python3 -c 'import sys, tomllib; print(sys.executable)' 2>/dev/null", "r")) {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, p)) python = buf;
    // Clears a path that was printed by a command which then failed, so the test is skipped and
    // does not run a doubtful interpreter.
    if (::pclose(p) != 0) python.clear();
  }
  if (!python.empty() && python.back() == '\n') python.pop_back();
  if (python.empty()) GTEST_SKIP() << "python3 with tomllib (3.11) is needed to read the files as the assistants do";
  struct Row {
    const char* name;
    const char* id;    // the assistant `--only` names
    const char* file;  // under the home
    const char* kind;  // "json" or "toml"
    std::string text;
    // The file after disconnect, when it is not the original: the product's
    // command was already in a shared entry, or a hook array that connect
    // added stays behind empty (as the person's own empty arrays do).
    std::optional<std::string> after;
    bool refused = false;  // connect refuses the file and leaves it as it is
  };
  // Each line is something that reading and writing the file again would change: digits with
  // underscores, a hex number, 1e-400 (too small for a double, so it would become 0), comments,
  // and bytes that are not UTF-8. The quoted name "velko.staging" is one key with a dot in it, not
  // a table below "velko".
  const std::string codex =
      "# Codex configuration \xE9\xE9 (Latin-1 bytes in a comment)\n"
      "model = \"o3\"   # the default\n"
      "approval_policy = 'on-request'\n"
      "profiles.fast.model = \"o4-mini\"\n"
      "max_tokens = 1_000_000\n"
      "temperature = 1e-400\n"
      "seed = 0xDEAD_BEEF\n"
      "\n"
      "[mcp_servers.\"velko.staging\"]\n"
      "url = \"https://staging.example/mcp\"\n"
      "http_headers = { \"Authorization\" = \"Bearer vka_staging1\" }\n"
      "\n"
      "[mcp_servers.github]\n"
      "command = \"npx\"\n"
      "args = [\n  \"-y\",  # comment inside an array\n  \"@modelcontextprotocol/server-github\",\n]\n"
      "env = { GITHUB_TOKEN = \"\"\"multi\nline\"\"\" }\n";
  // The last line has no line end, but a TOML table must start on a line of its own. Connecting
  // therefore has to add a line break, and disconnecting has to take that one away again to give
  // back the same bytes.
  const std::string grok =
      "# Grok Build\r\n"
      "theme = \"dark\"\r\n"
      "\r\n"
      "[mcp_servers.'velko.old']\r\n"
      "url = \"https://old.example/mcp\"\r\n"
      "[ui]\r\n"
      "\"font.size\" = 13.50";  // no line end at the end
  // The 30-digit integer has more digits than a double can hold, and 1.50E+2 would be written back
  // as another spelling. The last text has the same letter twice, once as a JSON escape and once
  // as plain UTF-8; each must keep its form.
  const std::string cursor =
      "{\n"
      "    \"mcpServers\": {\n"
      "        \"velko-staging\": { \"url\": \"https://staging.example/mcp\" },\n"
      "        \"numbers\": {\"big\": 123456789012345678901234567890, \"tiny\": 1e-400, \"spelt\": 1.50E+2}\n"
      "    },\n"
      "    \"z\": [],\n"
      "    \"a\": \"caf\\u00e9 \u00e9\"\n"
      "}\n";
  // 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit integer, and -0 would
  // lose its sign as an integer. The empty "mcpServers" must come back as {} without leftover
  // white space.
  const std::string desktop =
      "{\r\n"
      "\t\"globalShortcut\": \"Alt+Space\",\r\n"
      "\t\"mcpServers\": {},\r\n"
      "\t\"preferences\": {\"zoom\": 1.10, \"count\": -0, \"max\": 18446744073709551616}\r\n"
      "}";
  const std::string user_hook = R"({"type": "command", "command": "~/bin/audit.sh --strict"})";
  const std::string settings =
      "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n"
      "        \"hooks\": [" + user_hook + "]\n      }\n    ]\n  },\n  \"cleanupPeriodDays\": 1e2\n}\n";
  // The original with one addition: connecting adds a PostToolUse list, and disconnecting empties
  // it but does not delete it, since an empty list could equally be the person's own.
  const std::string settings_after =
      "{\n  \"model\": \"opus\",\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n"
      "        \"hooks\": [" + user_hook + "]\n      }\n    ],\n    \"PostToolUse\": []\n  },\n  \"cleanupPeriodDays\": 1e2\n}\n";
  const std::string ours = R"({"type":"command","command":"/usr/local/bin/velko hook"})";
  const std::string shared =
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"\", \"hooks\": [" + user_hook + ", " + ours +
      "]}\n    ],\n    \"PostToolUse\": [{\"matcher\": \"\", \"hooks\": [" + ours + "]}]\n  }\n}";
  // Our command goes together with the comma before it, and the person's command keeps its
  // spacing. The PostToolUse element held nothing else, so it is removed whole.
  const std::string shared_after =
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"\", \"hooks\": [" + user_hook +
      "]}\n    ],\n    \"PostToolUse\": []\n  }\n}";
  const Row rows[] = {
      {"Codex: comments, quoted and dotted keys, E9 E9, another velko server", "codex", ".codex/config.toml", "toml",
       codex, std::nullopt},
      {"Grok Build: CRLF, a literal key with a dot, no final line end", "grok_build", ".grok/config.toml", "toml",
       grok, std::nullopt},
      {"Cursor: four-space indent, big and tiny numbers", "cursor", ".cursor/mcp.json", "json", cursor, std::nullopt},
      {"Claude Desktop: CRLF and tabs, empty servers", "claude_desktop",
       "Library/Application Support/Claude/claude_desktop_config.json", "json", desktop, std::nullopt},
      {"Claude Code settings with the person's own hook", "claude_code", ".claude/settings.json", "json", settings,
       settings_after, false},
      {"Claude Code settings with the person's hook beside ours", "claude_code", ".claude/settings.json", "json",
       shared, shared_after, false},
      {"Cursor file with bytes that are not UTF-8 is refused", "cursor", ".cursor/mcp.json", "json",
       "{\"mcpServers\": {\"a\": \"\xE9\xE9\"}}", std::nullopt, true},
      {"Codex file with an unreadable header is refused", "codex", ".codex/config.toml", "toml",
       "[mcp_servers.\"velko\n url = 1\n", std::nullopt, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectRun run;
    // Lets the calls of the `claude` program succeed, so the Claude Code rows get as far as
    // writing the hook into the settings.
    run.c.answer(0);
    run.home.program("claude", "exit 0\n");
    run.home.program("codex", "exit 0\n");
    run.home.program("grok", "exit 0\n");
    run.home.mkdir(".grok");
    run.home.mkdir(".cursor");
    // These folders and programs make all the assistants present in each row; `only` then picks
    // the one whose file is under test.
    run.home.mkdir("Library/Application Support/Claude");
    run.home.write(r.file, r.text);
    auto o = with_key("vka_new123456");
    o.only = std::vector<std::string>{r.id};
    ASSERT_FALSE(run.run(o));
    const std::string connected = *run.home.read(r.file);
    std::ostringstream out;
    disconnect_assistants(run.c.runner, out);
    const std::string disconnected = *run.home.read(r.file);
    if (r.refused) {
      // Refusing is not an error of the run, so the reason is looked for in the output.
      // Disconnecting must leave the unreadable file alone as well.
      EXPECT_NE(run.out.str().find("could not configure"), std::string::npos) << run.out.str();
      EXPECT_EQ(connected, r.text);
      EXPECT_EQ(disconnected, r.text);
      // The Python check is left out here, because a file refused as unreadable could not be
      // parsed there either.
      continue;
    }
    EXPECT_EQ(run.out.str().find("could not configure"), std::string::npos) << run.out.str();
    // Connecting may add bytes but not change or drop any: the original must still be found in the
    // result, byte after byte in the same order.
    EXPECT_TRUE(is_subsequence(r.text, connected)) << connected;
    EXPECT_NE(connected.find("velko"), std::string::npos);
    EXPECT_EQ(disconnected, r.after.value_or(r.text));
    // The comparisons of bytes say nothing about the connected file being well formed, so an
    // independent parser reads all the stages, too.
    EXPECT_EQ(python_reads(python, run.home, r.kind, r.text, connected, disconnected, r.after.value_or(r.text)), "");
  }
}

}  // namespace
}  // namespace velko::cli::assistants
