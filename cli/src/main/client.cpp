/*
 * Exchanges one newline-terminated request for one reply line over a Unix stream socket, opening a
 * new connection for each call. The three public functions share one path: connect, send the
 * serialized request, read up to a line feed, check the bytes, then parse. They differ in the wait
 * limit and in how failures are worded. System failures travel as text inside the helpers and
 * become a CliError in the shared exchange. The last function also unwraps the reply, turning a
 * negative answer from the agent into an error.
 */
#include "main/client.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/text.h"
#include "util/unique_fd.h"

namespace velko::cli {

namespace {

constexpr size_t kReadChunk = 8192;
constexpr auto kConsoleTimeout = std::chrono::seconds(15);

using Socket = core::util::UniqueFd;

std::string os_error(int err) { return std::strerror(err); }

// Connects a stream socket to `path`; an OS error text on failure.
std::optional<std::string> connect_unix(Socket& s, const std::string& path) {
  sockaddr_un addr{};
  // The fixed 104 also applies where `sun_path` is larger, as on Linux with 108 bytes, so a path
  // is accepted or refused alike on each platform. Requiring strictly less leaves a zero byte from
  // the initialised `addr` to terminate the copied path: 103 bytes is the longest accepted.
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(addr.sun_path) || path.size() >= 104)
    return std::string("path must be shorter than 104 bytes and contain no NUL");
  s.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return os_error(errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  while (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return std::nullopt;
}

std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return std::string("failed to write whole buffer");
    // A stream send may accept only part of the data: if 100 of 250 bytes go out, the next pass
    // sends the remaining 150.
    data.remove_prefix(size_t(n));
  }
  return std::nullopt;
}

// Reads up to and including the first line feed, or to the end of stream.
// Bytes after the line feed are dropped. With a limit, each wait for data
// is bounded by it.
std::variant<std::string, std::string> read_line(int fd, std::optional<std::chrono::milliseconds> timeout,
                                                 bool& timed_out) {
  std::string line;
  char buf[kReadChunk];
  timed_out = false;
  for (;;) {
    if (timeout) {
      pollfd p{fd, POLLIN, 0};
      // The limit starts afresh on each pass, so it bounds silence and not the whole reply: with
      // 15 seconds, pieces arriving 10 seconds apart never time out.
      int r = ::poll(&p, 1, int(timeout->count()));
      if (r < 0 && errno == EINTR) continue;
      // Both alternatives are std::string, so the index alone tells a line (0) from an error text
      // (1).
      if (r < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, os_error(errno));
      if (r == 0) {
        timed_out = true;
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      std::string("timed out waiting for the agent's reply"));
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, os_error(errno));
    // An end of stream is not an error here: the bytes so far are returned without a line feed, or
    // an empty string if none came.
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(line));
}

// One exchange. `closed_error` is what an empty reply gives.
CliResult<core::ipc::Response> exchange(const std::string& path, const core::ipc::Request& request,
                                        std::optional<std::chrono::milliseconds> timeout, bool runner) {
  Socket s;
  if (auto err = connect_unix(s, path)) {
    CliError e(*err);
    if (runner) return std::move(e).context("cannot connect to " + path + " (is the agent running?)");
    return e;
  }
  std::string line = core::ipc::serialize(request);
  // The line feed marks the end of the request, since the write side stays open while the reply is
  // awaited.
  line += '\n';
  if (auto err = write_all(s.get(), line)) return CliError(*err);
  bool timed_out = false;
  auto got = read_line(s.get(), timeout, timed_out);
  if (got.index() == 1) return CliError(std::get<1>(got));
  std::string reply = std::move(std::get<0>(got));
  if (!core::util::is_valid_utf8(reply)) return CliError("stream did not contain valid UTF-8");
  // Empty means the peer closed before sending a byte; a bare line feed is not empty and goes on
  // to the parser.
  if (reply.empty()) {
    if (runner) return CliError("agent closed the connection");
    return CliError("EOF while parsing a value at line 1 column 0");
  }
  ::shutdown(s.get(), SHUT_WR);
  auto parsed = core::ipc::parse_response_line(reply);
  if (!parsed.ok()) return CliError(parsed.error().message());
  return std::move(parsed).value();
}

}  // namespace

CliResult<core::ipc::Response> send_request(const std::string& socket_path, const core::ipc::Request& request,
                                            std::optional<std::chrono::milliseconds> timeout) {
  return exchange(socket_path, request, timeout, true);
}

CliResult<core::ipc::Response> agent_request(const std::string& socket_path, const core::ipc::Request& request) {
  return exchange(socket_path, request, kConsoleTimeout, false);
}

CliResult<std::optional<core::ipc::ResponseData>> agent_call(const std::string& socket_path,
                                                             const core::ipc::Request& request) {
  auto r = agent_request(socket_path, request);
  if (auto* e = std::get_if<CliError>(&r)) return std::move(*e).context("agent not reachable (is it running?)");
  auto& resp = std::get<core::ipc::Response>(r);
  if (resp.ok) return std::move(resp.data);
  // A reply that is not ok counts as an error even though the exchange worked, and it gets no
  // "agent not reachable" context.
  return CliError(resp.error.value_or(agent_error_text()));
}

}  // namespace velko::cli
