// The control-socket dispatch over the real agent (through the adapter),
// not a fake: the replies that read the agent's own state.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "../ipc/test_client.h"
#include "ipc/agent_adapter.h"
#include "ipc/dispatch.h"
#include "services_fixture.h"

namespace velko::core::agent::test {
namespace {

class AdapterDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_shared<ipc::DispatchContext>(ipc::make_agent_api(fx_.agent), fx_.dir.file("home"),
                                                  pool_.get_executor());
  }
  void TearDown() override {
    rt_.stop();
    pool_.join();
  }
  std::string run(const std::string& line) {
    auto r = ipc::parse_request(line);
    EXPECT_TRUE(r.ok()) << line;
    auto f = boost::asio::co_spawn(rt_.executor(), ipc::dispatch(ctx_, 0u, std::move(r).value()),
                                   boost::asio::use_future);
    return ipc::write_response(f.get());
  }

  // The one home the agent is set to inventory is "alice" in here.
  TempDir homes_;
  ServicesFixture fx_{nullptr, false, Policy::make_default(), {(homes_.path() / "alice").string()}};
  ipc::testing::Runtime rt_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<ipc::DispatchContext> ctx_;
};

TEST_F(AdapterDispatch, AnswersFromTheAgentsOwnState) {
  EXPECT_EQ(run(R"({"cmd":"ping"})"), R"({"ok":true,"data":{"pong":true}})");

  auto status = ipc::parse_response_line(run(R"({"cmd":"status"})")).value();
  ASSERT_TRUE(status.ok);
  ASSERT_TRUE(status.data && std::holds_alternative<AgentStatus>(*status.data));
  const auto& s = std::get<AgentStatus>(*status.data);
  EXPECT_EQ(s.version, "0.3.84");
  EXPECT_EQ(s.signatures, 1u);
  EXPECT_TRUE(s.protections.empty());

  EXPECT_EQ(run(R"({"cmd":"quarantine_list"})"), R"({"ok":true,"data":[]})");
  EXPECT_EQ(run(R"({"cmd":"quarantine_restore","id":"nope"})"), R"({"ok":false,"error":"invalid id"})");
  EXPECT_EQ(run(R"({"cmd":"alerts","limit":null})"), R"({"ok":true,"data":[]})");
  EXPECT_EQ(run(R"({"cmd":"ai_activity","limit":5})"), R"({"ok":true,"data":[]})");

  // An AI action goes into the agent's store and comes back in the activity.
  EXPECT_EQ(run(R"({"cmd":"agent_action","action":{"ts":1700000000,"agent":"Claude Code","tool":"Bash",)"
                R"("summary":"ls -la","cwd":null,"session":null,"phase":"completed"}})"),
            R"({"ok":true,"data":{"done":true}})");
  auto activity = ipc::parse_response_line(run(R"({"cmd":"ai_activity","limit":5})")).value();
  ASSERT_TRUE(activity.data && std::holds_alternative<ipc::AiActivityData>(*activity.data));
  ASSERT_EQ(std::get<ipc::AiActivityData>(*activity.data).items.size(), 1u);
  EXPECT_EQ(std::get<ipc::AiActivityData>(*activity.data).items[0].summary, "ls -la");
}

// Sets an environment variable while it lives; the old value comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(AdapterDispatch, AiInventoryWalksTheHomesTheAgentIsSetTo) {
  // Claude Desktop is set up in the configured home; Cursor only in the home
  // the machine's defaults give (no /Users here, so $HOME).
  const std::string config =
      homes_.write("alice/Library/Application Support/Claude/claude_desktop_config.json",
                   R"({"mcpServers":{"velko":{"command":"/usr/local/bin/velko","args":["mcp-bridge"]}}})");
  homes_.write("bob/.cursor/mcp.json", R"({"mcpServers":{"fs":{"command":"npx","args":["fs"]}}})");
  ScopedEnv home("HOME", (homes_.path() / "bob").string());

  auto reply = ipc::parse_response_line(run(R"({"cmd":"ai_inventory"})")).value();
  ASSERT_TRUE(reply.ok);
  ASSERT_TRUE(reply.data && std::holds_alternative<inventory::AiInventory>(*reply.data));
  const auto& inv = std::get<inventory::AiInventory>(*reply.data);
  EXPECT_EQ(inv.agents, (std::vector<inventory::AiAgent>{{"Claude Desktop", config, 1}}));
  ASSERT_EQ(inv.servers.size(), 1u);
  EXPECT_EQ(inv.servers[0].agent, "Claude Desktop");
  EXPECT_EQ(inv.servers[0].name, "velko");
}

}  // namespace
}  // namespace velko::core::agent::test
