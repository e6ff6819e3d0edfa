#include "ipc/server.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "test_client.h"

namespace velko::core::ipc {
namespace {

using testing::Client;

// Refuses every peer.
class DenyAll final : public PeerVerifier {
 public:
  bool allow(int) const override { return false; }
};

// Answers ping with pong, and every other command with an error naming the
// command and (for app_event) the event name, so tests see what arrived.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}, std::shared_ptr<const PeerVerifier> verifier = std::make_shared<AllowAll>()) {
    path_ = dir_.path() + "/velko.sock";
    auto dispatcher = [this](Request r, std::optional<uint32_t> uid) -> boost::asio::awaitable<Response> {
      last_uid_ = uid ? static_cast<int64_t>(*uid) : -1;
      if (std::holds_alternative<req::Ping>(r)) co_return Response::success(data::Pong{true});
      std::string what(command_name(r));
      if (auto* e = std::get_if<req::AppEvent>(&r)) what += " " + e->name;
      co_return Response::err(what);
    };
    auto bound = IpcServer::bind(rt_.executor(), path_, 0666, std::move(verifier), dispatcher, options);
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    server_ = *bound;
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
    rt_.stop();
  }

  testing::TempDir dir_;
  testing::Runtime rt_;
  std::string path_;
  std::shared_ptr<IpcServer> server_;
  std::atomic<int64_t> last_uid_{-2};
};

constexpr const char* kPong = R"({"ok":true,"data":{"pong":true}})";

TEST_F(ServerTest, AnswersEachLineInOrderAndSkipsBlankLines) {
  start();
  Client c(path_);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.call(R"({"cmd":"ping"})"), kPong);
  EXPECT_EQ(last_uid_, static_cast<int64_t>(::geteuid()));
  // Two requests in one write: two replies, in order.
  c.send("{\"cmd\":\"status\"}\n{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(c.line(), R"({"ok":false,"error":"status"})");
  EXPECT_EQ(c.line(), kPong);
  // Blank lines get no reply; the next request is still answered.
  c.send("\r\n   \n\n\t\n");
  EXPECT_EQ(c.call(R"({"cmd":"ping"}  )" "\r"), kPong);
  // A last request without a line feed, then the peer closes its side.
  c.send(R"({"cmd":"ping"})");
  c.shutdown_write();
  EXPECT_EQ(c.line(), kPong);
  EXPECT_TRUE(c.at_end());
}

TEST_F(ServerTest, BadRequestsNameTheCulpritAndKeepTheConnection) {
  start();
  Client c(path_);
  struct Row {
    const char* name;
    std::string line;
    std::string needle;
  };
  const Row rows[] = {
      {"not json", "hello", "bad request: "},
      {"not an object", R"("ping")", "internally tagged enum Request"},
      {"no cmd", R"({"limit":1})", "missing field `cmd`"},
      {"unknown command", R"({"cmd":"Status"})", "unknown variant `Status`"},
      {"repeated key", R"({"cmd":"status","cmd":"ping"})", "duplicate field `cmd`"},
      {"fraction", R"({"cmd":"alerts","limit":1.5})", "1.5"},
      {"wrong type", R"({"cmd":"software","refresh":"yes"})", "expected a boolean"},
      {"missing field", R"({"cmd":"scan"})", "missing field `profile`"},
      {"first missing field of an action", R"({"cmd":"agent_action","action":{"agent":"a"}})", "missing field `ts`"},
      {"null for a defaulted text", R"({"cmd":"agent_action","action":{"ts":1,"agent":"a","tool":"t","summary":"s","phase":null}})",
       "invalid type: null"},
      {"integer beyond i64", R"({"cmd":"app_event","name":"x","value":9223372036854775808})", "9223372036854775808"},
      {"negative limit", R"({"cmd":"ai_activity","limit":-1})", "-1"},
      {"trailing characters", R"({"cmd":"status"}x)", "bad request: "},
      {"too deep", R"({"cmd":"ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string reply = c.call(row.line);
    EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"bad request: )", 0), 0u) << reply;
    EXPECT_NE(reply.find(row.needle), std::string::npos) << reply;
    EXPECT_EQ(c.call(R"({"cmd":"ping"})"), kPong);
  }
}

TEST_F(ServerTest, LineLimitCountsTheLineFeed) {
  start();
  const std::string ping = R"({"cmd":"ping"})";
  {
    Client c(path_);
    std::string line = ping + std::string(kMaxRequestLine - ping.size() - 1, ' ') + "\n";
    ASSERT_EQ(line.size(), kMaxRequestLine);
    c.send(line);
    EXPECT_EQ(c.line(), kPong);
  }
  {
    Client c(path_);
    c.send(ping + std::string(kMaxRequestLine - ping.size(), ' ') + "\n");
    EXPECT_EQ(c.line(), R"({"ok":false,"error":"request too large"})");
    EXPECT_TRUE(c.at_end());
  }
  {
    // No line feed at all: refused once the bound is passed, unread rest.
    Client c(path_);
    c.send(std::string(kMaxRequestLine + 1, ' '));
    EXPECT_EQ(c.line(), R"({"ok":false,"error":"request too large"})");
    EXPECT_TRUE(c.at_end());
  }
}

TEST_F(ServerTest, InvalidUtf8IsReplacedAndNonAsciiRepliesAreRaw) {
  start();
  Client c(path_);
  std::string reply = c.call("{\"cmd\":\"app_event\",\"name\":\"a\xff\xfe\u2014\"}");
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"app_event a\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x94\"}");
}

TEST_F(ServerTest, BindsOverAStaleFileAndSetsTheMode) {
  path_ = dir_.path() + "/velko.sock";
  std::ofstream(dir_.path() + "/velko.sock") << "stale";
  auto bound = IpcServer::bind(rt_.executor(), path_, 0666, std::make_shared<AllowAll>(),
                               [](Request, std::optional<uint32_t>) -> boost::asio::awaitable<Response> {
                                 co_return Response::success(data::Pong{true});
                               });
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  server_ = *bound;
  server_->start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  Client c(path_);
  EXPECT_EQ(c.call(R"({"cmd":"ping"})"), kPong);
}

TEST_F(ServerTest, BindFailuresAreErrors) {
  std::string long_path = dir_.path() + "/" + std::string(200, 'x');
  auto r = IpcServer::bind(rt_.executor(), long_path, 0666, std::make_shared<AllowAll>(), {});
  EXPECT_FALSE(r.ok());
  auto missing = IpcServer::bind(rt_.executor(), dir_.path() + "/no/such/dir/s.sock", 0666,
                                 std::make_shared<AllowAll>(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("io: ", 0), 0u) << missing.error().text();
}

TEST_F(ServerTest, RefusedPeerIsClosedWithoutReply) {
  start({}, std::make_shared<DenyAll>());
  Client c(path_);
  c.send("{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(c.at_end());
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosed) {
  ServerOptions options;
  options.max_connections = 1;
  start(options);
  Client first(path_);
  EXPECT_EQ(first.call(R"({"cmd":"ping"})"), kPong);
  Client second(path_);
  second.send("{\"cmd\":\"ping\"}\n");
  EXPECT_TRUE(second.at_end());
  EXPECT_EQ(first.call(R"({"cmd":"ping"})"), kPong);
}

TEST_F(ServerTest, HalfLineLeftIdleIsClosed) {
  ServerOptions options;
  options.partial_line_idle = std::chrono::milliseconds(20);
  start(options);
  Client c(path_);
  c.send(R"({"cmd":)");
  EXPECT_TRUE(c.at_end());
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  start();
  Client c(path_);
  EXPECT_EQ(c.call(R"({"cmd":"ping"})"), kPong);
  server_->stop();
  EXPECT_TRUE(c.at_end());
  Client late(path_);
  EXPECT_FALSE(late.connected() && late.call(R"({"cmd":"ping"})") == kPong);
}

}  // namespace
}  // namespace velko::core::ipc
