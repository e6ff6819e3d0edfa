/*
 * Turns bytes from a Unix-domain socket into parsed requests and writes back one reply line for
 * each. Control runs from `bind`, which must come first, to `start`, whose accept loop checks the
 * connection limits and spawns a coroutine for each admitted peer; that coroutine asks the
 * verifier, then stays in `handle_conn` until the connection ends. The connection table and its
 * counters are shared between the loop, the connection coroutines and `stop`, so they are touched
 * under `mutex_`, while sockets and timers are touched on their own strands. `stop` sets
 * `stopped_` before it closes anything, so coroutines that wake up see it.
 */
#include "ipc/server.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "util/text.h"

namespace velko::core::ipc {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

constexpr int kBacklog = 128;

Error asio_error(const boost::system::error_code& ec) {
  // In these two categories the value is an errno number; other categories number their errors on
  // their own, so only their text is kept.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::io_errno(ec.value());
  return Error::io(ec.message());
}

// Accept failures that pass once load or a peer's hurry goes away.
bool transient_accept_failure(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      // The switch compares bare numbers, and the same number in another category would mean a
      // different error.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// `line` lives in the coroutine frame because the buffer only points to it until the write
// completes. `r` is a reference, so the caller keeps the reply alive for as long as it awaits
// this.
asio::awaitable<Status> write_line(stream::socket& socket, const Response& r) {
  std::string line = write_response(r);
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return asio_error(ec);
  if (n != line.size()) co_return Error::io("short write");
  co_return Status{};
}

// `text` is the line after the lossy UTF-8 conversion.
asio::awaitable<Response> answer(const Dispatcher& dispatcher, const std::string& text,
                                 std::optional<uint32_t> peer_uid) {
  auto parsed = parse_request(text);
  // A line that cannot be parsed costs only an error reply; the connection stays open for the next
  // line.
  if (!parsed.ok()) co_return Response::err("bad request: " + parsed.error().message());
  try {
    // Awaiting inside the `try` is what lets an exception from the dispatcher's coroutine be
    // caught here; returning the awaitable unawaited would let it escape.
    co_return co_await dispatcher(std::move(parsed).value(), peer_uid);
  } catch (const std::exception& e) {
    spdlog::error("ipc dispatch threw error={}", e.what());
  }
  co_return Response::err("internal error");
}

}  // namespace

asio::awaitable<Status> handle_conn(stream::socket& socket, const Dispatcher& dispatcher,
                                    std::optional<uint32_t> peer_uid, std::chrono::milliseconds partial_line_idle,
                                    std::chrono::milliseconds request_idle) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = asio::steady_timer::clock_type;
  std::string pending;  // bytes read and not yet handled; at most one line plus one chunk
  std::array<char, kReadChunk> chunk;
  asio::steady_timer idle(socket.get_executor());
  bool peer_closed = false;
  // The next complete request is due by then.
  Clock::time_point request_due = Clock::now() + request_idle;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl == std::string::npos && !peer_closed) {
      // Stops the buffer from growing when no line feed comes. Exactly `kMaxRequestLine` bytes
      // still pass, since the peer may close now and make them a full last line.
      if (pending.size() > kMaxRequestLine) {
        co_return co_await write_line(socket, Response::err("request too large"));
      }
      const bool mid_line = !pending.empty();
      Clock::time_point until = request_due;
      // Each chunk renews the partial-line limit but never `request_due`, so trickled bytes cannot
      // hold a connection open. With both limits at 30 s, a chunk arriving at 20 s gives min(30,
      // 50), and the wait still ends at 30 s.
      if (mid_line) until = std::min(until, Clock::now() + partial_line_idle);
      idle.expires_at(until);
      // Whichever finishes first cancels the other. `as_tuple` returns errors as values, so a
      // failed read also wins the race instead of leaving the coroutine waiting for the timer.
      auto raced = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                             idle.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 1) {
        if (mid_line) {
          spdlog::debug("ipc connection idle mid-line; closed");
        } else {
          spdlog::debug("ipc connection sent no request; closed");
        }
        co_return Status{};
      }
      auto [ec, n] = std::get<0>(raced);
      if (ec == asio::error::eof) {
        // Lines already buffered are still answered: the loop goes on without reading until
        // `pending` is empty.
        peer_closed = true;
        continue;
      }
      if (ec) co_return asio_error(ec);
      pending.append(chunk.data(), n);
      continue;
    }
    size_t taken = 0;
    if (nl != std::string::npos) {
      taken = nl + 1;
    } else {
      // The peer closed its side: what is left is its last line.
      if (pending.empty()) co_return Status{};
      taken = pending.size();
    }
    // Catches what the check before the read lets through: 1,048,576 bytes without a line feed,
    // then a chunk starting with one, make a line of 1,048,577.
    if (taken > kMaxRequestLine) {
      co_return co_await write_line(socket, Response::err("request too large"));
    }
    std::string text = util::utf8_lossy(std::string_view(pending).substr(0, taken));
    pending.erase(0, taken);
    // A blank line leaves `request_due` as it was, so sending only blank lines does not keep a
    // connection open.
    if (util::trim_white_space(text).empty()) continue;
    Response reply = co_await answer(dispatcher, text, peer_uid);
    if (auto st = co_await write_line(socket, reply); !st.ok()) co_return st;
    // Counted from the written reply, so the time the dispatcher takes is not charged to the peer.
    request_due = Clock::now() + request_idle;
  }
}

// The acceptor and the retry timer share one strand with the accept loop, so the close posted by
// `stop` never runs at the same time as the loop. `strand` is declared first because the other two
// are built from it.
struct IpcServer::Listener {
  explicit Listener(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(strand), retry(strand) {}
  asio::strand<asio::any_io_executor> strand;
  stream::acceptor acceptor;
  asio::steady_timer retry;
};

struct IpcServer::Connection {
  explicit Connection(stream::socket s) : socket(std::move(s)) {}
  stream::socket socket;  // touched only on its own strand (its executor)
  uint64_t id = 0;
  uint64_t user = 0;  // the peer's uid, or kUnknownUser
};

namespace {
// The per-user count of peers whose credentials cannot be read.
constexpr uint64_t kUnknownUser = UINT64_MAX;
}  // namespace

IpcServer::IpcServer(asio::any_io_executor ex, std::string path, std::shared_ptr<const PeerVerifier> verifier,
                     Dispatcher dispatcher, ServerOptions options)
    : ex_(std::move(ex)),
      path_(std::move(path)),
      verifier_(std::move(verifier)),
      dispatcher_(std::move(dispatcher)),
      options_(options),
      listener_(std::make_unique<Listener>(ex_)) {}

// Defined here because destroying `listener_` needs the complete `Listener` type, which the header
// only declares.
IpcServer::~IpcServer() = default;

Result<std::shared_ptr<IpcServer>> IpcServer::bind(asio::any_io_executor ex, const std::string& path, mode_t mode,
                                                   std::shared_ptr<const PeerVerifier> verifier,
                                                   Dispatcher dispatcher, ServerOptions options) {
  if (!verifier) return Error::io("no peer verifier");
  ::unlink(path.c_str());  // a stale socket of an earlier run, or nothing
  std::shared_ptr<IpcServer> server(
      new IpcServer(std::move(ex), path, std::move(verifier), std::move(dispatcher), options));
  auto& acc = server->listener_->acceptor;
  boost::system::error_code ec;
  // Must precede the endpoint, whose constructor throws on a path that is too long. `>=` leaves
  // room for the terminating zero: with the 108-byte `sun_path` of Linux, 107 bytes is the longest
  // path.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Error::io(fmt::format("socket path too long: {}", path));
  stream::endpoint ep(path);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(kBacklog, ec);
  if (ec) return asio_error(ec);
  if (::chmod(path.c_str(), mode) != 0) {
    // Saved first, because closing the acceptor may overwrite `errno`.
    int err = errno;
    acc.close(ec);
    return Error::io_errno(err);
  }
  struct stat st{};
  // If this fails, `bound_` stays empty and `stop` leaves the file in place.
  if (::lstat(path.c_str(), &st) == 0) server->bound_ = {st.st_dev, st.st_ino};
  return server;
}

void IpcServer::start() {
  asio::co_spawn(listener_->strand, accept_loop(), asio::detached);
}

void IpcServer::stop() {
  if (stopped_.exchange(true)) return;
  // The socket file goes with the server, unless another one has been bound
  // at the path since.
  struct stat st{};
  if (bound_ && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound_->first &&
      st.st_ino == bound_->second)
    ::unlink(path_.c_str());
  asio::post(listener_->strand, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->listener_->acceptor.close(ec);
    self->listener_->retry.cancel();
  });
  std::lock_guard lock(mutex_);
  for (auto& [id, weak] : connections_) {
    // The table holds weak pointers, so a connection that has already ended yields null. The close
    // is posted because the socket may be in use on its strand.
    if (auto conn = weak.lock()) {
      asio::post(conn->socket.get_executor(), [conn] {
        boost::system::error_code ec;
        conn->socket.close(ec);
      });
    }
  }
}

size_t IpcServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void IpcServer::forget(uint64_t id, uint64_t user) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  // Mirrors the admission in `accept_loop`, where root is never counted; decrementing for it would
  // free places that others still hold. An entry that reaches zero is erased, so the map keeps
  // only users with open connections.
  if (user == 0) return;
  if (others_ > 0) --others_;
  auto it = per_user_.find(user);
  if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
}

asio::awaitable<void> IpcServer::accept_loop() {
  auto self = shared_from_this();
  auto& acc = listener_->acceptor;
  while (!stopped_) {
    auto [ec, socket] = co_await acc.async_accept(asio::make_strand(ex_), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || stopped_) break;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (transient_accept_failure(ec)) {
        spdlog::warn("ipc accept failed; retrying error={}", asio_error(ec).text());
        // Without the pause, a connection waiting while descriptors are exhausted would make
        // accept fail again at once, in a busy loop. `stop` cancels the timer, and the loop
        // condition then ends the loop.
        listener_->retry.expires_after(options_.accept_retry);
        co_await listener_->retry.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      spdlog::error("ipc server exited error={}", asio_error(ec).text());
      break;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto cred = peer_credentials(conn->socket.native_handle());
    // Uids have 32 bits, so the 64-bit `kUnknownUser` cannot collide with a real one.
    conn->user = cred ? cred->uid : kUnknownUser;
    {
      std::lock_guard lock(mutex_);
      const size_t cap = options_.max_connections;
      // A cap of 256 gives 64 per user and 224 for all users other than root, leaving 32 to root.
      // The minimum of 1 matters for caps below 4, where the division gives 0.
      const size_t per_user_cap = std::max<size_t>(1, cap / 4);
      const size_t others_cap = cap - cap / 8;  // the rest is root's alone
      auto held = per_user_.find(conn->user);
      const size_t of_user = held == per_user_.end() ? 0 : held->second;
      if (connections_.size() >= cap ||
          (conn->user != 0 && (of_user >= per_user_cap || others_ >= others_cap))) {
        log_refusal(connections_.size(), of_user, cred ? static_cast<int64_t>(cred->uid) : -1);
        boost::system::error_code ignored;
        conn->socket.close(ignored);
        continue;
      }
      conn->id = next_id_++;
      // Entered before the coroutine is spawned, so that its `forget` finds the entry and `stop`
      // can reach the connection.
      connections_.emplace(conn->id, conn);
      if (conn->user != 0) {
        ++per_user_[conn->user];
        ++others_;
      }
    }
    asio::co_spawn(conn->socket.get_executor(), run_connection(conn), asio::detached);
  }
}

void IpcServer::log_refusal(size_t open, size_t of_user, int64_t uid) {
  const auto now = std::chrono::steady_clock::now();
  if (last_refusal_log_ && now - *last_refusal_log_ < options_.refusal_log_interval) {
    // Five refusals within the interval after a logged one are only counted; the next refusal
    // after it is logged with "5 more".
    ++refusals_unlogged_;
    return;
  }
  if (refusals_unlogged_ > 0) {
    spdlog::warn("ipc connection refused: {} connections open, {} of uid {} ({} more refused since the last report)",
                 open, of_user, uid, refusals_unlogged_);
  } else {
    spdlog::warn("ipc connection refused: {} connections open, {} of uid {}", open, of_user, uid);
  }
  last_refusal_log_ = now;
  refusals_unlogged_ = 0;
}

asio::awaitable<void> IpcServer::run_connection(std::shared_ptr<Connection> conn) {
  // Declared before `forget`, so it is destroyed after it and the server still exists when the
  // destructor gives the place back, whichever way the coroutine ends.
  auto self = shared_from_this();
  struct Forget {
    IpcServer* server;
    uint64_t id;
    uint64_t user;
    ~Forget() { server->forget(id, user); }
  } forget{this, conn->id, conn->user};
  // Covers a connection entered in the table after `stop` had gone through it: `stopped_` was
  // already set by then.
  if (stopped_) co_return;
  int fd = conn->socket.native_handle();
  // A refused peer gets no reply; its socket closes when the last reference to `conn` goes.
  if (!verifier_->allow(fd)) {
    auto cred = peer_credentials(fd);
    spdlog::debug("ipc peer refused pid={} uid={}", cred ? cred->pid : -1, cred ? static_cast<int64_t>(cred->uid) : -1);
    co_return;
  }
  std::optional<uint32_t> uid;
  // Unreadable credentials reach the dispatcher as an absent uid, not as `kUnknownUser`, which
  // serves only the counting.
  if (auto cred = peer_credentials(fd)) uid = cred->uid;
  Status st = co_await handle_conn(conn->socket, dispatcher_, uid, options_.partial_line_idle, options_.request_idle);
  if (!st.ok()) spdlog::debug("ipc connection ended error={}", st.error().text());
  boost::system::error_code ec;
  conn->socket.close(ec);
}

}  // namespace velko::core::ipc
