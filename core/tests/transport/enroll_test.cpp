// Enrolment and unenrolment against a local stand-in of the fleet backend:
// a Python server on 127.0.0.1 (plain HTTP, and HTTPS with a certificate of
// a throw-away CA) that answers what the test wrote into its reply file and
// logs every request it got.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <optional>
#include <sstream>

#include <boost/asio/thread_pool.hpp>

#include "../agent/agent_fixture.h"
#include "recording_sink.h"
#include "test_pki.h"
#include "transport/enroll.h"
#include "transport/http_post.h"

namespace velko::core::transport::enroll {
namespace {

using agent::test::LogCapture;
using detect::testing::TempDir;
using test::run_on;
using util::Json;

// Answers every POST with the status, body and delay of reply.json and
// appends the request (method, path, lower-cased headers, body) to
// requests.log as one JSON line. With "short" set, the answer announces that
// many body bytes more than it sends and the connection is closed after it.
constexpr char kServer[] = R"PY(
import http.server, json, os, ssl, sys, threading, time
root, cert, key = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        n = int(self.headers.get('content-length') or 0)
        body = self.rfile.read(n).decode('utf-8', 'replace') if n else None
        entry = {'method': self.command, 'path': self.path,
                 'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body}
        with open(os.path.join(root, 'requests.log'), 'a') as f:
            f.write(json.dumps(entry) + '\n')
        with open(os.path.join(root, 'reply.json')) as f:
            reply = json.load(f)
        time.sleep(reply.get('delay', 0))
        data = reply.get('body', '').encode()
        short = reply.get('short', 0)
        self.send_response(reply['status'])
        self.send_header('content-length', str(len(data) + short))
        self.end_headers()
        self.wfile.write(data)
        if short:
            self.close_connection = True
    def log_message(self, *args):
        pass
plain = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
tls = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=tls.serve_forever, daemon=True).start()
print(plain.server_address[1], tls.server_address[1], flush=True)
plain.serve_forever()
)PY";

// One server process and its directory serve the whole suite, while the state, io_context, pool
// and HttpContext are new for each test. A test writes the answer with reply(), drives a coroutine
// with enrol() or leave(), then reads what reached the server with requests(). The server opens
// reply.json anew for each request, so an answer stays in force until the next reply().
class Enrolment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path().string();
    // Returning here leaves ok_ false, so SetUp skips the tests instead of failing them on a
    // machine without the tools.
    if (!core::testing::make_test_pki(d)) return;
    // With "python3 -c", sys.argv[0] is "-c" itself, so the three paths after the script land in
    // argv[1:4] as root, cert and key.
    server_ = core::testing::HelperProcess::start(
        {"/usr/bin/python3", "-c", kServer, d, d + "/server.pem", d + "/server.key"});
    // Both sockets are bound to port 0, so the system picks the ports and the server prints them
    // as "plain tls". The line comes after both sockets listen, so no test can connect too early.
    // Unless both numbers are read, the suite counts as unavailable.
    ok_ = server_ && std::sscanf(server_->first_line().c_str(), "%d %d", &port_, &tls_port_) == 2;
  }

  static void TearDownTestSuite() {
    // The server goes before the directory object, because its handler opens files below that path
    // on every POST.
    server_.reset();
    delete dir_;
  }

  // The log is removed so that requests() counts from zero in each test. The reply file is left
  // alone: a test that expects an answer has to call reply() itself.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then does not run the test body, so the ports are
    // not used while they are still 0.
    if (!ok_) GTEST_SKIP() << "openssl or /usr/bin/python3 not available for the local backend";
    std::remove(dir_->file("requests.log").c_str());
    auto st = state::State::open_in_memory();
    ASSERT_TRUE(st.ok());
    state_ = *st;
    // The executor belongs to pool_, which is declared before http_ and therefore destroyed after
    // it. Keep that order of members.
    http_.blocking = pool_.get_executor();
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port_); }
  // The default host is the one the certificate names. Passing "localhost" asks for the same port
  // under a name the certificate lacks.
  static std::string tls_base(const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(tls_port_);
  }
  // Has to be called before the request it answers. The delay is in seconds, and short_by is added
  // to the announced content-length but not to the bytes sent: reply(403, "", 0, 10) announces 10
  // bytes, sends none and closes the connection.
  static void reply(int status, const std::string& body = "", double delay = 0, int short_by = 0) {
    dir_->write("reply.json",
                Json{{"status", status}, {"body", body}, {"delay", delay}, {"short", short_by}}.dump());
  }
  // If no request has arrived since SetUp, the log does not exist, getline fails at once and the
  // result is empty. The server logs a request before it looks for the answer, so a request shows
  // up here even if no reply was written.
  static std::vector<Json> requests() {
    std::ifstream in(dir_->file("requests.log"));
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Runs the enrolment coroutine on the test's own io_context and hands back its result, so the
  // tests read as plain sequential code.
  Result<Credentials> enrol(const std::string& url, const std::string& token = "tok", EnrollRequest req = {}) {
    return run_on(io_, ensure_enrolled(state_, url, token, std::move(req), http_));
  }
  // The value tells whether there was an enrolment to leave: false without stored credentials,
  // true once they are gone. A failed request is an error, not false.
  Result<bool> leave() { return run_on(io_, unenroll(state_, http_)); }
  // Writes the four keys directly, without any request. A failing ASSERT in here records the
  // failure but returns from this helper alone, not from the calling test.
  void store(const Credentials& c) {
    ASSERT_TRUE(state_->config_set(kBackendUrlKey, c.backend_url).ok());
    ASSERT_TRUE(state_->config_set(kDeviceIdKey, c.device_id).ok());
    ASSERT_TRUE(state_->config_set(kOrgIdKey, c.org_id).ok());
    ASSERT_TRUE(state_->config_set(kAgentTokenKey, c.agent_token).ok());
  }
  // A failed load marks the test as failed before it is turned into nullopt, so an unreadable
  // state cannot pass for "no credentials" in the checks that expect none.
  std::optional<Credentials> stored() {
    auto r = load(*state_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
  static inline std::optional<core::testing::HelperProcess> server_;
  static inline int port_ = 0;
  static inline int tls_port_ = 0;

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<state::State> state_;
  HttpContext http_;
};

constexpr char kGoodReply[] = R"({"device_id":"dev-1","org_id":"org-1","agent_token":"at-1"})";

TEST_F(Enrolment, StoredCredentialsAreReturnedWithoutARequest) {
  // The stored URL differs from the one passed to enrol(), so the comparison below also shows that
  // the stored URL wins. Had a request gone out, it would have gone to base() and be in the log.
  const Credentials c{"https://elsewhere.example/", "d", "o", "t"};
  store(c);
  auto r = enrol(base());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, c);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Enrolment, PartialKeysEnrolAgainWithTheRequestOnTheWire) {
  // Three of the four keys are set and the backend URL is missing. Such a set loads as no
  // credentials at all, so the enrolment below must run and replace the "old" values.
  ASSERT_TRUE(state_->config_set(kDeviceIdKey, "old").ok());
  ASSERT_TRUE(state_->config_set(kOrgIdKey, "old").ok());
  ASSERT_TRUE(state_->config_set(kAgentTokenKey, "old").ok());
  EXPECT_FALSE(stored().has_value());
  reply(201, kGoodReply);
  EnrollRequest req;
  req.hostname = "mac-1";
  req.platform = "macos";
  // The two trailing slashes must not reach the request path, which is checked below as
  // /v1/enroll, yet they stay in the stored URL.
  const std::string url = base() + "//";
  auto r = enrol(url, "velk_join", req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Credentials want{url, "dev-1", "org-1", "at-1"};
  EXPECT_EQ(*r, want);
  EXPECT_EQ(stored(), want);  // the base URL kept exactly as given

  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["path"], "/v1/enroll");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer velk_join");
  EXPECT_EQ(got[0]["headers"]["user-agent"], "velko-agent/0.3.84");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  // Compared as text, so the order of the keys counts, and so do the nulls for os_version and
  // owner, which the request left unset.
  EXPECT_EQ(got[0]["body"], R"({"hostname":"mac-1","platform":"macos","os_version":null,"owner":null})");
}

// Both requests used to carry the HTTP client's own "Accept: */*" beside
// the headers they are given.
TEST_F(Enrolment, RequestsCarryOnlyTheirOwnHeaders) {
  reply(200, kGoodReply);
  auto r = enrol(base(), "velk_join");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Replaces the answer of the enrolment, whose stored credentials leave() needs in order to send
  // anything.
  reply(200);
  auto left = leave();
  ASSERT_TRUE(left.ok()) << left.error().text();
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  // Collects the header names, already lower-cased by the server, into a set. Comparing whole sets
  // catches a header that was added, which looking up single names would miss.
  auto names = [](const Json& request) {
    std::set<std::string> out;
    for (const auto& [name, value] : request["headers"].items()) out.insert(name);
    return out;
  };
  // Host and the body's length are HTTP's own.
  EXPECT_EQ(names(got[0]), (std::set<std::string>{"host", "authorization", "user-agent", "content-type",
                                                  "content-length"}));
  // Unenrolling sends no body but still announces its length, and it carries neither a user agent
  // nor a content type.
  EXPECT_EQ(names(got[1]), (std::set<std::string>{"host", "authorization", "content-length"}));
}

TEST_F(Enrolment, ReplyBodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The accepted rows show that key order, surrounding blanks and unknown keys, even repeated
  // ones, do not matter, and that an array in the order device, organisation, token works too. A
  // known key given twice is refused. The last row is one byte over the limit and must fail for
  // its size, not as bad JSON.
  const Case cases[] = {
      {R"( {"agent_token":"at-1","extra":[1],"org_id":"org-1","device_id":"dev-1","extra":2} )", ""},
      {R"(["dev-1","org-1","at-1"])", ""},
      {R"({"device_id":"dev-1","org_id":"org-1"})", "platform: bad enroll response: missing field `agent_token`"},
      {R"({"device_id":"dev-1","org_id":5,"agent_token":"at-1"})", "platform: bad enroll response: invalid type: integer"},
      {R"({"device_id":"a","device_id":"b","org_id":"o","agent_token":"t"})",
       "platform: bad enroll response: duplicate field `device_id`"},
      {R"(["dev-1","org-1","at-1","x"])", "platform: bad enroll response: invalid length 4"},
      {"<html>ok</html>", "platform: bad enroll response: "},
      {std::string(kGoodReply) + kGoodReply, "platform: bad enroll response: "},
      {std::string(kMaxEnrollReply + 1, ' '), "platform: bad enroll response: body too large"},
  };
  for (const auto& c : cases) {
    // An accepted row leaves credentials in the state, and the next enrol() would return those
    // without asking the server.
    ASSERT_TRUE(clear(*state_).ok());
    reply(200, c.body);
    auto r = enrol(base());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, (Credentials{base(), "dev-1", "org-1", "at-1"}));
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().kind(), Error::Kind::Platform);
      // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
      // Rows that end in "response: " leave the parser's own wording open.
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.body << " gave " << r.error().text();
      EXPECT_FALSE(stored().has_value());
    }
  }
}

TEST_F(Enrolment, RefusalsAndTransportFailures) {
  // The body "nope" does not appear in the expected error: a refusal is reported by its status
  // alone.
  reply(403, "nope");
  auto r = enrol(base() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "platform: enroll rejected: HTTP 403 Forbidden");
  reply(429);
  EXPECT_EQ(enrol(base()).error().text(), "platform: enroll rejected: HTTP 429 Too Many Requests");
  // 599 has no registered phrase, so the text carries a placeholder instead of an empty reason.
  reply(599);
  EXPECT_EQ(enrol(base()).error().text(), "platform: enroll rejected: HTTP 599 <unknown status code>");
  EXPECT_FALSE(stored().has_value());

  // Nothing listens on port 1.
  const std::string closed = "http://127.0.0.1:1";
  EXPECT_EQ(enrol(closed).error().text().rfind("platform: enroll request failed: ", 0), 0u);
  // A text that is no URL and a scheme other than HTTP give the same prefix as a refused
  // connection. Callers can thus tell "rejected" by the backend from "request failed" by the start
  // of the text.
  EXPECT_EQ(enrol("not a url").error().text().rfind("platform: enroll request failed: ", 0), 0u);
  EXPECT_EQ(enrol("ftp://127.0.0.1/").error().text().rfind("platform: enroll request failed: ", 0), 0u);

  // The answer takes 3 s and the client gives up after 300 ms, so the timeout must be what ends
  // the request. The value sits in this test's own HttpContext and does not reach other tests.
  http_.enroll_timeout = std::chrono::milliseconds(300);
  reply(200, kGoodReply, 3);
  auto slow = enrol(base());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text().rfind("platform: enroll request failed: ", 0), 0u) << slow.error().text();
  EXPECT_FALSE(stored().has_value());
}

TEST(StatusWithReason, EveryRegisteredStatusOutside2xxHasItsPhrase) {
  // 306 lies between codes that have a phrase but gets the placeholder, just like 599, so the
  // lookup cannot go by range.
  const std::pair<long, const char*> cases[] = {
      {300, "300 Multiple Choices"}, {305, "305 Use Proxy"},       {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},      {418, "418 I'm a teapot"},    {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},                {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

TEST_F(Enrolment, ATokenThatCannotBeAHeaderIsRefusedBeforeSending) {
  reply(200, kGoodReply);
  const size_t before = requests().size();
  // CR and LF in the token would end the Authorization line and start a second header. The request
  // must fail while it is built, so the count of logged requests stays the same.
  auto r = enrol(base(), "tok\r\nx-injected: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "platform: enroll request failed: failed to parse header value");
  EXPECT_EQ(requests().size(), before);
}

TEST_F(Enrolment, HttpsIsVerifiedByChainAndHostName) {
  // A good answer is ready for all three attempts, so a failure can come from the TLS check alone.
  reply(200, kGoodReply);
  // The system's roots do not know the test CA.
  auto untrusted = enrol(tls_base());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().text().rfind("platform: enroll request failed: ", 0), 0u);

  // From here the chain is accepted, which leaves the host name as the one thing that can fail in
  // the next attempt.
  http_.test_ca_file = dir_->file("ca.pem");
  // The certificate names 127.0.0.1 only.
  auto wrong_name = enrol(tls_base("localhost"));
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_EQ(wrong_name.error().text().rfind("platform: enroll request failed: ", 0), 0u);
  EXPECT_FALSE(stored().has_value());

  auto ok = enrol(tls_base());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->device_id, "dev-1");
}

TEST_F(Enrolment, AStatusOutside2xxDecidesEvenWhenItsBodyBreaksOff) {
  // The answer's status line and headers arrive, then the connection closes
  // before the announced body: the status alone decides.
  reply(403, "", 0, 10);
  // A client that treated the cut body as a transport failure would say "enroll request failed"
  // here instead of "enroll rejected".
  EXPECT_EQ(enrol(base()).error().text(), "platform: enroll rejected: HTTP 403 Forbidden");
  EXPECT_FALSE(stored().has_value());

  const Credentials c{base(), "dev-9", "org-9", "agent-secret"};
  store(c);
  // A 500 leaves the device enrolled as far as the agent knows, so the credentials must survive
  // for a later attempt.
  reply(500, "", 0, 10);
  auto failed = leave();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "platform: unenroll: backend returned 500");
  EXPECT_EQ(stored(), c);
  // A 404 means the backend has no such device, which counts as having left: the result is true
  // and the credentials go.
  reply(404, "", 0, 10);
  auto done = leave();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(stored().has_value());
}

TEST_F(Enrolment, UnenrolWithoutCredentialsSendsNothing) {
  auto r = leave();
  ASSERT_TRUE(r.ok());
  // Having nothing to leave is a success with the value false, not an error.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(requests().empty());
}

TEST_F(Enrolment, UnenrolAnswers) {
  const Credentials c{base() + "/", "dev-9", "org-9", "agent-secret"};
  // Besides the 2xx answers, 401 and 404 also end the enrolment, since the backend no longer
  // accepts these credentials. The loop stores them again each round because the round before
  // removed them.
  for (int status : {200, 204, 401, 404}) {
    store(c);
    reply(status, "ignored");
    // Created inside the loop, so the text checked below belongs to this status.
    LogCapture log;
    auto r = leave();
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(stored().has_value());
    // stored() is already empty when a single key is missing, as the partial-key test shows.
    // Looking up each key proves that none of the four is left behind, the token included.
    for (auto key : {kBackendUrlKey, kDeviceIdKey, kOrgIdKey, kAgentTokenKey}) {
      EXPECT_FALSE(state_->config_get(key)->has_value()) << key;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("info unenrolled from backend device=dev-9"), std::string::npos) << text;
    // The record names the device, but the agent token must not get into the log.
    EXPECT_EQ(text.find("agent-secret"), std::string::npos);
  }
  const auto got = requests();
  // Four statuses give four requests, so none of these answers causes a retry.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["path"], "/v1/unenroll");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer agent-secret");
  EXPECT_FALSE(got[0]["headers"].contains("user-agent"));
  EXPECT_FALSE(got[0]["headers"].contains("content-type"));
  // The server logs null when the announced length is 0, so this shows that no body was sent.
  EXPECT_TRUE(got[0]["body"].is_null());

  store(c);
  reply(500);
  auto failed = leave();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "platform: unenroll: backend returned 500");
  EXPECT_EQ(stored(), c);

  // Nothing answers on port 1, so no status arrives. As with the 500, the credentials have to
  // stay.
  store(Credentials{"http://127.0.0.1:1", "d", "o", "t"});
  auto unreachable = leave();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind(), Error::Kind::Platform);
  EXPECT_EQ(unreachable.error().text().find("unenroll"), std::string::npos);  // the client's text alone
  EXPECT_TRUE(stored().has_value());
}

}  // namespace
}  // namespace velko::core::transport::enroll
