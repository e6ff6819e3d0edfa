// The tool's HTTP client: one blocking request at a time per call, over
// libcurl loaded on first use.
//
// `velko` links no shared library besides the C and maths libraries, so that
// `velko hook`, which the assistant runs around every tool call, starts as a
// bare process. libcurl ("libcurl.so.4") is therefore opened with dlopen the
// first time a request is made, never at process start; a machine without it
// gets a clear error from the request instead of a program that cannot start.
//
// TLS: certificate chain and host-name verification are always on, against
// the system's trusted roots. `Request::test_ca_file` is a test setting: it
// replaces those roots with one CA bundle, and it is honoured only for a URL
// whose host is a loopback address, so it can never weaken a request that
// leaves the machine. The product never sets it.
//
// Header values (the bearer key among them) never appear in an error text
// and nothing here logs. Redirects are not followed: a reply with a 3xx
// status is handed back as it is.
//
// Thread-safety: every call uses a transfer of its own; calls on several
// threads at once are independent. Loading libcurl happens once per process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/cli_error.h"
#include "velko/version.h"

namespace velko::cli::http {

// "velko/" and the program's version text.
inline constexpr std::string_view kUserAgent = "velko/" VELKO_VERSION;
// Connection limit of every request unless the caller sets another.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Bound on a reply body that `perform` collects; a larger one fails.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Bound on the header block of a reply; a larger one fails.
inline constexpr size_t kMaxHeaderBytes = 256 * 1024;

// Connections kept for reuse between requests, for a caller that makes many
// requests to one server: open connections, name lookups and TLS sessions
// are shared by every request that carries the pool. Thread-safe; requests
// on several threads may use one pool at once. Building one loads nothing;
// libcurl is still loaded by the first request.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct State;

 private:
  friend struct PoolAccess;
  std::unique_ptr<State> state_;
};

struct Header {
  std::string name;
  std::string value;
};

// The first header of that name (ASCII case-insensitive), or none.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

struct Request {
  // Sent as given ("GET", "POST", "DELETE", ...). A body is sent with every
  // method when one is given.
  std::string method = "GET";
  // http or https; any other scheme fails.
  std::string url;
  // Request headers in order. Their values are never shown. A name or value
  // holding CR, LF or NUL fails the request before anything is sent.
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{kConnectTimeout};
  // Limit of the whole exchange; none: no limit beyond the connection's.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit of a silence of the server once connected: the transfer fails
  // when less than one byte a second arrives over this long; none: no limit.
  std::optional<std::chrono::seconds> idle_timeout;
  std::string user_agent{kUserAgent};
  // `perform` only: a longer body fails the request.
  size_t max_body = kMaxBodyBytes;
  // Test setting, see the file comment: used only for loopback hosts.
  std::optional<std::string> test_ca_file;
  // Connections to reuse; none: the request opens its own and closes it.
  std::shared_ptr<ConnectionPool> pool;
};

struct Response {
  long status = 0;
  // The final reply's headers in arrival order, names as the server wrote
  // them, values trimmed.
  std::vector<Header> headers;
  std::string body;

  // find_header of these headers.
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Sends the request and collects the reply. A failure is a transport failure
// (name resolution, connection, TLS, time-out, a reply past its bounds) with
// libcurl's error text, or the missing-library text; any HTTP status,
// 400 and above included, is a Response.
CliResult<Response> perform(const Request& request);

// What a streamed exchange hands to its caller, in order: the status and
// headers of the final reply once, then the body in chunks as they arrive.
// Either callback stops the transfer by returning false; so does setting
// `stop` (checked about once a second and whenever data arrives), which lets
// another thread end a transfer that is waiting for data.
struct StreamHandlers {
  std::function<bool(long status, const std::vector<Header>& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
  const std::atomic<bool>* stop = nullptr;
};

struct StreamOutcome {
  long status = 0;  // 0 when no reply head arrived
  bool stopped = false;  // a callback or `stop` ended the transfer
};

// Streams one exchange (the request's `max_body` does not apply). A transfer
// that the caller stopped is a success with `stopped` set; a transport
// failure after the head has been handed over is still a failure.
CliResult<StreamOutcome> perform_stream(const Request& request, StreamHandlers& handlers);

// True when the URL's host is 127.0.0.0/8, [::1] or "localhost".
bool is_loopback_url(std::string_view url);

// The text of the failure when libcurl cannot be loaded.
inline constexpr std::string_view kNoLibcurlText =
    "HTTPS requests need libcurl (libcurl.so.4), which could not be loaded";

}  // namespace velko::cli::http
