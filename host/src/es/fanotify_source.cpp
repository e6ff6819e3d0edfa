#include "es/fanotify_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "daemon/host_log.h"
#include "es/proc.h"

namespace velko::host::es {
namespace {

using core::Error;
using core::Result;
using core::Status;

// Read buffer of one batch of kernel events.
constexpr size_t kEventBufferBytes = 64 * 1024;
// An execution's new image is looked for (yielding between looks) for this
// long before the opening is given up as unresolved: the kernel finishes an
// execution within microseconds of opening its file unless the machine is
// very busy; the bound keeps a stuck process from holding the delivery
// thread.
constexpr std::chrono::milliseconds kExecSettleTime{200};
// After the image is in place, its argument area is looked for this long.
constexpr std::chrono::milliseconds kArgsSettleTime{20};
// An executable opening this few events after an execution of the same
// process that left that image in place is the image's loader.
constexpr uint64_t kLoaderWindowEvents = 16;
// Bound of the per-process memory of recent executions.
constexpr size_t kMaxRecentExecs = 4096;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxMutedPrefixes = 64 * 1024;
// Overflows are reported at most this often (with the count so far): a
// machine that floods the queue would otherwise flood the log too.
constexpr std::chrono::seconds kOverflowReportInterval{10};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> exe_of(int32_t pid) {
  struct stat st;
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> path_of_fd(int fd) {
  char buf[kMaxPath];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<size_t>(n));
  // A file removed since the event names itself "<last path> (deleted)";
  // the event is about the last path.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

struct Root {
  int fd = -1;
  fsid_t fsid{};
};

// Whether `path` is `root` or lies below it, compared by whole components
// ("/w/in" holds "/w/in/x", not "/w/inner").
bool is_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

class FanotifyClient final : public Client {
 public:
  FanotifyClient(Handler handler, const FanotifyOptions& options, IntakeGate intake, FanotifyCounters& counters)
      : handler_(std::move(handler)), options_(options), intake_(std::move(intake)), counters_(counters) {}

  ~FanotifyClient() override {
    if (reader_.joinable()) {
      char b = 1;
      ssize_t rc = ::write(wake_[1], &b, 1);
      (void)rc;
      reader_.join();
    }
    for (int fd : {fd_group_, name_group_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    for (auto& r : roots_) ::close(r.fd);
  }

  Status init() {
    fd_group_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd_group_ < 0) return Error::platform(fmt::format("fanotify_init: {}", std::strerror(errno)));
    name_group_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY | O_CLOEXEC);
    if (name_group_ < 0) return Error::platform(fmt::format("fanotify_init (names): {}", std::strerror(errno)));
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Error::io_errno("pipe", errno);
    for (const auto& path : options_.roots) {
      Root r;
      r.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (r.fd < 0) return Error::io_errno("open " + path, errno);
      struct statfs sf;
      if (::fstatfs(r.fd, &sf) != 0) {
        int e = errno;
        ::close(r.fd);
        return Error::io_errno("statfs " + path, e);
      }
      r.fsid = sf.f_fsid;
      roots_.push_back(r);
      // Events name files by their resolved paths; the root is compared in
      // the same form.
      char* real = ::realpath(path.c_str(), nullptr);
      root_paths_.push_back(real ? std::string(real) : path);
      std::free(real);
    }
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

  Status subscribe(const std::vector<EventType>& types) override {
    uint64_t fd_mask = 0, name_mask = 0;
    for (EventType t : types) {
      switch (t) {
        case EventType::exec: fd_mask |= FAN_OPEN_EXEC; break;
        case EventType::close: fd_mask |= FAN_CLOSE_WRITE; break;
        case EventType::open: fd_mask |= FAN_OPEN; break;
        case EventType::create: name_mask |= FAN_CREATE | FAN_ONDIR; break;
        case EventType::unlink: name_mask |= FAN_DELETE | FAN_ONDIR; break;
        case EventType::rename: name_mask |= FAN_RENAME | FAN_ONDIR; break;
      }
    }
    {
      std::lock_guard lock(mu_);
      subscribed_.insert(subscribed_.end(), types.begin(), types.end());
    }
    for (const auto& path : options_.roots) {
      if (fd_mask && ::fanotify_mark(fd_group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, fd_mask, AT_FDCWD, path.c_str()) != 0) {
        return Error::platform(fmt::format("fanotify_mark {}: {}", path, std::strerror(errno)));
      }
      if (name_mask &&
          ::fanotify_mark(name_group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, name_mask, AT_FDCWD, path.c_str()) != 0) {
        return Error::platform(fmt::format("fanotify_mark {}: {}", path, std::strerror(errno)));
      }
    }
    return {};
  }

  Status invert_target_path_muting() override {
    std::lock_guard lock(mu_);
    inverted_ = true;
    return {};
  }

  Status mute_target_prefix(const std::string& prefix) override {
    std::lock_guard lock(mu_);
    if (prefixes_.size() >= kMaxMutedPrefixes) return Error::platform("too many muted paths");
    prefixes_.push_back(prefix);
    return {};
  }

 private:
  bool inside_roots(const std::string& path) const {
    for (const auto& root : root_paths_) {
      if (is_under(path, root)) return true;
    }
    return false;
  }

  // The marks cover the roots' whole file systems; a message is about the
  // watched roots when the file it leaves in place lies under one: a
  // rename's destination (a file moved in from elsewhere is a new file
  // here; one moved out is gone from the roots), the other messages' file.
  bool about_roots(const Message& m) const {
    if (const auto* r = std::get_if<RenameEvent>(&m.event)) {
      auto dest = destination_path(r->destination);
      return dest && inside_roots(*dest);
    }
    for (const auto& path : target_paths(m)) {
      if (inside_roots(path)) return true;
    }
    return false;
  }

  // Whether the client takes the message (the roots, its subscriptions and
  // muting); judged before the process is read, since most openings are
  // muted.
  bool wanted(const Message& m) {
    if (!about_roots(m)) return false;
    std::lock_guard lock(mu_);
    bool subscribed = false;
    for (auto t : subscribed_) subscribed = subscribed || t == m.type();
    return subscribed && passes_target_muting(target_paths(m), prefixes_, inverted_);
  }

  void deliver(const Message& m) {
    // While the core cannot take more, this thread reads nothing and the
    // kernel queues what follows.
    if (intake_ && !intake_()) {
      ++counters_.refused;
      return;
    }
    ++counters_.delivered;
    try {
      handler_(m);
    } catch (...) {
      // The handler's failure stays with this message.
    }
  }

  // Fills the acting process and delivers, when the client takes the
  // message.
  void deliver_from(int32_t pid, EventBody body) {
    Message m;
    m.time = static_cast<int64_t>(::time(nullptr));
    m.event = std::move(body);
    if (!wanted(m)) return;
    m.process = read_process(pid);
    if (!m.process) {
      // Ended before its event was read. A process whose execution this
      // source saw is described as that execution showed it (a short-lived
      // writer's files would otherwise reach the core without an image and
      // be dropped there); of any other the kernel's pid is all there is.
      auto recent = recent_exec_.find(pid);
      if (recent != recent_exec_.end() && recent->second.process) {
        m.process = recent->second.process;
      } else {
        m.process = Process{};
        m.process->pid = pid;
      }
    }
    deliver(m);
  }

  // The kernel dropped events it could not queue: counted, and said on
  // standard error and in the system log.
  void note_overflow() {
    const size_t total = ++counters_.overflows;
    const auto now = std::chrono::steady_clock::now();
    if (last_overflow_report_ && now - *last_overflow_report_ < kOverflowReportInterval) return;
    last_overflow_report_ = now;
    daemon::StdHostLog fallback;
    daemon::HostLog& log = options_.log ? *options_.log : fallback;
    log.stderr_line(
        fmt::format("[velko] warning: event queue overflowed; events were lost ({} overflows so far)", total));
  }

  void read_loop() {
    alignas(fanotify_event_metadata) static thread_local char buf[kEventBufferBytes];
    for (;;) {
      pollfd fds[3] = {{fd_group_, POLLIN, 0}, {name_group_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[2].revents & POLLIN)) return;
      for (int g = 0; g < 2; ++g) {
        if (!(fds[g].revents & POLLIN)) continue;
        ssize_t len = ::read(fds[g].fd, buf, sizeof buf);
        if (len <= 0) continue;
        // Records follow one another at their lengths, which the kernel
        // rounds to 4 bytes only (a record with a name is seldom a multiple
        // of 8): each record's header is copied out before it is read.
        const size_t total = static_cast<size_t>(len);
        size_t off = 0;
        while (total - off >= sizeof(fanotify_event_metadata)) {
          fanotify_event_metadata meta;
          std::memcpy(&meta, buf + off, sizeof meta);
          if (meta.event_len < sizeof meta || meta.event_len > total - off) break;
          if (meta.vers == FANOTIFY_METADATA_VERSION) {
            if (g == 0) {
              on_fd_event(meta);
            } else {
              on_name_event(meta, buf + off);
            }
          }
          if (meta.fd >= 0) ::close(meta.fd);
          off += meta.event_len;
        }
      }
    }
  }

  void on_fd_event(const fanotify_event_metadata& meta) {
    ++seq_;
    if (meta.mask & FAN_Q_OVERFLOW) {
      note_overflow();
      return;
    }
    if (meta.fd < 0 || meta.pid == ::getpid()) return;
    auto path = path_of_fd(meta.fd);
    if (!path) {
      ++counters_.unresolved;
      return;
    }
    int32_t pid = meta.pid;
    if (meta.mask & FAN_OPEN_EXEC) on_exec(meta.fd, pid, *path);
    if (meta.mask & FAN_OPEN) deliver_from(pid, OpenEvent{*path});
    if (meta.mask & FAN_CLOSE_WRITE) deliver_from(pid, CloseEvent{*path, true});
  }

  // The kernel reports the executable's opening before the process runs it:
  // wait (bounded) until /proc shows that file as the process's image.
  void on_exec(int fd, int32_t pid, const std::string& path) {
    Message probe_msg;
    probe_msg.event = ExecEvent{Process{pid, 0, 0, path, {}, {}, false, 0, 0, 0}, {}};
    if (!wanted(probe_msg)) return;
    auto file = id_of_fd(fd);
    auto first = exe_of(pid);
    if (!file || !first) {
      ++counters_.unresolved;
      return;
    }
    // A script never becomes the image: the kernel goes on to open its
    // interpreter, whose opening is the execution. Waiting for the script
    // would hold this thread for the whole settle time whenever the process
    // already runs that interpreter (a shell running a shell script).
    char magic[2];
    if (::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!') {
      ++counters_.not_executions;
      return;
    }
    auto recent = recent_exec_.find(pid);
    if (!(*first == *file) && recent != recent_exec_.end() && recent->second.image == *first &&
        seq_ - recent->second.seq <= kLoaderWindowEvents) {
      ++counters_.not_executions;  // the loader of the image just executed
      return;
    }
    auto cur = first;
    auto deadline = std::chrono::steady_clock::now() + kExecSettleTime;
    while (!(*cur == *file) && std::chrono::steady_clock::now() < deadline) {
      ::sched_yield();
      cur = exe_of(pid);
      if (!cur) {
        ++counters_.unresolved;
        return;
      }
      if (!(*cur == *first) && !(*cur == *file)) {
        ++counters_.not_executions;  // the process became another image (a script's interpreter)
        return;
      }
    }
    if (!(*cur == *file)) {
      ++counters_.unresolved;
      return;
    }
    if (recent_exec_.size() >= kMaxRecentExecs) recent_exec_.clear();
    auto& remembered = recent_exec_[pid];
    remembered = {*file, seq_, std::nullopt};

    auto target = read_process(pid);
    if (!target) {
      ++counters_.unresolved;
      return;
    }
    target->executable = path;
    remembered.process = target;
    // The kernel names the new image a moment before it fills in the
    // argument area; an execution read in that window shows no arguments.
    // Looked at again (yielding) for a short bounded while: a program
    // started with an empty argument vector costs just that.
    auto args = read_cmdline(pid, std::numeric_limits<size_t>::max());
    const auto args_deadline = std::chrono::steady_clock::now() + kArgsSettleTime;
    while (args.empty() && std::chrono::steady_clock::now() < args_deadline) {
      ::sched_yield();
      args = read_cmdline(pid, std::numeric_limits<size_t>::max());
    }
    ExecEvent e{*target, std::move(args)};
    Message m;
    m.time = static_cast<int64_t>(::time(nullptr));
    // The image that ran the execution is gone; its parent is the acting
    // process this system can still describe.
    m.process = read_process(target->ppid);
    m.event = std::move(e);
    deliver(m);
  }

  // Directory path and name of one directory-handle record.
  std::optional<std::string> dir_entry(const fanotify_event_info_fid& fid, const char* end) {
    auto* handle = reinterpret_cast<const file_handle*>(fid.handle);
    const char* name = reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
    if (name >= end) return std::nullopt;
    size_t name_len = ::strnlen(name, static_cast<size_t>(end - name));
    if (name_len == static_cast<size_t>(end - name)) return std::nullopt;
    int mount_fd = -1;
    for (const auto& r : roots_) {
      if (std::memcmp(&r.fsid, &fid.fsid, sizeof r.fsid) == 0) mount_fd = r.fd;
    }
    if (mount_fd < 0) return std::nullopt;
    // open_by_handle_at takes a non-const handle; copy it out of the event.
    std::string copy(reinterpret_cast<const char*>(handle), sizeof(file_handle) + handle->handle_bytes);
    int dfd = ::open_by_handle_at(mount_fd, reinterpret_cast<file_handle*>(copy.data()), O_PATH | O_CLOEXEC);
    if (dfd < 0) return std::nullopt;
    auto dir = path_of_fd(dfd);
    ::close(dfd);
    if (!dir) return std::nullopt;
    if (dir->size() > 1 && dir->back() == '/') dir->pop_back();
    return (*dir == "/" ? std::string() : *dir) + "/" + std::string(name, name_len);
  }

  // `raw`: where the record starts in the read buffer (its info records
  // follow the header there).
  void on_name_event(const fanotify_event_metadata& meta, const char* raw) {
    ++seq_;
    if (meta.mask & FAN_Q_OVERFLOW) {
      note_overflow();
      return;
    }
    if (meta.pid == ::getpid()) return;
    std::optional<std::string> entry, old_entry, new_entry;
    const char* p = raw + meta.metadata_len;
    const char* end = raw + meta.event_len;
    while (p + sizeof(fanotify_event_info_header) <= end) {
      auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (hdr->len < sizeof(fanotify_event_info_header) || p + hdr->len > end) break;
      const char* rec_end = p + hdr->len;
      if (hdr->len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
        auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        switch (hdr->info_type) {
          case FAN_EVENT_INFO_TYPE_DFID_NAME: entry = dir_entry(*fid, rec_end); break;
          case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: old_entry = dir_entry(*fid, rec_end); break;
          case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: new_entry = dir_entry(*fid, rec_end); break;
          default: break;
        }
      }
      p = rec_end;
    }
    int32_t pid = meta.pid;
    if (meta.mask & FAN_RENAME) {
      if (!old_entry || !new_entry) {
        ++counters_.unresolved;
        return;
      }
      // A file moved in from outside the roots is new to them: it is
      // reported as created there, as a file copied in would be.
      if (!inside_roots(*old_entry)) {
        deliver_from(pid, CreateEvent{ExistingFile{new_entry}});
        return;
      }
      deliver_from(pid, RenameEvent{old_entry, ExistingFile{new_entry}});
      return;
    }
    if (!entry) {
      ++counters_.unresolved;
      return;
    }
    if (meta.mask & FAN_CREATE) {
      size_t slash = entry->rfind('/');
      deliver_from(pid, CreateEvent{NewPath{slash == 0 ? std::string("/") : entry->substr(0, slash),
                                            entry->substr(slash + 1)}});
    }
    if (meta.mask & FAN_DELETE) {
      deliver_from(pid, UnlinkEvent{entry});
    }
  }

  struct RecentExec {
    FileId image;
    uint64_t seq = 0;
    // The process as its execution was read, for its events read after it
    // has ended.
    std::optional<Process> process;
  };

  Handler handler_;
  FanotifyOptions options_;
  IntakeGate intake_;
  FanotifyCounters& counters_;
  int fd_group_ = -1;
  int name_group_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Root> roots_;
  std::vector<std::string> root_paths_;  // resolved; set before the reader starts
  std::thread reader_;
  std::mutex mu_;  // guards subscribed_, prefixes_, inverted_
  std::vector<EventType> subscribed_;
  std::vector<std::string> prefixes_;
  bool inverted_ = false;
  // Reader thread only.
  uint64_t seq_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_overflow_report_;
  std::unordered_map<int32_t, RecentExec> recent_exec_;
};

}  // namespace

FanotifySource::FanotifySource(FanotifyOptions options) : options_(std::move(options)) {}
FanotifySource::~FanotifySource() = default;

Result<std::unique_ptr<Client>> FanotifySource::new_client(Handler handler) {
  auto client = std::make_unique<FanotifyClient>(std::move(handler), options_, intake_, counters_);
  auto st = client->init();
  if (!st.ok()) return st.error();
  return std::unique_ptr<Client>(std::move(client));
}

Access FanotifySource::check_access() {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    return Access::granted;
  }
  return (errno == EPERM || errno == EACCES) ? Access::revoked : Access::unknown;
}

}  // namespace velko::host::es
