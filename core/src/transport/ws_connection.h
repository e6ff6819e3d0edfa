// The WebSocket connection of one backend session (Boost.Beast over
// Boost.Asio; TLS for "wss" addresses).
//
// `connect_ws` opens it under one time limit covering name resolution, the
// TCP connection, TLS and the upgrade; the request carries the standard
// opening-handshake headers and "authorization: Bearer <token>", nothing
// else (no user agent, no origin, no subprotocol). TLS verifies the chain
// and the host name against the system's roots, or against a test CA file
// (a test setting the product never uses).
//
// A connection is the session's write half (`FrameSink`) and its read half
// (`read_frame`). While a read is pending the client answers pings with a
// pong of the same payload and close frames with a close frame by itself;
// the pings it saw are also kept for the session, which answers each with a
// pong of its own under its time limit. It sends no close frame of its own:
// dropping it closes the socket.
//
// Thread rules: a connection lives on the strand it was made on; one read
// and one send may be pending at a time, both started from that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "transport/sink.h"

namespace velko::core::transport {

// Largest message read from the backend; a longer one is a read error.
inline constexpr size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Pings kept for the session until it answers them; further ones are
// answered by the client alone.
inline constexpr size_t kMaxPendingPings = 8;

// The session address of a stored backend base URL: the first "https://"
// becomes "wss://", then the first "http://" becomes "ws://", every
// trailing "/" is removed and "/v1/agent" appended.
std::string session_address(std::string_view backend_url);

// A WebSocket address taken apart.
struct WsAddress {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  bool explicit_port = false;
  std::string target;  // path and query, at least "/"
  bool operator==(const WsAddress&) const = default;
};

// Reads "ws://" and "wss://" addresses. Errors (Platform): "URL error:
// unsupported URL scheme", "URL error: no host name in the URL", "URL
// error: invalid port".
Result<WsAddress> parse_ws_address(std::string_view address);

// True when `value` may travel as a header value: no byte below 0x20 but
// the tab, and no 0x7F.
bool valid_header_value(std::string_view value);

// What the read half yielded.
struct TextFrame {
  std::string text;
};
struct CloseFrame {
  std::optional<uint16_t> code;  // absent: the close frame had no code
};
struct EndOfStream {};
struct ReadFailure {
  std::string text;
};
using Frame = std::variant<TextFrame, CloseFrame, EndOfStream, ReadFailure>;

class WsConnection : public FrameSink {
 public:
  // Waits for the next text message. Binary messages are skipped; pings,
  // pongs and the close handshake are handled inside the client.
  virtual boost::asio::awaitable<Frame> read_frame() = 0;
  // The oldest ping payload not yet taken.
  virtual std::optional<std::string> take_ping() = 0;
  virtual bool has_ping() const = 0;
  // `hook` runs on the connection's strand each time a ping arrives.
  virtual void on_ping(std::function<void()> hook) = 0;
  // Sends a pong frame with `payload` (at most 125 bytes) and flushes it.
  virtual boost::asio::awaitable<SendStatus> send_pong(std::string payload) = 0;
  // The backend's close frame, as soon as it arrived: already while the
  // read that saw it still answers it, and sends fail from then on.
  virtual std::optional<CloseFrame> received_close() const = 0;
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Test setting: trust this CA bundle instead of the system's roots.
  std::optional<std::string> test_ca_file;
};

using ConnectResult = std::variant<std::unique_ptr<WsConnection>, SessionError>;

// Connects to `address` with the bearer `token`, on `strand` (which the
// connection then lives on). Errors: the address's error, "failed to parse
// header value" for a token that cannot be a header value, "connect
// timeout" when the limit passes first (the attempt is abandoned), or the
// client's error text; a refused upgrade reads "HTTP error: <status>
// <reason>".
boost::asio::awaitable<ConnectResult> connect_ws(boost::asio::any_io_executor strand, std::string address,
                                                 std::string token, ConnectOptions options);

}  // namespace velko::core::transport
