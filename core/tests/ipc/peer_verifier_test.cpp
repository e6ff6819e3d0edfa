/*
 * Starts real servers on Unix sockets in a temporary folder and connects to them as root and as
 * uid 65534, to see whom ExecutablePeerVerifier lets in. A refused peer sees its connection closed
 * without a reply, while an admitted one gets a JSON line, so the two outcomes cannot be confused.
 * The second test puts the real dispatcher behind the verifier and shows that passing the first
 * gate does not lift the permission checks of the commands. The fixture keeps the servers and
 * stops them before the runtime they run on.
 */
#include "ipc/peer_verifier.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "ipc/dispatch.h"
#include "ipc/permissions.h"
#include "ipc/server.h"
#include "process_runner.h"
#include "test_client.h"

namespace velko::core::ipc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPython = "/usr/bin/python3";
// The same number is written out in the setpriv arguments and in the expected replies, so a change
// has to be made in all of them.
constexpr uint32_t kOtherUid = 65534;

// Connects to the socket in argv[1], writes argv[2] and a line feed, prints
// the reply line, or "<closed>" when the server closed without one.
constexpr const char* kClientScript = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
buf = b""
try:
    s.sendall(sys.argv[2].encode() + b"\n")
    while not buf.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
except (BrokenPipeError, ConnectionResetError):
    pass
print(buf.decode().rstrip("\n") if buf else "<closed>")
)";

// Runs `program` (a Python interpreter) as uid/gid 65534 as the client.
std::string run_as_other_user(const std::string& program, const std::string& socket, const std::string& request) {
  PosixProcessRunner runner;
  // setpriv changes the ids and then executes the program in the same process, so the peer at the
  // socket is the program itself and not setpriv. Clearing the groups drops root's supplementary
  // ones, and -I keeps Python from reading the environment and the user's own packages.
  auto req = ProcessRequest::make(kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", program, "-I", "-c",
                                             kClientScript, socket, request});
  req.timeout = std::chrono::seconds(20);
  auto out = runner.run(req);
  // Failures come back as texts in angle brackets that match no expected reply, so the comparison
  // in the calling test fails and shows the cause.
  if (!out.ok()) return "<not started: " + out.error().text() + ">";
  if (!out->success()) return "<client failed: " + out->err + ">";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing to another uid and giving files away with chown both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
    if (::access(kSetpriv, X_OK) != 0 || ::access(kPython, X_OK) != 0)
      GTEST_SKIP() << "needs " << kSetpriv << " and " << kPython;
    // The other user must reach the socket inside the folder.
    ::chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override {
    // The servers run on the executor of rt_, so they are stopped while it still works. After a
    // skip the list is empty and the loop does nothing.
    for (auto& s : servers_) s->stop();
    rt_.stop();
  }

  // A server that admits through `verifier` and replies with the uid it saw.
  std::string serve(std::vector<std::string> client_paths) {
    // The count of servers makes each path unique (s0.sock, s1.sock), so a test can keep several
    // servers running at once.
    std::string path = dir_.path() + "/s" + std::to_string(servers_.size()) + ".sock";
    auto dispatcher = [](Request, std::optional<uint32_t> uid) -> boost::asio::awaitable<Response> {
      // The reply has "ok":false but still proves admission: it can only come from the dispatcher,
      // and it shows which uid was passed on.
      co_return Response::err(uid ? "uid " + std::to_string(*uid) : "no uid");
    };
    // Mode 0666 lets any user open the socket, which leaves the decision to the verifier.
    auto bound = IpcServer::bind(rt_.executor(), path, 0666,
                                 std::make_shared<ExecutablePeerVerifier>(std::move(client_paths)), dispatcher);
    EXPECT_TRUE(bound.ok()) << bound.error().text();
    servers_.push_back(*bound);
    servers_.back()->start();
    return path;
  }

  // A copy of the interpreter in the folder, with the owner and mode given.
  std::string interpreter_copy(const std::string& name, uid_t owner, mode_t mode) {
    std::string copy = dir_.path() + "/" + name;
    fs::copy_file(fs::canonical(kPython), copy);
    EXPECT_EQ(::chown(copy.c_str(), owner, owner), 0);
    // Sets the exact bits, whatever mode the copy took over from the original and whatever the
    // umask is.
    EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
    return copy;
  }

  testing::TempDir dir_;
  testing::Runtime rt_;
  // Declared last and so destroyed first, before the runtime and the folder that the servers use.
  std::vector<std::shared_ptr<IpcServer>> servers_;
};

TEST_F(PeerCheckTest, OtherUserIsAdmittedOnlyThroughAQualifyingExecutable) {
  const std::string request = R"({"cmd":"status"})";
  std::string qualifying = interpreter_copy("velko", 0, 0755);
  // This copy and the next two each differ from the qualifying one in a single property: the
  // owner, the group write bit (0775) or the write bit for others (0757).
  std::string user_owned = interpreter_copy("user-owned", kOtherUid, 0755);
  std::string group_writable = interpreter_copy("group-writable", 0, 0775);
  std::string other_writable = interpreter_copy("other-writable", 0, 0757);
  struct Row {
    const char* name;
    std::string program;                    // what the peer runs
    std::vector<std::string> client_paths;  // the installed client paths
    std::string expected;
  };
  const std::string admitted = R"({"ok":false,"error":"uid 65534"})";
  const Row rows[] = {
      {"installed client (through a symlink)", kPython, {kPython}, admitted},
      {"installed copy", qualifying, {qualifying}, admitted},
      {"program not at an installed path", kPython, {qualifying}, "<closed>"},
      {"no installed client", kPython, {dir_.path() + "/missing"}, "<closed>"},
      {"owned by the user", user_owned, {user_owned}, "<closed>"},
      {"writable by group", group_writable, {group_writable}, "<closed>"},
      {"writable by others", other_writable, {other_writable}, "<closed>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string socket = serve(row.client_paths);
    EXPECT_EQ(run_as_other_user(row.program, socket, request), row.expected);
  }
}

TEST_F(PeerCheckTest, AdmittedOtherUserGetsTheRefusalTextsOfTheStricterClasses) {
  boost::asio::thread_pool pool(1);
  auto ctx = std::make_shared<DispatchContext>(std::make_shared<testing::FakeAgent>(), dir_.path(),
                                               pool.get_executor());
  std::string path = dir_.path() + "/dispatch.sock";
  auto bound = IpcServer::bind(rt_.executor(), path, 0666, std::make_shared<ExecutablePeerVerifier>(
                                                               std::vector<std::string>{kPython}),
                               make_dispatcher(ctx));
  ASSERT_TRUE(bound.ok());
  servers_.push_back(*bound);
  servers_.back()->start();
  // The text is put in without escaping, so this works only for refusals that hold no quotes,
  // backslashes or control characters.
  auto refusal = [](std::string_view text) { return R"({"ok":false,"error":")" + std::string(text) + R"("})"; };
  struct Row {
    std::string request;
    std::string expected;
  };
  const Row rows[] = {
      {R"({"cmd":"ping"})", R"({"ok":true,"data":{"pong":true}})"},
      {R"({"cmd":"alerts"})", refusal(kOwnerOrRootRefusal)},
      {R"({"cmd":"startup"})", refusal(kOwnerOrRootRefusal)},
      {R"({"cmd":"update"})", refusal(kUpdateRefusal)},
      {R"({"cmd":"quarantine_delete","id":"x"})", refusal(kQuarantineRefusal)},
      {R"({"cmd":"cis_apply","profile":"balanced"})", refusal(kCisApplyRefusal)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(run_as_other_user(kPython, path, row.request), row.expected);
  }
  // Pins the dash as raw UTF-8 bytes in the constant itself, since the rows above would follow any
  // change of it.
  EXPECT_NE(refusal(kOwnerOrRootRefusal).find("Mac \xE2\x80\x94 run"), std::string::npos);
  // Stopping the server comes before joining the pool, which waits for the work still in it.
  // TearDown stops this server again, so stop has to bear a second call.
  servers_.back()->stop();
  pool.join();
}

TEST_F(PeerCheckTest, RootIsAdmittedWhateverItRuns) {
  // The path does not exist, the same setup that gets uid 65534 closed out in the table above;
  // root's uid alone is enough here.
  std::string socket = serve({dir_.path() + "/missing"});
  testing::Client c(socket);
  EXPECT_EQ(c.call(R"({"cmd":"status"})"), R"({"ok":false,"error":"uid 0"})");
}

}  // namespace
}  // namespace velko::core::ipc
