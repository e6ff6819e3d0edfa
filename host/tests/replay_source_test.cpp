/*
 * Exercises the replay event source from single JSON lines up to a live Unix socket. A line is
 * parsed into a message and offered to the clients, each with its own subscriptions and muted
 * paths; in the socket tests the sender also gets a reply. Those tests attach the main client
 * before they listen, so that no line arrives without a receiver, and then compare replies, sink
 * contents and counters. The last part checks how environment settings choose a source and when
 * that source takes its socket.
 */
#include "es/replay_source.h"

#include <gtest/gtest.h>

#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "daemon/event_modes.h"
#include "daemon/recording_sink.h"

namespace velko::host::es {
namespace {

namespace fs = std::filesystem;

struct Collected {
  std::vector<Message> got;
  // The handler keeps a pointer to this object, so the object must stay where it is and outlive
  // the client that holds the handler.
  Handler handler() {
    return [this](const Message& m) { got.push_back(m); };
  }
};

TEST(ReplayMessage, RefusesBadLines) {
  struct Row {
    const char* name;
    const char* line;
    const char* error_part;
  };
  // Each row names only a part of the expected error text. The pid 4294967296 is 2^32, one more
  // than an unsigned 32-bit number can hold.
  const Row rows[] = {
      {"not json", "{", "json"},
      {"unknown type", R"({"type":"fork"})", "unknown variant `fork`"},
      {"exec without target", R"({"type":"exec"})", "missing field `target`"},
      {"pid out of range", R"({"type":"unlink","process":{"pid":4294967296}})", "out of range"},
      {"path not a string", R"({"type":"unlink","path":5})", "invalid type"},
      {"repeated key", R"({"type":"unlink","type":"close"})", "duplicate field"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = parse_replay_message(r.line);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().text().find(r.error_part), std::string::npos) << m.error().text();
  }
  EXPECT_FALSE(parse_replay_message(std::string(kMaxReplayLine + 1, ' ')).ok());
}

TEST(ReplaySource, SubscriptionsAndInvertedMuting) {
  ReplaySource src;
  Collected all, creds;
  auto main = src.new_client(all.handler());
  auto cred = src.new_client(creds.handler());
  ASSERT_TRUE(main.ok() && cred.ok());
  ASSERT_TRUE((*main)->subscribe({EventType::close, EventType::unlink}).ok());
  // Inverted muting turns the list of prefixes into a selection: this client gets only what lies
  // under them, where a plain client would lose exactly that.
  ASSERT_TRUE((*cred)->invert_target_path_muting().ok());
  ASSERT_TRUE((*cred)->mute_target_prefix("/Users/ann/.ssh").ok());
  ASSERT_TRUE((*cred)->subscribe({EventType::open}).ok());

  // A prefix matches whole path components, so /Users/ann/.ssh does not cover .sshx even though
  // the characters agree. Delivery also succeeds for the create line, which has no taker.
  for (const char* l : {R"({"type":"open","path":"/Users/ann/.ssh/id_rsa"})",
                        R"({"type":"open","path":"/Users/ann/.sshx/id_rsa"})",  // not under the prefix
                        R"({"type":"open","path":"/etc/passwd"})",
                        R"({"type":"close","path":"/a","modified":true})",
                        R"({"type":"create","path":"/b"})"}) {  // nobody subscribed
    ASSERT_TRUE(src.deliver_line(l).ok());
  }
  // Of the three opens only the first passes the selection. The other client did not subscribe to
  // opens, so it holds just the close.
  ASSERT_EQ(creds.got.size(), 1u);
  EXPECT_EQ(std::get<OpenEvent>(creds.got[0].event).file, std::optional<std::string>("/Users/ann/.ssh/id_rsa"));
  ASSERT_EQ(all.got.size(), 1u);
  EXPECT_EQ(all.got[0].type(), EventType::close);

  // Plain muting drops what lies under the prefix.
  Collected plain;
  auto c = src.new_client(plain.handler());
  ASSERT_TRUE((*c)->subscribe({EventType::unlink}).ok());
  // This prefix ends in a slash, unlike the one above, and still covers /tmp/x. Of the two unlinks
  // only /var/x gets through.
  ASSERT_TRUE((*c)->mute_target_prefix("/tmp/").ok());
  ASSERT_TRUE(src.deliver_line(R"({"type":"unlink","path":"/tmp/x"})").ok());
  ASSERT_TRUE(src.deliver_line(R"({"type":"unlink","path":"/var/x"})").ok());
  ASSERT_EQ(plain.got.size(), 1u);
  // One close from before plus two unlinks makes three, since muting in one client does not affect
  // another.
  EXPECT_EQ(all.got.size(), 3u);  // the first client takes both unlinks

  // A deleted client receives nothing more.
  main->reset();
  ASSERT_TRUE(src.deliver_line(R"({"type":"close","path":"/a","modified":true})").ok());
  EXPECT_EQ(all.got.size(), 3u);
}

TEST(ReplaySource, ProbeAndAccessAnswersFollowTheFlagFile) {
  char tmpl[] = "/tmp/velko-grant-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Both callbacks look at the file each time they are asked, so removing it changes the answers
  // of this same source.
  ReplaySource src({attach_while_file_exists(tmpl), access_while_file_exists(tmpl)});
  EXPECT_TRUE(src.probe());
  EXPECT_EQ(src.check_access(), Access::granted);
  ::unlink(tmpl);
  EXPECT_FALSE(src.probe());
  // A failed attach also stops new clients from being made, not just the probe.
  EXPECT_FALSE(src.new_client([](const Message&) {}).ok());
  EXPECT_EQ(src.check_access(), Access::revoked);
}

class ReplaySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velko-replay-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/replay.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  int connect_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is 36 characters long, well within sun_path, so a plain copy fits.
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Writes the lines, closes the sending side and reads the replies to the
  // end.
  std::vector<std::string> exchange(int fd, const std::string& lines) {
    EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::shutdown(fd, SHUT_WR);
    // Closing the sending side tells the server that no more lines will come. It then closes the
    // connection, and that ends this loop; without the shutdown both ends would wait for each
    // other.
    std::string buf;
    for (;;) {
      char c[4096];
      ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    size_t pos = 0;
    // Only text that ends in a newline counts as a reply, so an unfinished one at the end would
    // not appear in the result.
    for (size_t nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(buf.substr(pos, nl - pos));
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ReplaySocket, DeliversThroughTheHostFiltersAndAnswersEachLine) {
  ReplaySource src;
  daemon::RecordingSink sink;
  auto main = daemon::start_main_client(src, sink);
  ASSERT_TRUE(main.ok());
  ASSERT_TRUE(src.listen(path_).ok());
  struct stat st;
  // The socket file must be open to its owner alone as soon as listen returns.
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = connect_socket();
  auto replies = exchange(fd,
                          "{\"type\":\"close\",\"path\":\"/Users/ann/Documents/report.docx\",\"modified\":true,"
                          "\"process\":{\"pid\":7,\"path\":\"/usr/bin/vim\"}}\n"
                          "{\"type\":\"close\",\"path\":\"/Users/ann/Library/x\",\"modified\":true}\n"
                          "not json\n"
                          "\r\n"
                          "{\"type\":\"exec\",\"target\":{\"pid\":8,\"path\":\"/bin/ls\"},\"args\":[\"ls\",\"-l\"]}\n");
  ::close(fd);
  // Five lines go out but four replies come back, because the blank line is skipped without an
  // answer.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "ok");
  // A reply of "ok" means that the message was accepted, not that it was kept. The write under
  // Library is filtered out later, so the sink ends up with one file.
  EXPECT_EQ(replies[1], "ok");
  EXPECT_EQ(replies[2].rfind("error: ", 0), 0u) << replies[2];
  EXPECT_EQ(replies[3], "ok");
  ASSERT_EQ(sink.files().size(), 1u);
  EXPECT_EQ(sink.files()[0].path, "/Users/ann/Documents/report.docx");
  EXPECT_EQ(sink.files()[0].kind, daemon::FileKind::written);
  ASSERT_EQ(sink.execs().size(), 1u);
  EXPECT_EQ(sink.execs()[0].target.argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(src.bad_lines(), 1u);
  // Stopping the source must also remove the socket file from the directory.
  src.stop();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ReplaySocket, OverlongLineIsAnsweredAndDropped) {
  ReplaySource src;
  daemon::RecordingSink sink;
  auto main = daemon::start_main_client(src, sink);
  ASSERT_TRUE(src.listen(path_).ok());
  int fd = connect_socket();
  std::string big(kMaxReplayLine + 10, 'x');
  big += "\n{\"type\":\"create\",\"path\":\"/tmp/a\"}\n";
  // The overlong line is answered once; the next line is delivered.
  auto replies = exchange(fd, big);
  ::close(fd);
  ASSERT_GE(replies.size(), 2u);
  EXPECT_EQ(replies[0], "error: json: message line too long");
  EXPECT_EQ(replies.back(), "ok");
  EXPECT_EQ(sink.files().size(), 1u);
}

TEST_F(ReplaySocket, ALineOfTenMebibytesGetsExactlyOneReply) {
  ReplaySource src;
  daemon::RecordingSink sink;
  auto main = daemon::start_main_client(src, sink);
  ASSERT_TRUE(src.listen(path_).ok());
  int fd = connect_socket();
  std::string lines(10 * 1024 * 1024, 'x');
  lines += "\n{\"type\":\"create\",\"path\":\"/tmp/a\"}\n{\"type\":\"create\",\"path\":\"/tmp/b\"}\n";
  std::vector<std::string> replies;
  // The input is far larger than a socket buffer, so replies are drained while the main thread is
  // still writing. The vector needs no lock, because the main thread reads it only after the join.
  std::thread reader([&] {
    std::string buf;
    char c[4096];
    for (ssize_t n; (n = ::read(fd, c, sizeof c)) > 0;) buf.append(c, static_cast<size_t>(n));
    for (size_t pos = 0, nl; (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1)
      replies.push_back(buf.substr(pos, nl - pos));
  });
  // A write to a socket may take only part of the data, so the loop goes on from the offset it has
  // reached.
  for (size_t off = 0; off < lines.size();) {
    ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  // The long line arrives over many reads but counts as one bad line with one reply, and both
  // lines after it are still delivered.
  EXPECT_EQ(replies, (std::vector<std::string>{"error: json: message line too long", "ok", "ok"}));
  EXPECT_EQ(sink.files().size(), 2u);
  EXPECT_EQ(src.bad_lines(), 1u);
}

TEST_F(ReplaySocket, AMessageTheIntakeRefusesIsAnsweredRefusedAndNotDelivered) {
  ReplaySource src;
  daemon::RecordingSink sink;
  auto main = daemon::start_main_client(src, sink);
  // The core's road: full for the second message only.
  int asked = 0;
  // The gate is asked once for each parsed message, so /tmp/a is call 1, /tmp/b is call 2 and is
  // refused, and /tmp/c is call 3. The bad line in between does not move the count.
  src.set_intake_gate([&asked] { return ++asked != 2; });
  ASSERT_TRUE(src.listen(path_).ok());
  int fd = connect_socket();
  auto replies = exchange(fd,
                          "{\"type\":\"create\",\"path\":\"/tmp/a\"}\n"
                          "{\"type\":\"create\",\"path\":\"/tmp/b\"}\n"
                          "not json\n"
                          "{\"type\":\"create\",\"path\":\"/tmp/c\"}\n");
  ::close(fd);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], "ok");
  EXPECT_EQ(replies[1], "error: platform: event intake full; message refused");
  EXPECT_EQ(replies[2].rfind("error: json", 0), 0u) << replies[2];
  EXPECT_EQ(replies[3], "ok");
  EXPECT_EQ(asked, 3);  // a line that is no message never waits
  ASSERT_EQ(sink.files().size(), 2u);
  EXPECT_EQ(sink.files()[0].path, "/tmp/a");
  EXPECT_EQ(sink.files()[1].path, "/tmp/c");
  // Refused messages have a counter of their own, separate from the one for bad lines.
  EXPECT_EQ(src.refused_lines(), 1u);
}

TEST_F(ReplaySocket, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ReplaySource src;
  ASSERT_TRUE(src.listen(path_).ok());
  // Let the other user reach the refusal itself.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  pid_t child = ::fork();
  // The child leaves through _exit so that it runs neither the test framework's exit handlers nor
  // the destructor of its copy of the source. Its codes tell the failures apart: 2 for the user
  // change, 3 for the connection and 4 for an unexpected reply.
  if (child == 0) {
    // Real, effective and saved ids all change, so the server sees a peer that is no longer root.
    if (::setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    const char l[] = "{\"type\":\"create\",\"path\":\"/tmp/a\"}\n";
    (void)!::send(fd, l, sizeof l - 1, MSG_NOSIGNAL);  // the refusal may come first
    char c;
    // The refusal closes the connection without a reply (an end of file, or
    // a reset since the line was left unread).
    _exit(::read(fd, &c, 1) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(src.refused_peers(), 1u);
}

}  // namespace
}  // namespace velko::host::es

#include "es/source_setting.h"

namespace velko::host::es {
namespace {

TEST(SourceSetting, ReadsTheHostSettings) {
  std::map<std::string, std::string> vars;
  // The lookup holds the map by reference, so assigning new contents to it is enough for the next
  // read.
  auto env = [&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // With no variable set, the result is the live source, the single root "/" and the default
  // replay socket.
  auto s = read_source_setting(env);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kind, SourceSetting::Kind::live);
  EXPECT_EQ(s->watch_roots, std::vector<std::string>{"/"});
  EXPECT_EQ(s->replay_socket, kDefaultReplaySocket);

  vars = {{"VELKO_EVENT_SOURCE", "replay"}, {"VELKO_REPLAY_SOCKET", "/run/r.sock"},
          {"VELKO_REPLAY_GRANT", "/run/grant"}, {"VELKO_WATCH_ROOTS", "/:/home::/srv"}};
  s = read_source_setting(env);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kind, SourceSetting::Kind::replay);
  EXPECT_EQ(s->replay_socket, "/run/r.sock");
  EXPECT_EQ(s->replay_grant_file, std::optional<std::string>("/run/grant"));
  // The list is split at colons and empty entries are dropped, so "/:/home::/srv" gives three
  // roots, not four.
  EXPECT_EQ(s->watch_roots, (std::vector<std::string>{"/", "/home", "/srv"}));

  vars = {{"VELKO_EVENT_SOURCE", "endpoint"}};
  // An unknown source name is an error and does not fall back to the live source.
  EXPECT_FALSE(read_source_setting(env).ok());
}

TEST(SourceSetting, ReplayProbeModeDoesNotTakeTheSocket) {
  char tmpl[] = "/tmp/velko-setting-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  SourceSetting s;
  s.kind = SourceSetting::Kind::replay;
  s.replay_socket = std::string(tmpl) + "/r.sock";
  s.replay_grant_file = std::string(tmpl) + "/grant";
  // The second argument asks for probe mode. That source answers from the grant file without
  // listening, so a probe can run beside a daemon that holds the socket.
  auto probe = make_event_source(s, true);
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(fs::exists(s.replay_socket));
  EXPECT_FALSE((*probe)->probe());  // no grant file yet
  { std::ofstream(*s.replay_grant_file) << ""; }
  EXPECT_TRUE((*probe)->probe());
  {
    // The inner scope destroys this source before the check after it, which shows that destruction
    // removes the socket file.
    auto daemon_source = make_event_source(s, false);
    ASSERT_TRUE(daemon_source.ok());
    EXPECT_TRUE(fs::exists(s.replay_socket));
  }
  EXPECT_FALSE(fs::exists(s.replay_socket));
  // The parent directory does not exist, so the socket cannot be created, and the failure comes
  // back as an error from make_event_source.
  s.replay_socket = std::string(tmpl) + "/missing/r.sock";
  EXPECT_FALSE(make_event_source(s, false).ok());
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace velko::host::es
