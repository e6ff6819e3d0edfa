// The tool's HTTP client against the admin-API double, plain and over TLS,
// and the promise that `velko hook` starts without libcurl.
#include "http/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "admin_backend_fixture.h"
#include "test_pki.h"

namespace {

namespace http = velko::cli::http;
using velko::cli::CliError;
using velko::cli::testing::AdminBackend;
using velko::cli::testing::fresh_dir;
using velko::cli::testing::Json;
using velko::cli::testing::slurp;

// gtest builds a new fixture object for each test, so answers and recorded requests of one test
// are not seen by the next.
class Http : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT in SetUp keeps the test body from running, which is why the tests
  // use backend_ without checking it.
  void SetUp() override {
    if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "needs /usr/bin/python3 with aiohttp";
    backend_ = std::make_unique<AdminBackend>();
    ASSERT_TRUE(backend_->up()) << "the test double did not start";
  }
  std::unique_ptr<AdminBackend> backend_;
};

TEST_F(Http, SendsTheRequestAndCollectsTheReply) {
  backend_->answer("DELETE /v1/things/x", 409, Json{{"error", "busy"}});
  http::Request r;
  r.method = "DELETE";
  // The answer above is registered without a query, so this also shows that the double picks its
  // answer by method and path while it records the full target.
  r.url = backend_->url() + "/v1/things/x?y=1";
  r.headers = {{"authorization", "Bearer vka_secret"}, {"content-type", "application/json"}};
  r.body = std::string(100, 'b');
  auto got = http::perform(r);
  // The streamed message is evaluated only when the assertion fails, which is when the variant
  // holds the CliError; on success this std::get would throw.
  ASSERT_TRUE(std::holds_alternative<http::Response>(got)) << std::get<CliError>(got).message();
  const auto& reply = std::get<http::Response>(got);
  // An error status from the server is still a Response. CliError is kept for requests that got no
  // usable reply.
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error": "busy"})");
  // Header names are looked up without regard to case, and a missing one gives nullopt rather than
  // an empty string.
  EXPECT_EQ(reply.header("CONTENT-TYPE"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.header("x-missing"), std::nullopt);

  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "DELETE");
  EXPECT_EQ(seen[0]["raw_path"], "/v1/things/x?y=1");
  EXPECT_EQ(seen[0]["authorization"], "Bearer vka_secret");
  EXPECT_EQ(seen[0]["body"], std::string(100, 'b'));
  EXPECT_EQ(seen[0]["user_agent"], "velko/0.3.84");

  // POST without a body, another agent name.
  backend_->forget_requests();
  // Resetting the whole request drops the headers and the body of the DELETE, which would
  // otherwise be sent again.
  r = {};
  r.method = "POST";
  r.url = backend_->url() + "/v1/join-token/rotate";
  r.user_agent = "velko-mcp-bridge/0.3.84";
  got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<http::Response>(got));
  // No answer was registered for this route, so the double replies 404.
  EXPECT_EQ(std::get<http::Response>(got).status, 404);
  seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  // The double records a missing body as null, which keeps it apart from an empty string.
  EXPECT_EQ(seen[0]["body"], nullptr);
  EXPECT_EQ(seen[0]["user_agent"], "velko-mcp-bridge/0.3.84");
}

TEST_F(Http, TransportFailuresAndBounds) {
  backend_->answer_text("GET /big", 200, std::string(1000, 'x'));
  http::Request r;
  r.url = backend_->url() + "/big";
  // The limit is inclusive: a body of 1000 bytes fails with 999 and passes whole with 1000. Going
  // over is an error, not a shortened body.
  r.max_body = 999;
  auto got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<CliError>(got));
  EXPECT_EQ(std::get<CliError>(got).message(), "reply body is larger than 999 bytes");
  r.max_body = 1000;
  got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<http::Response>(got));
  EXPECT_EQ(std::get<http::Response>(got).body.size(), 1000u);

  struct Row {
    const char* name;
    std::string url;
    std::string text;  // part of the failure's text
  };
  // The first row needs port 9 on the loopback to be closed. The first two texts are libcurl's own
  // wording, so they can change with the library while the client stays the same.
  const Row rows[] = {
      {"nothing listens", "http://127.0.0.1:9/x", "Failed to connect to 127.0.0.1 port 9"},
      {"a scheme other than http", "file:///etc/passwd", "Protocol \"file\" not supported"},
      {"no URL at all", "", "URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new request for each row leaves behind the max_body set above.
    http::Request q;
    q.url = row.url;
    // The token is here only to check that the failure text, which may end up on a terminal or in
    // a log, does not repeat it.
    q.headers = {{"authorization", "Bearer vka_secret"}};
    auto failed = http::perform(q);
    ASSERT_TRUE(std::holds_alternative<CliError>(failed));
    const auto& text = std::get<CliError>(failed).message();
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    EXPECT_EQ(text.find("vka_secret"), std::string::npos);
  }
}

TEST_F(Http, AHeaderThatCouldEndItsLineIsNotSent) {
  backend_->answer("GET /x", 200, Json::object());
  // The rows cover CR LF, a lone LF, a lone CR, a NUL, and a break in a name instead of a value.
  // The last row puts a good header first, so checking only the first header would not do. The NUL
  // row needs its explicit length, as a string built from the plain literal would end at the NUL:
  // 17 characters, the NUL, the 4 of "tail" and the literal's terminator make 23.
  const std::vector<http::Header> rows[] = {
      {{"authorization", "Bearer vka_secret\r\nX-Injected: 1"}},
      {{"authorization", "Bearer vka_secret\nX-Injected: 1"}},
      {{"mcp-session-id", "s\rX-Injected: 1"}},
      {{"authorization", std::string("Bearer vka_secret\0tail", 23)}},
      {{"x-ok", "fine"}, {"X-Injected: 1\r\nx-name", "v"}},
  };
  for (const auto& headers : rows) {
    SCOPED_TRACE(headers.back().name);
    // Both entry points take headers from the caller, so each row goes through both.
    for (bool stream : {false, true}) {
      http::Request r;
      r.url = backend_->url() + "/x";
      r.headers = headers;
      // The two calls return different variants, so only the error text is carried out of the
      // branches. It stays empty if the request went through.
      std::optional<std::string> error;
      if (stream) {
        http::StreamHandlers h;
        auto got = http::perform_stream(r, h);
        if (auto* e = std::get_if<CliError>(&got)) error = e->message();
      } else {
        auto got = http::perform(r);
        if (auto* e = std::get_if<CliError>(&got)) error = e->message();
      }
      ASSERT_TRUE(error);
      // The exact comparison also shows that the message does not quote the header, which may be a
      // token.
      EXPECT_EQ(*error, "a request header holds a line break or a NUL byte");
    }
  }
  // Checked after all ten calls: the refusal must come before anything is sent, not after the
  // server has seen the request.
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(Http, StreamsTheHeadThenTheChunks) {
  // With false the double ends the reply after its chunks, so perform_stream returns without being
  // stopped.
  backend_->answer_stream("GET /sse", {"data: a\n\n", "data: b\n\n"}, false);
  http::Request r;
  r.url = backend_->url() + "/sse";
  // Both callbacks write to one log, so the comparison below also proves that the head comes
  // before the body.
  std::string log;
  http::StreamHandlers h;
  h.on_head = [&](long status, const std::vector<http::Header>& headers) {
    log += "head " + std::to_string(status) + " " + http::find_header(headers, "Content-Type").value_or("") + ";";
    return true;
  };
  h.on_body = [&](std::string_view chunk) {
    // Chunks are joined without a separator because the transport may split or merge them; only
    // the bytes and their order are fixed.
    log += std::string(chunk);
    return true;
  };
  auto got = http::perform_stream(r, h);
  ASSERT_TRUE(std::holds_alternative<http::StreamOutcome>(got)) << std::get<CliError>(got).message();
  EXPECT_EQ(std::get<http::StreamOutcome>(got).status, 200);
  EXPECT_FALSE(std::get<http::StreamOutcome>(got).stopped);
  EXPECT_EQ(log, "head 200 text/event-stream;data: a\n\ndata: b\n\n");

  // A reply without a body still hands over its head.
  backend_->answer("GET /empty", 204, nullptr);
  r.url = backend_->url() + "/empty";
  log.clear();
  got = http::perform_stream(r, h);
  ASSERT_TRUE(std::holds_alternative<http::StreamOutcome>(got));
  EXPECT_EQ(std::get<http::StreamOutcome>(got).status, 204);
  // Only the status is compared, as the content type of a 204 is left open.
  EXPECT_EQ(log.substr(0, 8), "head 204");
}

TEST_F(Http, AStreamIsStoppedByItsCallbacksOrItsFlag) {
  // The double keeps these replies open for 30 seconds after the chunks.
  backend_->answer_stream("GET /sse", {"data: a\n\n"}, true);
  http::Request r;
  r.url = backend_->url() + "/sse";
  // One clock covers all three transfers. A single one that was not stopped would last about 30
  // seconds and break the limit of 10 at the end.
  const auto start = std::chrono::steady_clock::now();

  http::StreamHandlers by_head;
  by_head.on_head = [](long, const std::vector<http::Header>&) { return false; };
  auto got = http::perform_stream(r, by_head);
  ASSERT_TRUE(std::holds_alternative<http::StreamOutcome>(got));
  EXPECT_TRUE(std::get<http::StreamOutcome>(got).stopped);
  // The status is known even though the callback ended the transfer at the head.
  EXPECT_EQ(std::get<http::StreamOutcome>(got).status, 200);

  http::StreamHandlers by_body;
  // on_head is left unset here and on_body was unset before: each callback is optional.
  by_body.on_body = [](std::string_view) { return false; };
  got = http::perform_stream(r, by_body);
  ASSERT_TRUE(std::holds_alternative<http::StreamOutcome>(got));
  EXPECT_TRUE(std::get<http::StreamOutcome>(got).stopped);

  // Another thread ends a transfer that waits for data.
  std::atomic<bool> stop{false};
  std::thread stopper;
  http::StreamHandlers by_flag;
  by_flag.stop = &stop;
  by_flag.on_body = [&](std::string_view) {
    // The thread starts at the first chunk, so the flag is raised once data has arrived and the
    // transfer has only silence ahead. The guard matters if the chunk comes in pieces: assigning
    // to a thread that is still joinable ends the process.
    if (!stopper.joinable()) stopper = std::thread([&] { stop = true; });
    return true;
  };
  got = http::perform_stream(r, by_flag);
  // Join before the ASSERT, which returns from the test on failure; destroying a joinable thread
  // would end the process. Without a chunk there is no thread to join.
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(std::holds_alternative<http::StreamOutcome>(got));
  EXPECT_TRUE(std::get<http::StreamOutcome>(got).stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpUrls, Loopback) {
  struct Row {
    const char* url;
    bool loopback;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/x", true},
      {"https://127.9.0.1", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:1?q", true},
      {"http://[::1]:443/v1", true},
      {"http://[::1]", true},
      {"https://api.velko.ai", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://user@127.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://[::1/", false},
      {"http://127.0.0.1:80x/", false},
      {"127.0.0.1", false},
      {"http:///x", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(http::is_loopback_url(r.url), r.loopback) << r.url;
}

// A throw-away CA and a certificate for 127.0.0.1 that it signed.
struct TestPki {
  std::filesystem::path dir;
  bool ok = false;
  // ASSERT macros cannot be used in a constructor, so the result is kept in ok for the test to
  // check.
  TestPki() {
    dir = fresh_dir("velko-pki");
    ok = velko::core::testing::make_test_pki(dir);
  }
  ~TestPki() { std::filesystem::remove_all(dir); }
};

TEST(HttpTls, VerifiesTheServerAgainstTheTestCa) {
  if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "needs /usr/bin/python3 with aiohttp";
  // Declared before the backend, so it is destroyed after it and the certificate files last as
  // long as the server.
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  AdminBackend backend((pki.dir / "server.pem").string(), (pki.dir / "server.key").string());
  ASSERT_TRUE(backend.up());
  backend.answer("GET /v1/devices", 200, Json{{"org_id", "o"}});

  http::Request r;
  r.url = backend.url("https") + "/v1/devices";
  // The call without the CA comes first: the later success is then due to test_ca_file and not to
  // a client that accepts any certificate.
  auto got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<CliError>(got)) << "an unknown CA must be refused";
  EXPECT_NE(std::get<CliError>(got).message().find("certificate"), std::string::npos)
      << std::get<CliError>(got).message();

  r.test_ca_file = (pki.dir / "ca.pem").string();
  got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<http::Response>(got)) << std::get<CliError>(got).message();
  EXPECT_EQ(std::get<http::Response>(got).status, 200);

  // The name must match the certificate as well.
  r.url = "https://localhost:" + backend.url("https").substr(backend.url("https").rfind(':') + 1) + "/v1/devices";
  // Port, server and CA are those of the call that just passed; what differs is the host name,
  // which the certificate does not carry.
  got = http::perform(r);
  ASSERT_TRUE(std::holds_alternative<CliError>(got));
}

// The assistant runs `velko hook` around every tool call: its start must
// not load libcurl (or any shared library besides the C and maths ones).
TEST(ToolStart, HookLoadsNoLibcurl) {
#ifndef VELKO_TOOL_STATIC
  GTEST_SKIP() << "the sanitizer build links the tool dynamically";
#else
  FILE* p = ::popen(("readelf -d " + std::string(VELKO_BIN) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string dynamic;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) dynamic.append(buf, n);
  // A failed readelf would print no libcurl either, so its exit status and the libc entry are
  // checked to show that the list is real.
  ASSERT_EQ(::pclose(p), 0) << dynamic;
  EXPECT_NE(dynamic.find("libc.so"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libcurl"), std::string::npos) << dynamic;

  // A running hook, reading its input: nothing of libcurl is mapped. The
  // pipe is full before the hook starts, so room in it again tells that the
  // hook has taken its first input, past its start.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  // Without O_NONBLOCK the filling loop would block forever on the full pipe. The flag is set on
  // the write end only, so the hook's reads still block as usual.
  ASSERT_EQ(::fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
  const std::string spaces(4096, ' ');
  while (::write(in[1], spaces.data(), spaces.size()) > 0) {
  }
  // The child closes its write end, or the hook would hold its own input open and never see the
  // end of it. _exit is used because a failed exec must not run the test program's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl(VELKO_BIN, "velko", "hook", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  pollfd room{in[1], POLLOUT, 0};
  EXPECT_EQ(::poll(&room, 1, 5000), 1) << "the hook did not read its input";
  // The maps must be read while the write end is still open: the hook cannot have met the end of
  // its input yet. After the close it may exit, and its maps go with it.
  const std::string maps = slurp("/proc/" + std::to_string(pid) + "/maps");
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty read would pass the libcurl check, so libc has to be found as well.
  EXPECT_NE(maps.find("libc.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
#endif
}

}  // namespace
