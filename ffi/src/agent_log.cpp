/*
 * Carries log records from spdlog loggers to a size-limited file. `init_logging` opens the file,
 * reads the filter and puts both into one shared sink; `logger_for` then makes loggers over that
 * sink, so it gives usable ones only afterwards. A record passes two gates: its logger's level,
 * set to the most verbose level any directive allows, and then the sink's filter, which decides by
 * the logger's name. What passes is formatted to one line and written under the file's lock,
 * rotating first when needed. Uncaught exceptions reach the same file through the termination
 * hook.
 */
#include "agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "util/datetime.h"
#include "util/text.h"

namespace velko::ffi {
namespace {

// O_NOFOLLOW: a link planted at the log's path is refused, not followed;
// the mode is 0600 from creation on.
int open_log_file(const std::string& path) {
  // The mode given to open counts only when the file is created and is cut by the umask, so fchmod
  // sets it again for a file that was already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

// Ignores case but not blanks: "x= info" fails because " info" matches no name. An empty result
// lets `parse` tell a level from a bare target.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l = core::util::ascii_lower(s);
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` covers `name` when equal or when `name` continues with "::".
bool covers(std::string_view target, std::string_view name) {
  // The first test also proves that `name` is at least as long as `target`, which keeps the second
  // substr in range. "velko_core" covers "velko_core::respond" but not "velko_core2", where "2"
  // follows instead of "::".
  if (name.substr(0, target.size()) != target) return false;
  return name.size() == target.size() || name.substr(target.size(), 2) == "::";
}

// The null mutex means the base class does no locking. That holds because the filter is not
// changed after construction and `RotatingLog` locks for itself; new mutable state here would need
// its own lock.
class AgentLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  AgentLogSink(std::unique_ptr<RotatingLog> log, LevelFilter filter)
      : log_(std::move(log)), filter_(std::move(filter)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(msg.level, target)) return;
    // A failed write loses this record only.
    (void)log_->write(format_log_line(msg));
  }
  // Lines go straight to the write call without a buffer in this process, so there is nothing to
  // flush.
  void flush_() override {}

 private:
  std::unique_ptr<RotatingLog> log_;  // thread-safe on its own
  LevelFilter filter_;
};

// Process-wide: the once-only guard, the sink of the installed logger (none
// when the file could not be opened), the previous termination handler.
std::once_flag g_init_once;
std::shared_ptr<spdlog::sinks::sink> g_sink;
spdlog::level::level_enum g_most_verbose = spdlog::level::info;
std::terminate_handler g_previous_terminate = nullptr;

// A termination handler must not return, so abort follows when there is no previous handler or it
// comes back.
void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  log_panic(what);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

core::Result<std::unique_ptr<RotatingLog>> RotatingLog::open(std::string path) {
  int fd = open_log_file(path);
  if (fd < 0) return core::Error::io_errno("open " + path, errno);
  // Counting starts at the existing size, so a file kept from an earlier run still rotates at the
  // limit.
  struct stat st;
  uint64_t written = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<RotatingLog>(new RotatingLog(fd, std::move(path), written));
}

RotatingLog::~RotatingLog() = default;

uint64_t RotatingLog::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void RotatingLog::rotate() {
  // Oldest first: moving the live file to ".1" before ".1" has become ".2" would overwrite the
  // newer generation. Failures are ignored, as the generations do not exist at first.
  std::string g1 = path_ + ".1";
  std::string g2 = path_ + ".2";
  ::unlink(g2.c_str());
  ::rename(g1.c_str(), g2.c_str());
  ::rename(path_.c_str(), g1.c_str());
  int fd = open_log_file(path_);
  if (fd < 0) return;  // keep writing to the moved file; retried next write
  fd_.reset(fd);
  written_ = 0;
}

core::Result<size_t> RotatingLog::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // With 20,971,500 bytes written, a 20-byte record still fits and a 21-byte one rotates first. A
  // record larger than the whole limit is still written, after a rotation.
  if (written_ + bytes.size() > kAgentLogLimit) rotate();
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::Error::io_errno("write " + path_, errno);
  written_ += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

core::Result<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter f;
  bool bare_level = false;
  bool any = false;
  size_t pos = 0;
  // The last directive sets `pos` to size + 1, which ends the loop; `<=` lets an empty text run
  // once and reach the "empty log filter" error.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string d(core::util::trim_white_space(directives.substr(pos, comma - pos)));
    pos = comma + 1;
    if (d.empty()) continue;
    any = true;
    size_t eq = d.find('=');
    if (eq == std::string::npos) {
      // Level names are tried first, so a bare "debug" is never a target. Of several bare levels
      // the last one counts.
      if (auto level = parse_level(d)) {
        f.base_ = *level;
        bare_level = true;
      } else if (valid_target(d)) {
        f.targets_.push_back({d, spdlog::level::trace});
      } else {
        return core::Error::policy("invalid log directive `" + d + "`");
      }
      continue;
    }
    std::string target = d.substr(0, eq);
    auto level = parse_level(std::string_view(d).substr(eq + 1));
    if (!valid_target(target) || !level) return core::Error::policy("invalid log directive `" + d + "`");
    f.targets_.push_back({target, *level});
  }
  if (!any) return core::Error::policy("empty log filter");
  // Replaces the member's default of info, which remains only in a filter that was not parsed.
  if (!bare_level) f.base_ = spdlog::level::err;
  return f;
}

LevelFilter LevelFilter::from_env_value(const std::optional<std::string>& value) {
  if (value) {
    // One invalid directive discards the whole value, including its valid parts.
    auto f = parse(*value);
    if (f.ok()) return *f;
  }
  return LevelFilter{};
}

bool LevelFilter::enabled(spdlog::level::level_enum level, std::string_view target) const {
  if (level == spdlog::level::off) return false;
  // The longest covering target wins: with "velko_core=warn,velko_core::respond=debug", a debug
  // record of "velko_core::respond" passes and one of "velko_core" does not. For a target listed
  // twice, the first entry holds.
  const Directive* best = nullptr;
  for (const auto& d : targets_) {
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  auto threshold = best ? best->level : base_;
  return threshold != spdlog::level::off && level >= threshold;
}

spdlog::level::level_enum LevelFilter::most_verbose() const {
  auto v = base_;
  // spdlog's levels grow from trace to off, so the minimum is the most verbose. A higher result
  // would make loggers drop records before the sink's filter sees them.
  for (const auto& d : targets_) v = std::min(v, d.level);
  return v;
}

std::string format_log_line(const spdlog::details::log_msg& msg) {
  auto since = msg.time.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  auto dt = core::util::DateTime::from_unix(secs.count(), 0);
  auto c = dt.civil();
  std::string_view level = "TRACE";
  switch (msg.level) {
    case spdlog::level::trace: level = "TRACE"; break;
    case spdlog::level::debug: level = "DEBUG"; break;
    case spdlog::level::info: level = "INFO"; break;
    case spdlog::level::warn: level = "WARN"; break;
    case spdlog::level::err: level = "ERROR"; break;
    case spdlog::level::critical: level = "ERROR"; break;
    default: break;
  }
  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  // Changes only the printed name; the filter has already judged the record by its empty name,
  // hence by the base level.
  if (target.empty()) target = "velko_core";
  // Messages carry outside texts (file names may hold line breaks): each
  // break is written escaped, so that a record stays one line.
  std::string payload;
  payload.reserve(msg.payload.size());
  for (char ch : std::string_view(msg.payload.data(), msg.payload.size())) {
    if (ch == '\n') {
      payload += "\\n";
    } else if (ch == '\r') {
      payload += "\\r";
    } else {
      payload += ch;
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}\n", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, micros, level, target, payload);
}

void init_logging(const std::string& state_db) {
  std::call_once(g_init_once, [&] {
    try {
      std::filesystem::path dir = std::filesystem::path(state_db).parent_path();
      // "state.db" has no parent and uses the default folder, while "/x/state.db" gives
      // "/x/agent.log".
      if (dir.empty()) dir = std::string(kDefaultLogDir);
      std::string path = (dir / std::string(kAgentLogName)).string();
      auto log = RotatingLog::open(path);
      if (log.ok()) {
        const char* env = std::getenv("VELKO_LOG");
        auto filter = LevelFilter::from_env_value(env ? std::optional<std::string>(env) : std::nullopt);
        // Must be read before the filter is moved into the sink, and set before `logger_for`
        // copies it.
        g_most_verbose = filter.most_verbose();
        g_sink = std::make_shared<AgentLogSink>(std::move(*log), std::move(filter));
        auto logger = std::make_shared<spdlog::logger>("velko_core", g_sink);
        logger->set_level(g_most_verbose);
        spdlog::set_default_logger(logger);
      }
      g_previous_terminate = std::set_terminate(&on_terminate);
      logger_for("velko_ffi")->info("velko agent logging started version={}", kAgentVersion);
    } catch (...) {
      // Logging is best effort; the daemon runs without it.
    }
  });
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
  std::shared_ptr<spdlog::logger> logger;
  if (g_sink) {
    // A new logger each time, not registered with spdlog, so the same target may be asked for
    // repeatedly.
    logger = std::make_shared<spdlog::logger>(target, g_sink);
    logger->set_level(g_most_verbose);
  } else {
    logger = std::make_shared<spdlog::logger>(target);
    logger->set_level(spdlog::level::off);
  }
  return logger;
}

void log_panic(std::string_view what) {
  // Runs inside the termination handler too, where a further exception must not escape.
  try {
    logger_for("velko_ffi")->error("PANIC in agent panic={}", what);
  } catch (...) {
  }
}

void log_panic(std::exception_ptr e) {
  // A null pointer means the task ended normally; rethrowing it would be undefined.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_panic(ex.what());
  } catch (...) {
    log_panic("unknown exception");
  }
}

}  // namespace velko::ffi
