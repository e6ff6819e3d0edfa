// The assistant commands of the built `velko`: against the admin-API double,
// with a stand-in `claude` that logs its arguments and environment.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_backend_fixture.h"

namespace {

using velko::cli::testing::AdminBackend;
using velko::cli::testing::fresh_dir;
using velko::cli::testing::Json;
using velko::cli::testing::slurp;
using velko::cli::testing::ToolRun;

// Runs the built program as a child process in a throwaway home directory and checks its exit
// status, exact output and the files it leaves. Each test first seeds that home with the files and
// folders that make an assistant look installed or configured, then calls the program through the
// fixture. The backend double supplies canned answers and records requests, while a fake `claude`
// script logs its calls into the same home. Steps within a test build on each other, because later
// runs see the files, answers and log left by earlier ones.
class AssistantsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fresh_dir("velko-assistants-home");
    std::filesystem::create_directories(home_ / "bin");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void start_backend() {
    if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "needs /usr/bin/python3 with aiohttp";
    backend_ = std::make_unique<AdminBackend>();
    ASSERT_TRUE(backend_->up()) << "the admin-API double did not start";
  }

  // Takes a path relative to the home and replaces any earlier content. The stream is a temporary,
  // so the file is flushed and closed when the statement ends, before a caller changes its mode or
  // runs the program on it.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((home_ / rel).parent_path());
    std::ofstream(home_ / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) { return slurp(home_ / rel); }
  bool exists(const std::string& rel) { return std::filesystem::exists(home_ / rel); }

  // A `claude` on PATH that logs each call as one line (its arguments, then
  // whether CLAUDECODE was set) and exits with `code`, writing `err`.
  void stand_in_claude(int code, const std::string& err = "") {
    // `${CLAUDECODE-unset}` has no colon, so it prints "unset" only when the variable is truly
    // absent; set but empty would print nothing. `>>` lets successive calls add up in call order.
    // `err` is pasted into a single-quoted printf format, so it must hold no single quote, percent
    // sign or backslash.
    write("bin/claude", "#!/bin/sh\necho \"$* | CLAUDECODE=${CLAUDECODE-unset}\" >> \"$HOME/claude.log\"\nprintf '" +
                            err + "' >&2\nexit " + std::to_string(code) + "\n");
    ::chmod((home_ / "bin/claude").c_str(), 0755);
  }

  ToolRun velko(const std::string& args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), "PATH='" + (home_ / "bin").string() + ":/usr/bin:/bin'");
    if (backend_) env.push_back("VELKO_TEST_BACKEND_URL=" + backend_->url());
    return velko::cli::testing::run_velko(args, home_.string(), env);
  }

  // Null until start_backend() runs, and again after a test resets it; velko() reads null as "pass
  // no backend address".
  std::unique_ptr<AdminBackend> backend_;
  std::filesystem::path home_;
};

TEST_F(AssistantsProgram, ConnectVerifiesTheKeyBeforeWritingAnything) {
  start_backend();
  // This directory alone makes Cursor count as present, so the missing mcp.json checked below
  // shows that nothing was written, not that there was nothing to configure.
  std::filesystem::create_directories(home_ / ".cursor");
  struct Row {
    const char* name;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"refused", 401,
       "error: admin token not recognized (mistyped, revoked, or from another org). Nothing was configured. Get a "
       "valid one: ~/.config/velko/admin_token on the Mac that created the org, or ask an admin to run "
       "invite_admin.\n"},
      {"backend failing", 502, "error: backend returned HTTP 502 while verifying the token; nothing was configured\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_->answer("GET /v1/admins", r.status, Json{{"error", "no"}});
    auto got = velko("connect", {"VELKO_ADMIN_TOKEN=vka_env12345"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.err);
    EXPECT_FALSE(exists(".cursor/mcp.json"));
  }
  auto seen = backend_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["raw_path"], "/v1/admins");
  EXPECT_EQ(seen[0]["authorization"], "Bearer vka_env12345");

  // No backend at all, and no key at all.
  auto down = velko::cli::testing::run_velko("connect --token vka_typed123", home_.string(),
                                             {"VELKO_TEST_BACKEND_URL=http://127.0.0.1:9"});
  EXPECT_EQ(down.status, 1);
  // rfind with position 0 matches only at the start, making this a prefix test. The reason inside
  // the parentheses depends on the system, so only the text on either side is pinned.
  EXPECT_EQ(down.err.rfind("error: could not reach 127.0.0.1 to verify the token (", 0), 0u) << down.err;
  EXPECT_NE(down.err.find("); nothing was configured\n"), std::string::npos) << down.err;
  // The home is fresh and neither a flag nor the variable is given, so all three sources of a key
  // are empty.
  auto none = velko("connect");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: no admin token — pass --token, set VELKO_ADMIN_TOKEN, or ensure ~/.config/velko/admin_token "
            "exists\n");
}

TEST_F(AssistantsProgram, ConnectsClaudeCodeAndCursor) {
  start_backend();
  backend_->answer("GET /v1/admins", 200, Json{{"you", "me"}, {"admins", Json::array()}});
  backend_->answer("GET /v1/devices", 200, Json{{"org_id", "org_1"}});
  stand_in_claude(0);
  std::filesystem::create_directories(home_ / ".cursor");
  // CLAUDECODE is set on purpose: the log can then show that the program drops it before starting
  // `claude`.
  auto got = velko("connect --json", {"VELKO_ADMIN_TOKEN=vka_env12345", "CLAUDECODE=1"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "Velko hook installed in Claude Code — its tool calls now report to Velko.\n"
            "(Start a new Claude Code session for it to take effect.)\n"
            R"([{"id":"claude_desktop","name":"Claude","result":"absent","message":""},)"
            R"({"id":"claude_code","name":"Claude Code","result":"connected","message":""},)"
            R"({"id":"codex","name":"Codex","result":"absent","message":""},)"
            R"({"id":"cursor","name":"Cursor","result":"connected","message":""},)"
            R"({"id":"grok_build","name":"Grok Build","result":"absent","message":""}])"
            "\n");
  // The remove must come before the add, so an older entry of the same name is replaced. `$*`
  // joins arguments with spaces, so this log can't show that the header was passed as one
  // argument.
  EXPECT_EQ(read("claude.log"),
            "mcp remove velko --scope user | CLAUDECODE=unset\n"
            "mcp add --scope user --transport http velko https://mcp.velko.ai/mcp --header Authorization: Bearer "
            "vka_env12345 | CLAUDECODE=unset\n");
  EXPECT_TRUE(exists(".claude/skills/velko/SKILL.md"));
  EXPECT_NE(read(".cursor/mcp.json").find("Bearer vka_env12345"), std::string::npos);

  // A connector of a key whose company cannot be looked up: the question is
  // asked, and without a terminal its default No keeps the connector.
  backend_->answer("GET /v1/devices", 503, Json{{"error", "down"}});
  // The key differs from the vka_env12345 already stored in mcp.json, which is what raises the
  // question about another company.
  auto again = velko("connect --only cursor", {"VELKO_ADMIN_TOKEN=vka_other12345"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "• Cursor: kept on its current company (connected to another Velko company)\n");
  EXPECT_NE(read(".cursor/mcp.json").find("Bearer vka_env12345"), std::string::npos);

  // A refusing `claude` leaves Claude Code out with its reason.
  stand_in_claude(1, "no such scope");
  // One assistant failing does not fail the command: the status stays 0, and the script's stderr
  // becomes the reason in parentheses.
  auto failed = velko("connect --only claude_code", {"VELKO_ADMIN_TOKEN=vka_env12345"});
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, "• Claude Code: could not configure (no such scope)\n");
}

TEST_F(AssistantsProgram, ListingUsesTheSavedKeysConnectorNames) {
  start_backend();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both connectors belong to "me", the same person as "you", and differ in label and age. Cursor
  // was used 60 seconds ago and lists as connected; Codex was used 2592000 seconds ago, which is
  // 30 days of 86400, and does not.
  backend_->answer("GET /v1/admins", 200,
                   Json{{"you", "me"},
                        {"admins", Json::array({Json{{"kind", "app"}, {"person", "me"}, {"label", "Cursor"},
                                                     {"last_used", now - 60}},
                                                Json{{"kind", "app"}, {"person", "me"}, {"label", "Codex"},
                                                     {"last_used", now - 2592000}}})}});
  // The app bundles make both assistants installed, so last use alone decides their different
  // "connected" values.
  std::filesystem::create_directories(home_ / "Applications/Cursor.app");
  std::filesystem::create_directories(home_ / "Applications/Codex.app");
  // The trailing newline must not reach the Authorization header, as the comparison on the
  // recorded request below checks.
  write(".config/velko/admin_token", "vka_saved12345\n");
  auto got = velko("assistants");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            R"([{"id":"claude_desktop","name":"Claude","installed":false,"connected":false,"auto":true},)"
            R"({"id":"claude_code","name":"Claude Code","installed":false,"connected":false,"auto":true},)"
            R"({"id":"codex","name":"Codex","installed":true,"connected":false,"auto":true},)"
            R"({"id":"cursor","name":"Cursor","installed":true,"connected":true,"auto":true},)"
            R"({"id":"grok_build","name":"Grok Build","installed":false,"connected":false,"auto":true},)"
            R"({"id":"chatgpt","name":"ChatGPT","installed":false,"connected":false,"auto":false}])"
            "\n");
  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer vka_saved12345");

  // Without a backend the listing still answers, with nothing connected.
  backend_.reset();
  // The saved key is still in the home, so the unreachable address is what leaves nothing
  // connected.
  auto offline = velko::cli::testing::run_velko("assistants", home_.string(),
                                                {"VELKO_TEST_BACKEND_URL=http://127.0.0.1:9"});
  EXPECT_EQ(offline.status, 0);
  EXPECT_EQ(offline.out.find("\"connected\":true"), std::string::npos);
}

TEST_F(AssistantsProgram, DisconnectAndKeepChats) {
  stand_in_claude(0);
  // The velko table is the whole file, so removing it later must leave the file empty.
  write(".codex/config.toml", "[mcp_servers.velko]\nurl = \"u\"\n");
  write("Library/Application Support/Claude/claude_desktop_config.json",
        R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  write(".claude/settings.json",
        R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"/usr/local/bin/velko hook"}]}]}})");

  auto kept = velko("disconnect --keep-chats");
  EXPECT_EQ(kept.status, 0) << kept.err;
  const std::string copy = (home_ / ".config/velko/bin/velko").string();
  EXPECT_EQ(kept.out, "Velko hook removed from Claude Code.\nkept your AI chat connections (Claude's bridge now runs from " +
                          copy + ")\n");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions, so the
  // copy must be exactly 0755 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(VELKO_BIN));
  // The desktop configuration must now name the copy, or the bridge would still depend on the
  // original binary's path.
  EXPECT_NE(read("Library/Application Support/Claude/claude_desktop_config.json").find(copy), std::string::npos);
  EXPECT_FALSE(exists("claude.log"));  // keeping the chats leaves Claude Code's server alone

  // The kept copy runs the bridge; a plain disconnect removes the rest.
  auto gone = velko("disconnect", {"CLAUDECODE=1"});
  EXPECT_EQ(gone.status, 0);
  // This run starts from what the first one left. The hook is already gone, so no hook line
  // appears, and Claude Desktop is still recognized although its command now points at the copy.
  EXPECT_EQ(gone.out, "removed Velko MCP connector from: Claude Code, Claude Desktop, Codex\n");
  EXPECT_EQ(read("claude.log"), "mcp remove velko --scope user | CLAUDECODE=unset\n");
  EXPECT_EQ(read(".codex/config.toml"), "");
  EXPECT_TRUE(exists(".config/velko/bin/velko"));
}

TEST_F(AssistantsProgram, HookAndSkillCommands) {
  // An array is valid JSON but not an object, so install must refuse and leave the file untouched,
  // while uninstall finds no hook and succeeds silently.
  write(".claude/settings.json", "[]");
  auto refused = velko("hooks install");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: ~/.claude/settings.json is not a JSON object\n");
  EXPECT_EQ(read(".claude/settings.json"), "[]");
  auto left = velko("hooks uninstall");
  EXPECT_EQ(left.status, 0);
  EXPECT_EQ(left.out, "");

  // Clearing the unusable file lets the next install start with no settings at all.
  std::filesystem::remove(home_ / ".claude/settings.json");
  auto installed = velko("hooks install");
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out.rfind("Velko hook installed in Claude Code", 0), 0u);
  auto skill = velko("skill-install");
  EXPECT_EQ(skill.status, 0);
  EXPECT_EQ(skill.out, "");
  EXPECT_TRUE(exists(".claude/skills/velko/SKILL.md"));
}

}  // namespace
