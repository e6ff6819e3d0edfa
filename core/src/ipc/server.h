// The control-socket server: a Unix-domain stream socket on which local
// clients write one JSON request per line and read one JSON reply per line.
//
// Framing: a request line holds at most `kMaxRequestLine` bytes, its line
// feed included; a longer one is answered "request too large" and ends the
// connection. A last line without a line feed, ended by the peer closing its
// side, is still handled. Blank lines (Unicode white space only) get no
// reply. Every other line gets exactly one reply line, in arrival order: the
// next line is read only after the previous reply has been written.
//
// Each accepted connection is admitted or closed by the `PeerVerifier`, then
// served by its own coroutine on its own strand; connections run in parallel
// on the io_context's threads. The server is thread-safe: `start` and `stop`
// may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "error.h"
#include "ipc/peer_verifier.h"
#include "ipc/request.h"
#include "ipc/response.h"

namespace velko::core::ipc {

// A request line may hold this many bytes, its line feed included: the
// largest request a client writes (an AI action with its capped texts) is
// far smaller, and the bound keeps one connection's buffer small.
inline constexpr size_t kMaxRequestLine = 1'048'576;
// Reads from the socket go through a buffer of this size.
inline constexpr size_t kReadChunk = 8'192;
// Connections served at once; one more is closed at once (and logged). Local
// clients open one connection per command, so this is far above real use
// and bounds what a misbehaving local program can hold. One user other than
// root holds at most a quarter of them (peers whose credentials cannot be
// read count as one user), and all users other than root together leave an
// eighth of them to root (`max_connections / 8`): local accounts that open
// connections and never finish them cannot lock root or the other people
// out.
inline constexpr size_t kMaxConnections = 256;
// A connection that has sent part of a line and then nothing for this long
// is closed: a complete request never pauses mid-line that long.
inline constexpr std::chrono::milliseconds kPartialLineIdle{30'000};
// A connection that has not completed a request line this long after it was
// admitted, or after its last reply, is closed: every client writes its
// request at once, so only a connection held open for nothing waits longer.
inline constexpr std::chrono::milliseconds kRequestIdle{30'000};
// Refused connections are logged at most once in this interval; the next
// line counts the refusals left out.
inline constexpr std::chrono::milliseconds kRefusalLogInterval{60'000};
// After a transient accept failure (descriptors or memory exhausted, a
// connection aborted before it was taken) the loop waits this long, then
// accepts again.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{200};

// Answers one parsed request. `peer_uid` is the peer's user id, absent when
// its credentials could not be read. Runs on the connection's strand; work
// that blocks must move to a blocking pool. Must not throw (a thrown
// exception is replied as the failure "internal error").
using Dispatcher = std::function<boost::asio::awaitable<Response>(Request, std::optional<uint32_t> peer_uid)>;

struct ServerOptions {
  size_t max_connections = kMaxConnections;
  std::chrono::milliseconds partial_line_idle = kPartialLineIdle;
  std::chrono::milliseconds request_idle = kRequestIdle;
  std::chrono::milliseconds accept_retry = kAcceptRetryDelay;
  std::chrono::milliseconds refusal_log_interval = kRefusalLogInterval;
};

class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  // Removes whatever is at `path` (a stale socket of an earlier run), binds
  // a listening socket there (backlog 128) and sets its permission bits to
  // `mode`. `ex` is the io_context's executor (not a strand). Fails with the
  // I/O error, e.g. for a path too long for a socket address.
  static Result<std::shared_ptr<IpcServer>> bind(boost::asio::any_io_executor ex, const std::string& path,
                                                 mode_t mode, std::shared_ptr<const PeerVerifier> verifier,
                                                 Dispatcher dispatcher, ServerOptions options = {});
  ~IpcServer();

  // Starts the accept loop on the executor and returns at once. The loop
  // ends only through `stop` or an accept failure that is not transient
  // (logged as "ipc server exited"). Called at most once.
  void start();
  // Closes the listener and every open connection (a command in progress
  // finishes, its reply is dropped) and removes the socket file that `bind`
  // made, unless something else has taken its path since. Idempotent.
  void stop();

  const std::string& path() const { return path_; }
  // Connections admitted and not yet ended.
  size_t connection_count() const;

 private:
  struct Connection;
  IpcServer(boost::asio::any_io_executor ex, std::string path, std::shared_ptr<const PeerVerifier> verifier,
            Dispatcher dispatcher, ServerOptions options);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn);
  void forget(uint64_t id, uint64_t user);
  // Logs one refused connection, at most once per refusal_log_interval.
  // Called with mutex_ held.
  void log_refusal(size_t open, size_t of_user, int64_t uid);

  boost::asio::any_io_executor ex_;
  std::string path_;
  std::shared_ptr<const PeerVerifier> verifier_;
  Dispatcher dispatcher_;
  ServerOptions options_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> stopped_{false};
  // Device and inode of the socket file `bind` made; set before `start`.
  std::optional<std::pair<dev_t, ino_t>> bound_;

  mutable std::mutex mutex_;
  uint64_t next_id_ = 0;                                              // guarded by mutex_
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections_;  // guarded by mutex_
  std::unordered_map<uint64_t, size_t> per_user_;                        // guarded by mutex_
  size_t others_ = 0;  // connections of peers other than root; guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log_;  // guarded by mutex_
  size_t refusals_unlogged_ = 0;                                           // guarded by mutex_
};

// Serves one admitted connection until the peer closes its side (success),
// an oversized line has been answered (success), the partial-line idle limit
// or the request idle limit passes (success) or a read or write fails (that
// error).
boost::asio::awaitable<Status> handle_conn(boost::asio::local::stream_protocol::socket& socket,
                                           const Dispatcher& dispatcher, std::optional<uint32_t> peer_uid,
                                           std::chrono::milliseconds partial_line_idle = kPartialLineIdle,
                                           std::chrono::milliseconds request_idle = kRequestIdle);

}  // namespace velko::core::ipc
