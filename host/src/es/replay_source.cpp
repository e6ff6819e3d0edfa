/*
 * Feeds events written as JSON lines to subscribed clients, from direct calls or from a local
 * stream socket. On the socket path, `listen` starts one reader thread; it admits a peer, splits
 * its bytes into lines, parses each, asks the intake gate, delivers and answers. Delivery runs the
 * handlers on the calling thread, so an "ok" follows the handlers' return. The client list has its
 * own lock and each client's state another; the two are not held together. `stop` wakes the reader
 * through a pipe and joins it before closing what it uses.
 */
#include "es/replay_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "util/json.h"

namespace velko::host::es {

using core::Error;
using core::Result;
using core::Status;
using core::util::Fields;

// Shared by the client object and the source's list, so a delivery that has already copied the
// list can still lock the state after the client is gone. The mutex is not recursive: a handler
// must not subscribe, mute or destroy its own client.
struct ReplaySource::ClientState {
  std::mutex mu;  // guards every member; held while the handler runs
  Handler handler;
  std::set<EventType> subscribed;
  std::vector<std::string> prefixes;
  bool inverted = false;
  bool alive = true;
};

namespace {

// Bound of the prefixes one client may mute: the credential client mutes
// eight per home.
constexpr size_t kMaxMutedPrefixes = 64 * 1024;

// Reads an optional number that must fit 32 bits. A missing field gives 0, while 2147483648 is an
// error instead of wrapping to a negative pid.
Result<int32_t> i32_field(const Fields& f, std::string_view key) {
  VELKO_ASSIGN_OR_RETURN(auto v, f.opt_i64(key));
  if (!v) return 0;
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return Error::json(std::string("field `") + std::string(key) + "` out of range");
  }
  return static_cast<int32_t>(*v);
}

// Every field is optional: an empty map gives a process with zero numbers, no paths and no signing
// names. A field that is present but does not convert fails the whole message.
Result<Process> parse_process(const core::util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(v, "a process map"));
  Process p;
  VELKO_ASSIGN_OR_RETURN(p.pid, i32_field(f, "pid"));
  VELKO_ASSIGN_OR_RETURN(p.ppid, i32_field(f, "ppid"));
  VELKO_ASSIGN_OR_RETURN(auto euid, f.opt_u32("euid"));
  p.euid = euid.value_or(0);
  VELKO_ASSIGN_OR_RETURN(p.executable, f.opt_str("path"));
  VELKO_ASSIGN_OR_RETURN(p.signing_id, f.opt_str("signing_id"));
  VELKO_ASSIGN_OR_RETURN(p.team_id, f.opt_str("team_id"));
  VELKO_ASSIGN_OR_RETURN(auto pb, f.opt_boolean("platform_binary"));
  p.platform_binary = pb.value_or(false);
  VELKO_ASSIGN_OR_RETURN(auto cs, f.opt_u32("cs_flags"));
  p.cs_flags = cs.value_or(0);
  VELKO_ASSIGN_OR_RETURN(auto st, f.opt_i64("start_time"));
  p.start_time = st.value_or(0);
  VELKO_ASSIGN_OR_RETURN(p.pgid, i32_field(f, "pgid"));
  return p;
}

// `path` wins over `dir` and `name`, which are then not even read. Either of those two alone is
// enough for a new path; with none of the three, the result is an existing file without a path.
Result<Destination> parse_destination(const Fields& f) {
  VELKO_ASSIGN_OR_RETURN(auto path, f.opt_str("path"));
  if (path) return Destination{ExistingFile{path}};
  NewPath n;
  VELKO_ASSIGN_OR_RETURN(n.dir, f.opt_str("dir"));
  VELKO_ASSIGN_OR_RETURN(n.filename, f.opt_str("name"));
  if (!n.dir && !n.filename) return Destination{ExistingFile{}};
  return Destination{n};
}

// Loops because a stream socket may take only part of the data. `MSG_NOSIGNAL` turns a peer that
// has hung up into an error return, where a SIGPIPE could end the process. Failures are not
// reported to the caller.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

class ReplayClient final : public Client {
 public:
  ReplayClient(std::shared_ptr<ReplaySource::ClientState> state, std::function<void()> on_delete)
      : state_(std::move(state)), on_delete_(std::move(on_delete)) {}
  ~ReplayClient() override {
    {
      std::lock_guard lock(state_->mu);  // waits for a running handler
      // A delivery under way may hold this state in its copy of the list; the flag makes it skip
      // the client once it gets the lock.
      state_->alive = false;
    }
    // Called after the state's lock is released, since it takes the source's lock.
    on_delete_();
  }
  Status subscribe(const std::vector<EventType>& types) override {
    std::lock_guard lock(state_->mu);
    state_->subscribed.insert(types.begin(), types.end());
    return {};
  }
  Status invert_target_path_muting() override {
    std::lock_guard lock(state_->mu);
    state_->inverted = true;
    return {};
  }
  Status mute_target_prefix(const std::string& prefix) override {
    std::lock_guard lock(state_->mu);
    if (state_->prefixes.size() >= kMaxMutedPrefixes) return Error::platform("too many muted paths");
    state_->prefixes.push_back(prefix);
    return {};
  }

 private:
  std::shared_ptr<ReplaySource::ClientState> state_;
  std::function<void()> on_delete_;
};

}  // namespace

// Turns one line into a message, checking the length before any parsing. Only `type` is needed for
// all events, and `target` for an execution; an absent or null `process` leaves the message's
// process as it was constructed.
Result<Message> parse_replay_message(std::string_view line) {
  if (line.size() > kMaxReplayLine) return Error::json("message line too long");
  VELKO_ASSIGN_OR_RETURN(auto json, core::util::parse_strict(line));
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(json, "a message map"));
  VELKO_ASSIGN_OR_RETURN(auto type_name, f.str("type"));
  auto type = parse_event_type(type_name);
  if (!type) {
    return core::util::unknown_variant(type_name, {"exec", "create", "rename", "unlink", "close", "open"});
  }
  Message m;
  VELKO_ASSIGN_OR_RETURN(auto time, f.opt_i64("time"));
  m.time = time.value_or(0);
  VELKO_ASSIGN_OR_RETURN(const core::util::Json* proc, f.lookup("process"));
  if (proc && !proc->is_null()) {
    VELKO_ASSIGN_OR_RETURN(auto p, parse_process(*proc));
    m.process = std::move(p);
  }
  VELKO_ASSIGN_OR_RETURN(auto path, f.opt_str("path"));
  // Unlink, close and open use the `path` read above. Create and rename go through
  // `parse_destination`, which reads the same key again and also accepts a folder and name.
  switch (*type) {
    case EventType::exec: {
      ExecEvent e;
      VELKO_ASSIGN_OR_RETURN(const core::util::Json* target, f.require("target"));
      VELKO_ASSIGN_OR_RETURN(e.target, parse_process(*target));
      VELKO_ASSIGN_OR_RETURN(e.args, f.opt_str_list("args"));
      m.event = std::move(e);
      break;
    }
    case EventType::create: {
      VELKO_ASSIGN_OR_RETURN(auto d, parse_destination(f));
      m.event = CreateEvent{std::move(d)};
      break;
    }
    case EventType::rename: {
      RenameEvent e;
      VELKO_ASSIGN_OR_RETURN(e.source, f.opt_str("source"));
      VELKO_ASSIGN_OR_RETURN(e.destination, parse_destination(f));
      m.event = std::move(e);
      break;
    }
    case EventType::unlink:
      m.event = UnlinkEvent{path};
      break;
    case EventType::close: {
      VELKO_ASSIGN_OR_RETURN(auto modified, f.opt_boolean("modified"));
      m.event = CloseEvent{path, modified.value_or(false)};
      break;
    }
    case EventType::open:
      m.event = OpenEvent{path};
      break;
  }
  return m;
}

// The file is looked up on each call, so creating or removing it changes the answer while the
// source is in use.
std::function<bool()> attach_while_file_exists(std::string path) {
  return [path = std::move(path)] { return ::access(path.c_str(), F_OK) == 0; };
}

std::function<Access()> access_while_file_exists(std::string path) {
  return [path = std::move(path)] { return ::access(path.c_str(), F_OK) == 0 ? Access::granted : Access::revoked; };
}

ReplaySource::ReplaySource(ReplayOptions options) : options_(std::move(options)) {}

ReplaySource::~ReplaySource() { stop(); }

// A new client is listed at once but gets nothing until it subscribes, as its set of types is
// empty. Without an `attach_allowed` function every client is accepted.
Result<std::unique_ptr<Client>> ReplaySource::new_client(Handler handler) {
  if (options_.attach_allowed && !options_.attach_allowed()) {
    return Error::platform("event source refused the client: not permitted");
  }
  auto state = std::make_shared<ClientState>();
  state->handler = std::move(handler);
  {
    std::lock_guard lock(mu_);
    clients_.push_back(state);
  }
  std::weak_ptr<ClientState> weak = state;
  // The callback captures `this`, so the source must outlive its clients. The weak pointer still
  // locks here because the client's destructor is running and its own reference remains.
  std::unique_ptr<Client> client = std::make_unique<ReplayClient>(state, [this, weak] {
    auto s = weak.lock();
    std::lock_guard lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), s), clients_.end());
  });
  return client;
}

Access ReplaySource::check_access() { return options_.access ? options_.access() : Access::granted; }

// Parses and delivers on the caller's thread without asking the intake gate; only lines from the
// socket pass through that.
Status ReplaySource::deliver_line(std::string_view line) {
  auto msg = parse_replay_message(line);
  if (!msg.ok()) {
    ++bad_lines_;
    return msg.error();
  }
  deliver(*msg);
  return {};
}

void ReplaySource::deliver(const Message& message) {
  const Message* msg = &message;
  std::vector<std::shared_ptr<ClientState>> clients;
  {
    std::lock_guard lock(mu_);
    // Handlers run on a copy of the list, so a handler can create another client without blocking
    // on `mu_`. A client added meanwhile first sees the next message.
    clients = clients_;
  }
  EventType type = msg->type();
  auto targets = target_paths(*msg);
  for (const auto& c : clients) {
    std::lock_guard lock(c->mu);
    // Checked under the client's lock, which stays held through the handler: one client's handler
    // therefore never runs twice at once, even when several threads deliver.
    if (!c->alive || !c->subscribed.count(type)) continue;
    if (!passes_target_muting(targets, c->prefixes, c->inverted)) continue;
    try {
      c->handler(*msg);
    } catch (...) {
      // A handler's failure stays with that handler; the others still run.
    }
  }
}

Status ReplaySource::listen(const std::string& path) {
  if (listen_fd_ >= 0) return Error::io("replay source already listening");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return Error::io("replay socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  // A socket left by an earlier run would make the bind fail. Anything else at that path is kept,
  // and the bind then reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::io_errno("replay socket", errno);
  // Created without any access for others; the mode is set again after the
  // bind in case the umask allowed more.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, since the calls that follow may overwrite `errno`.
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return Error::io_errno("replay socket bind", bind_errno);
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::io_errno("replay socket listen", e);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::io_errno("replay socket", e);
  }
  // Set before the thread starts, because `serve` polls this descriptor. It also marks the source
  // as listening for `listen` and `stop`.
  listen_fd_ = fd;
  socket_path_ = path;
  reader_ = std::thread([this] { serve(); });
  return {};
}

void ReplaySource::stop() {
  if (listen_fd_ < 0) return;
  char b = 1;
  // The byte is never read back, so the pipe stays readable: `serve_connection` sees it and
  // returns, then `serve` sees it in its own poll and ends too.
  ssize_t rc = ::write(wake_[1], &b, 1);
  (void)rc;
  // The reader must have ended before the descriptors are closed, or it could poll numbers already
  // reused elsewhere. Joining also waits for a handler it is running.
  if (reader_.joinable()) reader_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  ::unlink(socket_path_.c_str());
}

// Serves one connection at a time; further peers wait in the listen backlog until the current one
// closes.
void ReplaySource::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the peer cannot choose it in its data. Only root
    // and the daemon's own effective user are admitted.
    bool admitted = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
                    (cred.uid == 0 || cred.uid == ::geteuid());
    if (!admitted) {
      ++refused_peers_;
      ::close(conn);
      continue;
    }
    serve_connection(conn);
    ::close(conn);
  }
}

// Keeps an unfinished line in `buf` between reads. For "ab\ncd" it handles "ab", sets `start` to 3
// and keeps "cd" for the next read. If the peer closes first, that rest is dropped without a
// reply.
void ReplaySource::serve_connection(int fd) {
  std::string buf;
  // Discarding the rest of a line that was too long: its reply has gone
  // out, and every byte up to its line feed belongs to it.
  bool overlong = false;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::string_view fresh(chunk, static_cast<size_t>(got));
    if (overlong) {
      const size_t nl = fresh.find('\n');
      if (nl == std::string_view::npos) continue;
      overlong = false;
      // What follows the line feed is a new line: from "xx\nab\n" only "ab\n" goes on to the
      // buffer.
      fresh.remove_prefix(nl + 1);
    }
    buf.append(fresh);
    // The replies to every line of this read go out in one write: a feeder
    // that sends lines back to back then costs one write per read, not one
    // per line. Each reply still follows its line's handling.
    std::string replies;
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      // A view into `buf`, valid only while the buffer is unchanged; handled lines are therefore
      // erased together after the loop.
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines, including a lone carriage return, get no reply, so a feeder must not count
      // one for them.
      if (line.empty()) continue;
      auto st = admit_and_deliver(line);
      if (st.ok()) {
        replies += "ok\n";
      } else {
        replies += "error: " + st.error().text() + "\n";
      }
    }
    if (!replies.empty()) write_all(fd, replies);
    buf.erase(0, start);
    if (buf.size() >= kMaxReplayLine) {
      // The line cannot fit: answer it once now and drop it up to its line
      // feed.
      ++bad_lines_;
      write_all(fd, "error: " + Error::json("message line too long").text() + "\n");
      buf.clear();
      overlong = true;
    }
  }
}

Status ReplaySource::admit_and_deliver(std::string_view line) {
  // A line that is not a message is answered as such whatever the core's
  // state; a message is answered only once the core has taken it, or
  // refused when the core's intake stayed full for the whole wait.
  auto msg = parse_replay_message(line);
  if (!msg.ok()) {
    ++bad_lines_;
    return msg.error();
  }
  // Without a gate every parsed message is admitted. The gate is asked before any client sees the
  // message, so a refused line reaches none of them and can be sent again without duplicates.
  if (intake_ && !intake_()) {
    ++refused_lines_;
    return Error::platform(std::string(kIntakeRefused));
  }
  deliver(*msg);
  return {};
}

}  // namespace velko::host::es
