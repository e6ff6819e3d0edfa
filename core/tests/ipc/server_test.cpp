#include "ipc/server.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "log_capture.h"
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

// A clean stop used to leave the socket file behind in the run folder.
TEST_F(ServerTest, StopRemovesItsSocketFileButNotAnotherOne) {
  auto bind_at = [&](const std::string& path) {
    auto bound = IpcServer::bind(rt_.executor(), path, 0666, std::make_shared<AllowAll>(),
                                 [](Request, std::optional<uint32_t>) -> boost::asio::awaitable<Response> {
                                   co_return Response::success(data::Pong{true});
                                 });
    EXPECT_TRUE(bound.ok());
    return bound.ok() ? *bound : nullptr;
  };
  path_ = dir_.path() + "/velko.sock";
  auto first = bind_at(path_);
  ASSERT_TRUE(first);
  first->start();
  first->stop();
  struct stat st {};
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);

  // A second server bound at the path meanwhile keeps its socket when the
  // first one stops.
  auto older = bind_at(path_);
  ASSERT_TRUE(older);
  server_ = bind_at(path_);
  ASSERT_TRUE(server_);
  server_->start();
  older->stop();
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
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

// A child running as another user opens `tries` connections one after the
// other, pings on each and keeps them all open; it reports how many were
// answered through the pipe `report`, then waits until the pipe `release`
// is closed by the test. Only system calls after the fork: the test process
// has threads.
// With `silent`, it sends nothing on them and reports 0 once all are open.
pid_t hold_connections_as(uid_t uid, const std::string& path, int tries, const int report[2], const int release[2],
                          bool silent = false) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(report[1]);
    ::close(release[0]);
    return pid;
  }
  ::close(report[0]);
  ::close(release[1]);
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(10);
  char answered = 0;
  for (int i = 0; i < tries; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    if (silent) continue;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const char ping[] = "{\"cmd\":\"ping\"}\n";
    (void)::send(fd, ping, sizeof(ping) - 1, MSG_NOSIGNAL);
    char c = 0;
    if (::recv(fd, &c, 1, 0) == 1) ++answered;  // the refused ones see the end of stream
  }
  if (::write(report[1], &answered, 1) != 1) _exit(12);
  char c;
  while (::read(release[0], &c, 1) > 0) {
  }
  _exit(0);
}

TEST_F(ServerTest, OneUserCannotTakeEveryConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as another user";
  ServerOptions options;
  options.max_connections = 8;
  start(options);
  ::chmod(dir_.path().c_str(), 0755);
  int report[2], release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = hold_connections_as(65534, path_, 8, report, release);
  char answered = -1;
  EXPECT_EQ(::read(report[0], &answered, 1), 1);
  // A quarter of the connections at most for one user.
  EXPECT_EQ(answered, 2);
  {
    Client root(path_);
    EXPECT_EQ(root.call(R"({"cmd":"ping"})"), kPong);
  }
  ::close(release[1]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Captures the messages logged while it lives.
struct LogCapture : core::testing::LogCapture {
  LogCapture() : core::testing::LogCapture("%v") {}
};

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Four local users each holding a quarter of the connections without ever
// sending a request once locked root's status out.
TEST_F(ServerTest, SilentConnectionsOfOtherUsersLeaveRootItsSlots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as other users";
  LogCapture log;
  start();
  ::chmod(dir_.path().c_str(), 0755);
  struct Holder {
    pid_t pid = -1;
    int report[2] = {-1, -1};
    int release[2] = {-1, -1};
  };
  std::vector<Holder> holders(4);
  // Each holder inherits the release pipes of those forked before it, so
  // closing them does not end every holder: they are killed.
  struct Release {
    std::vector<Holder>& holders;
    ~Release() {
      for (auto& h : holders) {
        ::close(h.release[1]);
        ::close(h.report[0]);
        if (h.pid > 0) {
          ::kill(h.pid, SIGKILL);
          ::waitpid(h.pid, nullptr, 0);
        }
      }
    }
  } release{holders};
  for (size_t i = 0; i < holders.size(); ++i) {
    auto& h = holders[i];
    ASSERT_EQ(::pipe(h.report), 0);
    ASSERT_EQ(::pipe(h.release), 0);
    h.pid = hold_connections_as(static_cast<uid_t>(65531 + i), path_, static_cast<int>(kMaxConnections / 4), h.report,
                                h.release, true);
  }
  for (auto& h : holders) {
    char done = -1;
    ASSERT_EQ(::read(h.report[0], &done, 1), 1);
  }
  // Everything but root's eighth is held.
  const size_t others = kMaxConnections - kMaxConnections / 8;
  ASSERT_TRUE(wait_for([&] { return server_->connection_count() == others; })) << server_->connection_count();
  {
    Client root(path_);
    EXPECT_EQ(root.call(R"({"cmd":"ping"})"), kPong);
  }
  // Thirty-two refusals, one line.
  EXPECT_EQ(log.count("ipc connection refused"), 1u);
}

TEST_F(ServerTest, ConnectionWithoutACompleteRequestIsClosed) {
  ServerOptions options;
  options.request_idle = std::chrono::milliseconds(50);
  start(options);
  {
    Client silent(path_);
    EXPECT_TRUE(silent.at_end());
  }
  {
    // Blank lines are no request.
    Client blank(path_);
    blank.send("\n \n");
    EXPECT_TRUE(blank.at_end());
  }
  {
    // After a reply the next request is due within the same time.
    Client c(path_);
    EXPECT_EQ(c.call(R"({"cmd":"ping"})"), kPong);
    EXPECT_TRUE(c.at_end());
  }
  EXPECT_TRUE(wait_for([&] { return server_->connection_count() == 0; }));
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
