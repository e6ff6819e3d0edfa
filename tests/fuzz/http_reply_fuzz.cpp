// Whole HTTP replies (status line, header fields, body) as the two HTTP
// clients read them: a loopback server of the target's own answers each
// request with the input bytes and closes; the enrolment client's enrolment
// and unenrolment requests read that answer over plain HTTP, and the content
// client's GET reads it over TLS (a throw-away CA made once per process;
// answers that could redirect it elsewhere are left out).
// Whatever comes back, a reply keeps a body only for a 2xx status and never
// more of it than was asked for; an enrolment body that is read goes on to
// the reply parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "content/http.h"
#include "fuzz_target.h"
#include "test_pki.h"
#include "transport/enroll.h"
#include "transport/http_post.h"
#include "util/text.h"

namespace {

// The answer the servers give to the next request.
std::mutex answer_mu;
std::string answer;

std::string current_answer() {
  std::lock_guard<std::mutex> lock(answer_mu);
  return answer;
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ssize_t recv(char* buf, size_t n) const {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool send_all(const std::string& data) const {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                            : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
};

// Reads one request (head and Content-Length body); false when the client
// went away first.
bool read_request(const Conn& c) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) return true;
    const ssize_t n = c.recv(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = in.substr(0, head_end);
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        if (size_t at = head.find(name); at != std::string::npos) want = std::stoul(head.substr(at + std::strlen(name)));
      }
    }
  }
}

// The loopback servers' threads. They are stopped and joined at exit, before
// the TLS library's own clean-up (whose exit handler was registered before
// this one), so that no server is still inside it when it goes.
struct Servers {
  std::mutex mu;
  struct Server {
    int listener;
    SSL_CTX* ctx;  // owned; null for plain HTTP
    std::thread thread;
  };
  std::vector<Server> running;  // guarded by mu
  std::atomic<bool> stopping{false};

  static Servers& get() {
    static Servers* servers = [] {
      OPENSSL_init_ssl(0, nullptr);
      std::atexit([] { get().stop_all(); });
      return new Servers;  // left to the exit: the handler above uses it last
    }();
    return *servers;
  }
  void stop_all() {
    stopping = true;
    std::lock_guard<std::mutex> lock(mu);
    for (Server& s : running) {
      ::shutdown(s.listener, SHUT_RDWR);  // wakes the accept
      s.thread.join();
      ::close(s.listener);
      if (s.ctx) SSL_CTX_free(s.ctx);
    }
    running.clear();
  }
};

// A loopback server that serves until the process exits, TLS when `ctx` is
// given (which it then owns). Returns its port.
int start_server(SSL_CTX* ctx) {
  Servers& servers = Servers::get();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  VELKO_FUZZ_CHECK(listener >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  VELKO_FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  VELKO_FUZZ_CHECK(::listen(listener, 16) == 0);
  socklen_t len = sizeof addr;
  VELKO_FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  std::thread serve([listener, ctx, &servers] {
    while (!servers.stopping) {
      Conn c;
      c.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c.fd < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      bool ok = true;
      if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, c.fd);
        ok = SSL_accept(c.ssl) == 1;
      }
      if (ok && read_request(c) && c.send_all(current_answer()) && c.ssl) SSL_shutdown(c.ssl);
      if (c.ssl) SSL_free(c.ssl);
      ::shutdown(c.fd, SHUT_RDWR);
      ::close(c.fd);
    }
  });
  {
    std::lock_guard<std::mutex> lock(servers.mu);
    servers.running.push_back({listener, ctx, std::move(serve)});
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

struct TlsServer {
  int port = 0;
  std::string ca_file;
};

// The TLS server, or nothing when no CA could be made (no openssl command).
const std::optional<TlsServer>& tls_server() {
  static const std::optional<TlsServer> server = []() -> std::optional<TlsServer> {
    char dir_template[] = "/tmp/velko-fuzz-pki-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return std::nullopt;
    static const std::filesystem::path dir = dir_template;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    if (!velko::core::testing::make_test_pki(dir)) return std::nullopt;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return std::nullopt;
    }
    return TlsServer{start_server(ctx), (dir / "ca.pem").string()};
  }();
  return server;
}

void enrolment_client(int port) {
  namespace transport = velko::core::transport;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  transport::PostRequest enroll;
  enroll.url = url + "/v1/enroll";
  enroll.headers = {{"authorization", "Bearer join"}, {"content-type", "application/json"}};
  enroll.body = R"({"hostname":"h","platform":"macos","os_version":"14.5","owner":null})";
  enroll.timeout = std::chrono::seconds(10);
  enroll.max_body = transport::enroll::kMaxEnrollReply;
  transport::PostResult got = transport::http_post(enroll);
  if (auto* reply = std::get_if<transport::PostReply>(&got)) {
    const bool success = reply->status >= 200 && reply->status <= 299;
    VELKO_FUZZ_CHECK(success || reply->body.empty());
    VELKO_FUZZ_CHECK(reply->body.size() <= enroll.max_body);
    (void)transport::status_with_reason(reply->status);
    if (success) (void)transport::enroll::parse_enroll_response(reply->body);
  }

  transport::PostRequest unenroll;
  unenroll.url = url + "/v1/unenroll";
  unenroll.headers = {{"authorization", "Bearer agent"}};
  unenroll.timeout = std::chrono::seconds(10);
  unenroll.read_body = false;
  got = transport::http_post(unenroll);
  if (auto* reply = std::get_if<transport::PostReply>(&got)) VELKO_FUZZ_CHECK(reply->body.empty());
}

void content_client(const TlsServer& server) {
  namespace content = velko::core::content;
  content::HttpSettings settings;
  settings.timeout = std::chrono::seconds(10);
  settings.test_ca_file = server.ca_file;
  auto fetcher = content::make_curl_fetcher(settings);
  VELKO_FUZZ_CHECK(fetcher.ok());
  constexpr size_t kMaxBody = 64 * 1024;
  const auto got = (*fetcher)->get("https://127.0.0.1:" + std::to_string(server.port) + "/content/manifest.json", kMaxBody);
  if (auto* body = std::get_if<std::string>(&got)) VELKO_FUZZ_CHECK(body->size() <= kMaxBody);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int plain_port = start_server(nullptr);
  {
    std::lock_guard<std::mutex> lock(answer_mu);
    answer.assign(reinterpret_cast<const char*>(data), size);
  }
  enrolment_client(plain_port);
  // The content client follows redirects: an answer that could name another
  // host is not given to it, so that the target never leaves loopback.
  const std::string lower = velko::core::util::ascii_lower(fuzz_text(data, size));
  if (lower.find("location") != std::string::npos) return 0;
  if (const auto& tls = tls_server()) content_client(*tls);
  return 0;
}
