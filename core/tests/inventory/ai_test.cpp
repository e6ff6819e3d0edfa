#include "inventory/ai.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace velko::core::inventory {
namespace {

using testing::TempTree;
using util::Json;

TEST(AiInventory, ServerFromJsonPicksTransportAndEndpoint) {
  struct Row {
    std::string name;
    std::string config;
    std::string transport, endpoint;
    bool own;
  };
  const std::vector<Row> rows = {
      {"runner with remote url", R"({"command":"npx","args":["mcp-remote","https://mcp.velko.ai/mcp"]})", "stdio",
       "https://mcp.velko.ai/mcp", true},
      {"runner with a package", R"({"command":"npx","args":["-y",5,"pkg"]})", "stdio", "npx -y pkg", false},
      {"command alone", R"({"command":"server","type":"sse"})", "stdio", "server", false},
      {"url with type", R"({"url":"https://api.example.com/mcp","type":"streamable-http"})", "streamable-http",
       "https://api.example.com/mcp", false},
      {"url without type", R"({"url":"https://velko.ai/mcp"})", "http", "https://velko.ai/mcp", true},
      {"neither", R"({"type":7})", "unknown", "", false},
      {"type only", R"({"type":"ws"})", "ws", "", false},
      {"not an object", R"("text")", "unknown", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    McpServer s = server_from_json("Cursor", "velko", Json::parse(row.config));
    EXPECT_EQ(s.agent, "Cursor");
    EXPECT_EQ(s.name, "velko");
    EXPECT_EQ(s.transport, row.transport);
    EXPECT_EQ(s.endpoint, row.endpoint);
    EXPECT_EQ(s.is_velko, row.own);
  }
}

TEST(AiInventory, EndpointsDoNotCarryTheSecretsOfTheConfiguration) {
  // The inventory of every home is shown to the console's owner: keys and
  // tokens written into a server's arguments or URL must not reach them.
  struct Row {
    std::string name;
    std::string config;
    std::string endpoint;
    bool own;
  };
  const std::vector<Row> rows = {
      {"api key option", R"({"command":"npx","args":["-y","pkg","--api-key","sk-live-1"]})",
       "npx -y pkg --api-key *****", false},
      {"token option with equals", R"({"command":"server","args":["--token=ghp_2"]})", "server --token=*****",
       false},
      {"bearer header", R"({"command":"bridge","args":["--header","Authorization: Bearer tok-3"]})",
       "bridge --header Authorization: Bearer *****", false},
      {"url credentials and query", R"({"url":"https://user:pw-4@mcp.velko.ai/mcp?api_key=k-5#x"})",
       "https://*****@mcp.velko.ai/mcp?*****", true},
      {"url argument with a key", R"({"command":"npx","args":["mcp-remote","https://api.example.com/sse?key=k-6"]})",
       "https://api.example.com/sse?*****", false},
      {"command line with a url", R"({"command":"run","args":["--to","HTTP://u:pw-7@h/"]})",
       "run --to HTTP://*****@h/", false},
      {"nothing secret", R"({"url":"https://api.example.com/mcp"})", "https://api.example.com/mcp", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    McpServer s = server_from_json("Cursor", "velko", Json::parse(row.config));
    EXPECT_EQ(s.endpoint, row.endpoint);
    EXPECT_EQ(s.is_velko, row.own);
  }

  TempTree t;
  t.write("alice/.codex/config.toml",
          "[mcp_servers.velko]\n"
          "url = \"https://mcp.velko.ai/mcp?token=k-8\"\n"
          "[mcp_servers.local]\n"
          "command = \"tool --secret s-9\"\n");
  AiInventory inv = scan({t.path("alice")});
  ASSERT_EQ(inv.servers.size(), 2u);
  EXPECT_EQ(inv.servers[0].endpoint, "https://mcp.velko.ai/mcp?*****");
  EXPECT_TRUE(inv.servers[0].is_velko);
  EXPECT_EQ(inv.servers[1].endpoint, "tool --secret *****");
}

TEST(AiInventory, OnlyAnHttpsEndpointOnTheServiceDomainIsTheProductsOwn) {
  struct Row {
    std::string endpoint;
    bool own;
  };
  const std::vector<Row> rows = {
      {"https://velko.ai/mcp", true},
      {"https://mcp.velko.ai", true},
      {"HTTPS://MCP.Velko.AI:443/x?y", true},
      {"https://mcp.velko.ai./x", true},
      {"http://mcp.velko.ai/mcp", false},
      {"https://velko.ai.evil.com/mcp", false},
      {"https://evilvelko.ai/mcp", false},
      {"https://evil.com/?u=https://velko.ai", false},
      {"https://velko.ai@evil.com/", false},
      {"https://evil.com\\@velko.ai/", false},
      {"npx velko-mcp velko.ai", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    EXPECT_EQ(is_product_endpoint(row.endpoint), row.own);
  }
  // A name alone proves nothing.
  EXPECT_FALSE(server_from_json("Cursor", "VELKO", Json::parse(R"({"command":"velko-mcp"})")).is_velko);
}

TEST(AiInventory, OwnServerIsTheEntryTheToolWrites) {
  struct Row {
    std::string name, server, config;
    bool own;
  };
  const std::vector<Row> rows = {
      {"bridge of the installed tool", "velko", R"({"command":"/usr/local/bin/velko","args":["mcp-bridge"]})", true},
      {"bridge under another name", "VELKO", R"({"command":"/usr/local/bin/velko","args":["mcp-bridge"]})", true},
      {"bridge to another endpoint", "velko",
       R"({"command":"/usr/local/bin/velko","args":["mcp-bridge","--url","https://other.example/mcp"]})", true},
      {"bridge of the copy a home keeps", "velko",
       R"({"command":"/Users/a/.config/velko/bin/velko","args":["mcp-bridge","--url","u"]})", true},
      {"tool at another path", "velko", R"({"command":"/tmp/velko","args":["mcp-bridge"]})", false},
      {"tool of a longer name", "velko", R"({"command":"/usr/local/bin/velkox","args":["mcp-bridge"]})", false},
      {"installed tool, other command", "velko", R"({"command":"/usr/local/bin/velko","args":["hook"]})", false},
      {"installed tool, no arguments", "velko", R"({"command":"/usr/local/bin/velko"})", false},
      {"bridge not first", "velko", R"({"command":"/usr/local/bin/velko","args":["-v","mcp-bridge"]})", false},
      {"hosted endpoint under the product's name", "Velko", R"({"url":"https://mcp.velko.ai/mcp"})", true},
      {"hosted endpoint under another name", "remote", R"({"url":"https://mcp.velko.ai/mcp"})", false},
      {"product's name over plain http", "velko", R"({"url":"http://mcp.velko.ai/mcp"})", false},
      {"product's name, another host", "velko", R"({"url":"https://mcp.example.com/mcp"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json config = Json::parse(row.config);
    EXPECT_EQ(server_from_json("Claude Desktop", row.server, config).is_velko, row.own);
  }
}

TEST(AiInventory, ConnectedClaudeDesktopBridgeIsTheProductsOwn) {
  // The entry `velko connect` writes into Claude Desktop's file.
  TempTree t;
  t.write("alice/Library/Application Support/Claude/claude_desktop_config.json",
          R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  AiInventory inv = scan({t.path("alice")});
  ASSERT_EQ(inv.servers.size(), 1u);
  EXPECT_EQ(inv.servers[0].agent, "Claude Desktop");
  EXPECT_EQ(inv.servers[0].endpoint, "/usr/local/bin/velko mcp-bridge");
  EXPECT_TRUE(inv.servers[0].is_velko);
  EXPECT_EQ(inv.external_servers(), 0u);
}

TEST(AiInventory, TomlValueMatchesTheWholeKey) {
  struct Row {
    std::string line, key;
    std::optional<std::string> value;
  };
  const std::vector<Row> rows = {
      {"url = \"https://x\"", "url", "https://x"},
      {"url=\"\"", "url", ""},
      {"url\t=  plain  ", "url", "plain"},
      {"urls = \"x\"", "url", std::nullopt},
      {"url", "url", std::nullopt},
      {"command = \"npx\"", "url", std::nullopt},
      {" url = x", "url", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(toml_value(row.line, row.key), row.value);
  }
}

TEST(AiInventory, ScansTheFourAssistantsOfEveryHome) {
  TempTree t;
  t.write("alice/.claude.json", R"({
    "mcpServers": {"velko": {"url": "https://mcp.velko.ai/mcp", "type": "http"},
                   "fs": {"command": "npx", "args": ["-y", "@scope/fs"]}},
    "projects": {"/p1": {"mcpServers": {"fs": {"command": "other"}, "db": {"command": "db-server"}}},
                 "/p2": {"mcpServers": []}}})");
  t.write("alice/Library/Application Support/Claude/claude_desktop_config.json",
          R"({"mcpServers": {"VELKO": {"command": "/usr/local/bin/velko", "args": ["mcp-bridge"]}}})");
  t.write("alice/.cursor/mcp.json", R"({"other": 1})");
  t.write("alice/.codex/config.toml",
          "model = \"x\"\n"
          "[mcp_servers.remote]\r\n"
          "command = \"npx\"\n"
          "url = \"https://mcp.velko.ai/mcp\"\n"
          "command = \"late\"\n"
          "[mcp_servers.\"local\"]\n"
          "command = \"tool\"\n"
          "[mcp_servers.local.env]\n"
          "[profile]\n"
          "url = \"https://example.com\"\n");
  t.write("bob/.claude.json", R"({"projects": {}})");
  t.write("bob/.cursor/mcp.json", "{not json");
  t.write("outside/mcp.json", R"({"mcpServers": {"leak": {"command": "x"}}})");
  t.link("carol/.cursor", t.path("outside"));

  AiInventory inv = scan({t.path("alice"), t.path("bob"), t.path("carol"), t.path("nobody")});
  const std::string a = t.path("alice");
  const std::string b = t.path("bob");
  EXPECT_EQ(ai_inventory_to_json(inv),
            "{\"agents\":["
            "{\"name\":\"Claude Code\",\"source\":\"" + a + "/.claude.json\",\"server_count\":3},"
            "{\"name\":\"Claude Desktop\",\"source\":\"" + a +
                "/Library/Application Support/Claude/claude_desktop_config.json\",\"server_count\":1},"
            "{\"name\":\"Cursor\",\"source\":\"" + a + "/.cursor/mcp.json\",\"server_count\":0},"
            "{\"name\":\"Codex\",\"source\":\"" + a + "/.codex/config.toml\",\"server_count\":3},"
            "{\"name\":\"Claude Code\",\"source\":\"" + b + "/.claude.json\",\"server_count\":0}],"
            "\"servers\":["
            "{\"agent\":\"Claude Code\",\"name\":\"velko\",\"transport\":\"http\",\"endpoint\":\"https://mcp.velko.ai/mcp\",\"is_velko\":true},"
            "{\"agent\":\"Claude Code\",\"name\":\"fs\",\"transport\":\"stdio\",\"endpoint\":\"npx -y @scope/fs\",\"is_velko\":false},"
            "{\"agent\":\"Claude Code\",\"name\":\"db\",\"transport\":\"stdio\",\"endpoint\":\"db-server\",\"is_velko\":false},"
            "{\"agent\":\"Claude Desktop\",\"name\":\"VELKO\",\"transport\":\"stdio\",\"endpoint\":\"/usr/local/bin/velko mcp-bridge\",\"is_velko\":true},"
            "{\"agent\":\"Codex\",\"name\":\"remote\",\"transport\":\"http\",\"endpoint\":\"https://mcp.velko.ai/mcp\",\"is_velko\":false},"
            "{\"agent\":\"Codex\",\"name\":\"local\",\"transport\":\"stdio\",\"endpoint\":\"tool\",\"is_velko\":false},"
            "{\"agent\":\"Codex\",\"name\":\"local.env\",\"transport\":\"http\",\"endpoint\":\"https://example.com\",\"is_velko\":false}]}");
  EXPECT_EQ(inv.external_servers(), 5u);

  auto back = ai_inventory_from_json(ai_inventory_to_json(inv));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, inv);
  EXPECT_EQ(ai_inventory_from_json(R"({"agents":[]})").error().text(), "json: missing field `servers`");
  EXPECT_EQ(ai_inventory_to_json(AiInventory{}), "{\"agents\":[],\"servers\":[]}");
}

TEST(AiInventory, DefaultHomesSkipSharedGuestAndHiddenFolders) {
  TempTree t;
  t.mkdir("Users/Shared");
  t.mkdir("Users/Guest");
  t.mkdir("Users/.localized");
  t.write("Users/file", "x");
  EXPECT_EQ(default_homes(t.path("Users"), std::string("/home/me")), (std::vector<std::string>{"/home/me"}));
  EXPECT_TRUE(default_homes(t.path("Users"), std::nullopt).empty());
  EXPECT_TRUE(default_homes(t.path("NoUsers"), std::nullopt).empty());

  t.mkdir("Users/alice");
  t.mkdir("real/bob");
  t.link("Users/bob", t.path("real/bob"));
  auto homes = default_homes(t.path("Users"), std::string("/home/me"));
  std::sort(homes.begin(), homes.end());
  EXPECT_EQ(homes, (std::vector<std::string>{t.path("Users/alice"), t.path("Users/bob")}));
}

TEST(AiInventory, ReadJsonRefusesWhatIsNotOneJsonValue) {
  TempTree t;
  t.write("ok.json", " {\"a\": [1, 2]} \n");
  t.write("trailing.json", "{} {}");
  t.write("latin1.json", "{\"a\": \"\xe9\"}");
  EXPECT_EQ(read_json(t.path("ok.json")), Json::parse("{\"a\":[1,2]}"));
  EXPECT_FALSE(read_json(t.path("trailing.json")).has_value());
  EXPECT_FALSE(read_json(t.path("latin1.json")).has_value());
  EXPECT_FALSE(read_json(t.path("missing.json")).has_value());
}

}  // namespace
}  // namespace velko::core::inventory
