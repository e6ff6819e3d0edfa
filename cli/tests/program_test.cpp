// Runs the built `velko` program against a scripted control-socket peer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A status of -1 means that there was no normal exit, so it cannot match an expected exit code.
struct Run {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` (standard input from /dev/null).
Run run(const std::string& args) {
  // The process id keeps test programs that run side by side apart. Calls within one process share
  // the two files, so run must not be called from several threads at once.
  auto dir = std::filesystem::temp_directory_path();
  std::string out_file = dir / ("velko-out-" + std::to_string(getpid()));
  std::string err_file = dir / ("velko-err-" + std::to_string(getpid()));
  // args is pasted in unquoted, so the shell splits it into words; an argument with spaces would
  // need its own quotes.
  std::string cmd = std::string(VELKO_BIN) + " " + args + " </dev/null >" + out_file + " 2>" + err_file;
  int rc = std::system(cmd.c_str());
  Run r;
  // std::system returns a wait status, not the exit code, so it has to be unpacked.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const std::string& p) {
    std::string s;
    // A file that cannot be opened reads as empty, and the comparison in the test then reports the
    // difference.
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  std::remove(out_file.c_str());
  std::remove(err_file.c_str());
  return r;
}

// A peer that accepts one connection, reads the request line and answers
// with `reply` (nothing at all when empty), then closes.
class ScriptedPeer {
 public:
  // The socket is bound and listening before the constructor returns, so the program can connect
  // at once; if the thread has not reached accept yet, the connection waits in the backlog.
  explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
    // The path is the same for each peer in this process, so only one may exist at a time. A
    // leftover socket file is removed because bind fails on an existing path.
    path_ = (std::filesystem::temp_directory_path() / ("velko-sock-" + std::to_string(getpid()))).string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // EXPECT is used because ASSERT cannot return from a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // finish() shuts the socket down to wake a blocked accept, which then fails; the request
      // stays empty.
      if (c < 0) return;
      // Reading byte by byte stops exactly at the line feed, which is not stored, or at the end of
      // the connection.
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') request_ += ch;
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    // The thread uses the members and the listening socket, so it must be joined before the socket
    // is closed.
    finish();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Stops listening and returns the request line the peer read.
  const std::string& finish() {
    // The check allows repeated calls: a test calls finish() for the request and the destructor
    // calls it again. request_ is written by the thread, so it may be read only after the join.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    return request_;
  }

 private:
  std::string reply_, path_, request_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(Program, RepliesThroughTheSocket) {
  struct Row {
    const char* name;
    std::string args;
    std::string reply;
    int status;
    std::string out, err, request;
  };
  // An empty reply closes the connection unanswered, which must give exit code 1 and an error on
  // standard error. In the undecodable row, column 19 is the 5 itself: the text before it takes 18
  // characters. An alerts command without --limit sends 20. The request column is the exact line
  // sent, without its line feed.
  const Row rows[] = {
      {"ping", "ping", "{\"ok\":true,\"data\":{\"pong\":true}}\n", 0, "agent is up\n", "", R"({"cmd":"ping"})"},
      {"socket after command", "alerts --limit 0", "{\"ok\":true,\"data\":[]}\n", 0, "no alerts\n", "",
       R"({"cmd":"alerts","limit":0})"},
      {"closed", "status", "", 1, "", "error: agent closed the connection\n", R"({"cmd":"status"})"},
      {"undecodable", "ping", "{\"ok\":true,\"data\":5}\n", 1, "",
       "error: data did not match any variant of untagged enum ResponseData at line 1 column 19\n", R"({"cmd":"ping"})"},
      {"refused", "quarantine restore abc", "{\"ok\":false,\"error\":\"invalid id\"}\n", 1, "", "error: invalid id\n",
       R"({"cmd":"quarantine_restore","id":"abc"})"},
      {"refused without text", "update", "{\"ok\":false}\n", 1, "", "error: unknown\n", R"({"cmd":"update"})"},
      {"refusal with a control sequence", "update", "{\"ok\":false,\"error\":\"no \\u001b[2J\"}\n", 1, "",
       "error: no \uFFFD[2J\n", R"({"cmd":"update"})"},
      {"done", "software --refresh", "{\"ok\":true}\r\n", 0, "done\n", "", R"({"cmd":"software","refresh":true})"},
      {"json empty quarantine", "--json quarantine list", "{\"ok\":true,\"data\":[]}\n", 0,
       "{\n  \"ok\": true,\n  \"data\": []\n}\n", "", R"({"cmd":"quarantine_list"})"},
      // A file named "a<LF>b" must not print a line of its own, in text; the
      // JSON keeps the name exact.
      {"line feed in an alert's path", "alerts",
       R"({"ok":true,"data":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","detector":"yara","rule_id":"r",)"
       R"("title":"t","severity":"high","confidence":0.9,"subject":{"kind":"file","path":"/tmp/a\nb"},)"
       R"("ts":"2025-01-31T12:00:00Z","action":"quarantined"}]})" "\n",
       0, "12:00:00  high      yara        t  (quarantined)\n    file /tmp/a\uFFFDb\n", "",
       R"({"cmd":"alerts","limit":20})"},
      {"line feed in a quarantined file's name", "quarantine list",
       R"({"ok":true,"data":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","original_path":"/tmp/a\nb",)"
       R"("stored_path":"/q/1","reason":"yara","quarantined_at":[2026,353,14,3,7,0,0,0,0],"status":"quarantined"}]})" "\n",
       0, "67e55044-10b1-426f-9247-bb680e5fe0c8  quarantined  /tmp/a\uFFFDb  (yara)\n", "",
       R"({"cmd":"quarantine_list"})"},
      {"line feed kept exact in JSON", "--json quarantine list",
       R"({"ok":true,"data":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","original_path":"/tmp/a\nb",)"
       R"("stored_path":"/q/1","reason":"yara","quarantined_at":[2026,353,14,3,7,0,0,0,0],"status":"quarantined"}]})" "\n",
       0, "", "", R"({"cmd":"quarantine_list"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A peer serves one connection, so each row gets a new one.
    ScriptedPeer peer(r.reply);
    auto got = run(r.args + " --socket " + peer.path());
    EXPECT_EQ(got.status, r.status);
    // A --json row with an empty out does not expect empty output: it asks only that the path is
    // printed with its line feed escaped. The other JSON row gives its full text and is compared
    // whole.
    if (r.args.rfind("--json", 0) == 0 && r.out.empty()) {
      EXPECT_NE(got.out.find(R"("original_path": "/tmp/a\nb")"), std::string::npos) << got.out;
    } else {
      EXPECT_EQ(got.out, r.out);
    }
    EXPECT_EQ(got.err, r.err);
    // Called after the program has ended. If it never connected, finish() wakes the peer and
    // returns an empty request, so the row fails instead of hanging.
    EXPECT_EQ(peer.finish(), r.request);
  }
}

// A reply that could not be written out is not a success: a script that
// saves the output must learn that it is missing.
TEST(Program, OutputThatCannotBeWrittenFails) {
  // Each write to /dev/full fails as if the disk were full.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  // Text and JSON are both tried, as either form can be saved by a script.
  for (const char* args : {"ping", "--json ping"}) {
    SCOPED_TRACE(args);
    ScriptedPeer peer("{\"ok\":true,\"data\":{\"pong\":true}}\n");
    // The command is built here because run() sends standard output to a file of its own.
    std::string cmd = std::string(VELKO_BIN) + " " + args + " --socket " + peer.path() + " </dev/null >/dev/full 2>/dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc));
    // The agent's reply was good, so the exit code 1 comes from the output alone; the request
    // checked below shows that the exchange took place.
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    EXPECT_EQ(peer.finish(), R"({"cmd":"ping"})");
  }
}

TEST(Program, MissingDaemonAndBareInvocation) {
  // The directory does not exist either, so the connection must fail.
  auto got = run("ping --socket /nonexistent/velko.sock");
  EXPECT_EQ(got.status, 1);
  // rfind from position 0 tests for a prefix, leaving open what follows the message.
  EXPECT_EQ(got.err.rfind("error: cannot connect to /nonexistent/velko.sock (is the agent running?)", 0), 0u)
      << got.err;
  // No peer runs for this call or the two after it: help, version and grant-fda must work without
  // the agent.
  got = run("");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("Velko endpoint agent — local control"), std::string::npos);
  // The help ends with an empty line.
  EXPECT_EQ(got.out.substr(got.out.size() - 2), "\n\n");
  got = run("--version");
  EXPECT_EQ(got.out, "velko 0.3.84\n");
  got = run("grant-fda");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("Check:  velko status\n"), std::string::npos);
}

}  // namespace
