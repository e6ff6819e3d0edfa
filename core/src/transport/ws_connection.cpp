/*
 * Opens the backend WebSocket, plain or over TLS, and wraps it as a WsConnection that reads
 * frames, sends text and answers pings. An address passes through parsing, then name resolution,
 * TCP connect, the TLS handshake if asked for and the HTTP upgrade, all under one time limit. The
 * first failing step yields a SessionError instead of a connection. Afterwards reading drives
 * everything incoming: pings and the close frame are noticed by a callback that runs inside a
 * read, and are kept in members for the session to collect between its sends.
 */
#include "transport/ws_connection.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/ssl.h>

#include <charconv>
#include <deque>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace velko::core::transport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Replaces the first occurrence of `from` in `s` by `to`.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  // Only the first match changes, and a string without one stays as it is.
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

// Errors that mean the peer finished rather than that reading failed. A TLS peer that drops the
// socket without its closing notification (stream_truncated) counts as finished too.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated ||
         ec == websocket::error::closed;
}

// One implementation for both transports; Next is the layer under the WebSocket, a TCP socket or a
// TLS stream over one. The control callback captures `this`, so the object must stay at one
// address, which is why it is created on the heap and handed around by pointer.
template <typename Next>
class BeastConnection final : public WsConnection {
 public:
  template <typename... A>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, A&&... a)
      : tls_(std::move(tls)), ws_(std::forward<A>(a)...) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) got_close_ = true;
      if (kind == websocket::frame_type::ping) {
        // Beyond kMaxPendingPings the newest ping is dropped and the older ones keep their order,
        // so a flood cannot grow the queue. The ping is queued before the hook runs, so a loop
        // woken by the hook finds it there.
        if (pings_.size() < kMaxPendingPings) pings_.emplace_back(payload);
        if (ping_hook_) ping_hook_();
      }
    });
  }

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<SendStatus> send_text(std::string text) override {
    ws_.text(true);
    error_code ec;
    // The buffer only points at `text`; taking the string by value keeps it in the coroutine's
    // frame until the write completes.
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return SessionError{ec.message()};
    co_return std::nullopt;
  }

  std::optional<std::string> take_ping() override {
    if (pings_.empty()) return std::nullopt;
    std::string p = std::move(pings_.front());
    pings_.pop_front();
    return p;
  }
  bool has_ping() const override { return !pings_.empty(); }
  void on_ping(std::function<void()> hook) override { ping_hook_ = std::move(hook); }

  asio::awaitable<SendStatus> send_pong(std::string payload) override {
    // A ping_data has a fixed capacity, so a longer payload is cut to fit before it is built.
    if (payload.size() > websocket::ping_data::static_capacity) payload.resize(websocket::ping_data::static_capacity);
    const websocket::ping_data data(payload.data(), payload.size());
    error_code ec;
    co_await ws_.async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return SessionError{ec.message()};
    co_return std::nullopt;
  }

  // Answers from the flag set by the callback, without reading, so a caller whose send failed can
  // still learn that the backend had closed the session and with which code.
  std::optional<CloseFrame> received_close() const override {
    if (!got_close_) return std::nullopt;
    return close_frame();
  }

  asio::awaitable<Frame> read_frame() override {
    for (;;) {
      // Each read appends to the buffer, so what the previous message left must go first,
      // including a skipped non-text one.
      buffer_.clear();
      error_code ec;
      co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
      // A close frame ends the read with `closed`, or with the error of the
      // connection's teardown after it (a TLS peer that drops the socket
      // without its own close notification): the frame decides.
      if (ec && (got_close_ || ec == websocket::error::closed)) co_return close_frame();
      if (is_end_of_stream(ec)) co_return EndOfStream{};
      if (ec) co_return ReadFailure{ec.message()};
      // A binary message is dropped and the next one read; the caller sees text frames or an end.
      if (!ws_.got_text()) continue;
      co_return TextFrame{beast::buffers_to_string(buffer_.data())};
    }
  }

 private:
  CloseFrame close_frame() const {
    const auto code = ws_.reason().code;
    // A close frame may carry no code, which becomes an empty optional; a code such as 4001 passes
    // through as its number.
    if (code == websocket::close_code::none) return CloseFrame{std::nullopt};
    return CloseFrame{static_cast<uint16_t>(code)};
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_{kMaxFrameBytes};
  bool got_close_ = false;
  std::deque<std::string> pings_;
  std::function<void()> ping_hook_;
};

using PlainConnection = BeastConnection<tcp::socket>;
using TlsConnection = BeastConnection<ssl::stream<tcp::socket>>;

// Uses the non-throwing overload, so a name simply gives false. IPv6 hosts arrive here without
// their brackets.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Puts back the brackets that parsing removed and names the port only if the address did: host
// "::1" with explicit port 8443 gives "[::1]:8443", while "example.org" without a port stays bare.
std::string host_header(const WsAddress& a) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  if (a.explicit_port) host += ":" + std::to_string(a.port);
  return host;
}

// Upgrades `ws` (its lower layers connected) with the authorization header
// as the only addition to the standard request.
template <typename Next>
asio::awaitable<std::optional<SessionError>> upgrade(websocket::stream<Next>& ws, const WsAddress& a,
                                                     const std::string& token) {
  // Must be set before the handshake, since the decorator runs when the upgrade request is built.
  ws.set_option(websocket::stream_base::decorator([bearer = "Bearer " + token](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::authorization, bearer);
  }));
  // A larger message makes the read fail, which read_frame reports as a ReadFailure.
  ws.read_message_max(kMaxFrameBytes);
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, host_header(a), a.target, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::nullopt;
  // The response stays at status 0 when none was parsed, and with 101 the refusal came from the
  // WebSocket checks; in both cases the error code's text tells more. Any other status is reported
  // itself, for instance "HTTP error: 401 Unauthorized".
  const unsigned status = res.result_int();
  if (status != 0 && status != 101) {
    co_return SessionError{fmt::format("HTTP error: {} {}", status, std::string(res.reason()))};
  }
  co_return SessionError{ec.message()};
}

// The attempt itself, without a time limit; runs on `strand`.
asio::awaitable<ConnectResult> attempt(asio::any_io_executor strand, WsAddress a, std::string token,
                                       std::optional<std::string> test_ca) {
  error_code ec;
  tcp::resolver resolver(strand);
  auto endpoints =
      co_await resolver.async_resolve(a.host, std::to_string(a.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return SessionError{ec.message()};

  if (!a.tls) {
    auto conn = std::make_unique<PlainConnection>(nullptr, strand);
    // Tries the resolved endpoints in turn until one accepts; `ec` is set only if none does.
    co_await asio::async_connect(beast::get_lowest_layer(conn->ws()), endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return SessionError{ec.message()};
    if (auto failed = co_await upgrade(conn->ws(), a, token)) co_return std::move(*failed);
    co_return std::unique_ptr<WsConnection>(std::move(conn));
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Set before the stream is created, because a TLS stream takes over its context's verify mode at
  // that moment.
  tls->set_verify_mode(ssl::verify_peer);
  // A test CA replaces the system's trust store for this connection; it is not added to it.
  if (test_ca) {
    tls->load_verify_file(*test_ca, ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  if (ec) co_return SessionError{ec.message()};
  auto conn = std::make_unique<TlsConnection>(tls, strand, *tls);
  auto& tls_stream = conn->ws().next_layer();
  // Server name indication is for names only, never for address literals.
  if (!is_ip_literal(a.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), a.host.c_str())) {
    co_return SessionError{"TLS: server name not accepted"};
  }
  // Verifying the chain alone would accept a valid certificate of another host; this also matches
  // it against the host name. It has to be in place before the handshake below.
  tls_stream.set_verify_callback(ssl::host_name_verification(a.host));
  co_await asio::async_connect(beast::get_lowest_layer(conn->ws()), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return SessionError{ec.message()};
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return SessionError{ec.message()};
  if (auto failed = co_await upgrade(conn->ws(), a, token)) co_return std::move(*failed);
  co_return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace

std::string session_address(std::string_view backend_url) {
  std::string s(backend_url);
  replace_first(s, "https://", "wss://");
  replace_first(s, "http://", "ws://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/v1/agent";
}

Result<WsAddress> parse_ws_address(std::string_view address) {
  WsAddress a;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    a.tls = true;
    a.port = 443;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    a.port = 80;
    rest = address.substr(5);
  } else {
    return Error::platform("URL error: unsupported URL scheme");
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // User information is never sent: an address that carries some is refused
  // rather than half used.
  if (authority.find('@') != std::string_view::npos) return Error::platform("URL error: credentials in the URL");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::platform("URL error: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::platform("URL error: invalid port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::platform("URL error: no host name in the URL");
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number: "80a" stops before its end and is refused, as are 0 and
    // 70000.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return Error::platform("URL error: invalid port");
    }
    a.port = static_cast<uint16_t>(value);
    a.explicit_port = true;
  }
  a.host = std::string(host);
  // A request target must start with a slash, so no path gives "/" and "?x=1" gives "/?x=1".
  a.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return a;
}

// Rejects control characters other than tab; a line break in the token would otherwise end the
// header and start another. Reading bytes as unsigned lets values from 0x80 up pass instead of
// comparing as negative.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

asio::awaitable<ConnectResult> connect_ws(asio::any_io_executor strand, std::string address, std::string token,
                                          ConnectOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // Address and token are checked before any network work, so bad settings fail at once with their
  // own text.
  auto parsed = parse_ws_address(address);
  if (!parsed.ok()) co_return SessionError{parsed.error().message()};
  if (!valid_header_value(token)) co_return SessionError{"failed to parse header value"};

  // The attempt runs as a task of its own, so that it can be abandoned at
  // the limit without waiting for a step that does not stop at once (name
  // resolution); it then finishes on its own and its result is dropped.
  // Boxed: the awaitable operators would flatten a bare variant into theirs.
  struct Attempted {
    ConnectResult result;
  };
  using ResultChannel = asio::experimental::channel<void(error_code, Attempted)>;
  // Room for one result lets the attempt deliver without a waiting receiver. The handler shares
  // ownership of the channel, so a result arriving after the limit is destroyed with it, closing
  // any connection inside.
  auto results = std::make_shared<ResultChannel>(strand, 1);
  // Shared with the completion handler because the signal must outlive the attempt bound to its
  // slot, even after this function has returned.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, attempt(strand, std::move(parsed).value(), std::move(token), options.test_ca_file),
                 asio::bind_cancellation_slot(cancel->slot(), [results, cancel](std::exception_ptr e, ConnectResult r) {
                   // After an exception the result is only a default value, which would look like
                   // a connection but hold a null pointer.
                   if (e) r = SessionError{"connection attempt failed"};
                   results->try_send(error_code{}, Attempted{std::move(r)});
                 }));

  // One limit covers resolution, TCP connect, TLS and upgrade together.
  asio::steady_timer timer(strand, options.timeout);
  error_code rec;
  error_code tec;
  auto first = co_await (results->async_receive(asio::redirect_error(asio::use_awaitable, rec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
  // Index 1 means the timer finished first; a failed receive is treated the same, as it brought no
  // result.
  if (first.index() == 1 || rec) {
    cancel->emit(asio::cancellation_type::terminal);
    co_return SessionError{"connect timeout"};
  }
  co_return std::move(std::get<0>(first).result);
}

}  // namespace velko::core::transport
