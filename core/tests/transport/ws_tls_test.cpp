// The session's TLS: a local wss server with a certificate from a throw-away
// CA (made with the openssl command) is reached only when that CA is the
// trusted one and the certificate names the host that was dialled.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <filesystem>

#include "../detect/detect_test_util.h"
#include "test_pki.h"
#include "transport/ws_connection.h"

namespace velko::core::transport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Server and client share this one io_context and the test's own thread, so neither moves except
// while connect() runs it. `io` is declared ahead of `acceptor_` and `held_` because both are
// built on it and have to be destroyed before it.
class TlsBackend {
 public:
  TlsBackend() {
    const std::string d = dir_.path().string();
    // The server can only load its certificate and key once the PKI files exist. If making them
    // fails, no accept loop is started, so a test has to check made() before it connects.
    made_ = core::testing::make_test_pki(d);
    if (!made_) return;
    tls_.use_certificate_chain_file(d + "/server.pem");
    tls_.use_private_key_file(d + "/server.key", ssl::context::pem);
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  bool made() const { return made_; }
  std::string ca() const { return dir_.file("ca.pem"); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Connects to `host` with `ca` trusted (system roots when absent).
  ConnectResult connect(const std::string& host, std::optional<std::string> ca) {
    ConnectOptions options;
    options.timeout = 5s;
    options.test_ca_file = std::move(ca);
    std::optional<ConnectResult> result;
    const std::string address = "wss://" + host + ":" + std::to_string(port()) + "/v1/agent";
    asio::co_spawn(io, connect_ws(io.get_executor(), address, "tok", options),
                   [&](std::exception_ptr, ConnectResult r) { result = std::move(r); });
    // The 10 s limit is longer than the 5 s given to the client, so a client timeout comes back as
    // its own result before this loop gives up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      // run_for() leaves the context stopped when it runs out of work, and a stopped context
      // returns at once from the next run; restart() clears that.
      io.restart();
      io.run_for(5ms);
    }
    // This text lacks "certificate verify failed", so a hang cannot pass for a refused
    // certificate.
    if (!result) return SessionError{"test: no result"};
    return std::move(*result);
  }

  asio::io_context io;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      co_await acceptor_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto ws = std::make_shared<websocket::stream<ssl::stream<tcp::socket>>>(std::move(sock), tls_);
      co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
      // A client that rejects the certificate makes the handshake fail here. The loop goes on,
      // because the test dials the same server again after a refusal.
      if (ec) continue;
      co_await ws->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Without this reference the stream would be destroyed at the end of the iteration, closing
      // the connection the client has just been given.
      if (!ec) held_.push_back(ws);
    }
  }

  detect::testing::TempDir dir_;
  bool made_ = false;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<websocket::stream<ssl::stream<tcp::socket>>>> held_;
};

// The three attempts use one server and one certificate; only the trusted CA or the dialled name
// differs, so each refusal has a single cause.
TEST(SessionTls, VerifiesTheChainAndTheHostName) {
  TlsBackend b;
  if (!b.made()) GTEST_SKIP() << "the openssl command could not make a test CA";
  ConnectResult trusted = b.connect("127.0.0.1", b.ca());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WsConnection>>(trusted)) << std::get<SessionError>(trusted).text;

  ConnectResult system_roots = b.connect("127.0.0.1", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SessionError>(system_roots));
  // The text is checked as well, since a refused connection or a timeout would also give a
  // SessionError.
  EXPECT_NE(std::get<SessionError>(system_roots).text.find("certificate verify failed"), std::string::npos)
      << std::get<SessionError>(system_roots).text;

  // The certificate names 127.0.0.1, not localhost.
  ConnectResult other_name = b.connect("localhost", b.ca());
  ASSERT_TRUE(std::holds_alternative<SessionError>(other_name));
  EXPECT_NE(std::get<SessionError>(other_name).text.find("certificate verify failed"), std::string::npos)
      << std::get<SessionError>(other_name).text;
}

}  // namespace
}  // namespace velko::core::transport
