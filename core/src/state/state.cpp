// Opening the store, the lock, settings and control states.
#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "state/migrations.h"

namespace velko::core::state {

namespace {

constexpr mode_t kFileMode = 0600;

// Creates the database file with mode 0600 when it is missing, so that it
// never exists with wider bits; SQLite then gives its -wal and -shm files the
// mode of the database file. A failure here is left for SQLite's own open to
// report.
void precreate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd >= 0) ::close(fd);
}

// Sets 0600 on the database file, and on its -wal and -shm files where they
// exist (they may be left from an earlier run with other bits).
Status fix_modes(const std::string& path) {
  if (::chmod(path.c_str(), kFileMode) != 0) return Error::io_errno("cannot set mode of " + path, errno);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    if (::chmod(side.c_str(), kFileMode) != 0 && errno != ENOENT) {
      return Error::io_errno("cannot set mode of " + side, errno);
    }
  }
  return {};
}

Result<util::DateTime> parse_moment(const std::string& text, std::string_view column) {
  auto t = util::parse_stored_text(text);
  if (!t) return Error::db(fmt::format("invalid date-time in {}: \"{}\"", column, text));
  return *t;
}

}  // namespace

// ---- Opening ----

Status State::init(Connection& conn) {
  // Refuse a newer schema before any setting is applied: switching the
  // journal to WAL rewrites the file header, and such a file must stay as
  // it is.
  VELKO_ASSIGN_OR_RETURN(int64_t found, migrations::user_version(conn));
  if (found > kSchemaVersion) return Error::schema_too_new(found, kSchemaVersion);
  VELKO_TRY(conn.execute("PRAGMA journal_mode = 'WAL'"));
  VELKO_TRY(conn.execute("PRAGMA synchronous = 'NORMAL'"));
  VELKO_TRY(conn.execute("PRAGMA foreign_keys = 'ON'"));
  VELKO_TRY(conn.execute("PRAGMA busy_timeout = 5000"));
  // 16 MiB of page cache: the right edges of the alert and outbox indexes
  // stay in memory, so an insert reads no pages back from the file.
  VELKO_TRY(conn.execute("PRAGMA cache_size = -16384"));
  return migrations::run(conn);
}

Result<std::shared_ptr<State>> State::wrap(Connection conn) {
  return std::shared_ptr<State>(new State(std::move(conn)));
}

Result<std::shared_ptr<State>> State::open(const std::string& path) {
  if (path.find('\0') == std::string::npos) precreate(path);
  VELKO_ASSIGN_OR_RETURN(auto conn, Connection::open_file(path));
  VELKO_TRY(fix_modes(path));
  VELKO_TRY(init(conn));
  // WAL mode has now created the side files; make sure of their bits.
  VELKO_TRY(fix_modes(path));
  VELKO_ASSIGN_OR_RETURN(auto store, wrap(std::move(conn)));
  store->checkpointer_ = WalCheckpointer::start(path, store->conn_);
  return store;
}

Result<std::shared_ptr<State>> State::open_in_memory() {
  VELKO_ASSIGN_OR_RETURN(auto conn, Connection::open_memory());
  VELKO_TRY(init(conn));
  return wrap(std::move(conn));
}

Result<State::Lease> State::conn() { return Lease(std::unique_lock<std::mutex>(mu_), &conn_); }

Result<int64_t> State::schema_version() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return migrations::user_version(*c);
}

// ---- Settings ----

Result<std::optional<std::string>> State::config_get(std::string_view key) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT value FROM agent_config WHERE key = ?1"));
  VELKO_TRY(st.bind_all(key));
  VELKO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  VELKO_ASSIGN_OR_RETURN(auto v, st.text(0));
  return std::optional<std::string>(std::move(v));
}

Status State::config_set(std::string_view key, std::string_view value) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return c->execute(
      "INSERT INTO agent_config (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
}

Status State::config_delete(std::string_view key) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return c->execute("DELETE FROM agent_config WHERE key = ?1", key);
}

// ---- Control states ----

Result<bool> State::observe_control(std::string_view control, std::string_view value, bool compliant,
                                    const util::DateTime& at) {
  const std::string at_text = util::to_stored_text(at);
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  std::optional<std::string> previous;
  {
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT value FROM control_state WHERE control = ?1"));
    VELKO_TRY(st.bind_all(control));
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (row) {
      VELKO_ASSIGN_OR_RETURN(previous, st.opt_text(0));
    }
  }
  if (previous && *previous == value) {
    VELKO_TRY(c->execute("UPDATE control_state SET compliant = ?2, checked = ?3 WHERE control = ?1", control,
                         compliant, at_text));
    return false;
  }
  // The new state and its history row are written together or not at all.
  VELKO_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*c));
  VELKO_TRY(c->execute(
      "INSERT INTO control_state (control, value, compliant, since, checked) VALUES (?1, ?2, ?3, ?4, ?4) "
      "ON CONFLICT(control) DO UPDATE SET value = excluded.value, compliant = excluded.compliant, "
      "since = excluded.since, checked = excluded.checked",
      control, value, compliant, at_text));
  VELKO_TRY(c->execute("INSERT INTO control_history (control, value, compliant, ts) VALUES (?1, ?2, ?3, ?4)",
                       control, value, compliant, at_text));
  VELKO_TRY(tx.commit());
  return true;
}

Result<std::vector<ControlState>> State::controls() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st,
                         c->prepare("SELECT control, value, compliant, since, checked FROM control_state ORDER BY control"));
  std::vector<ControlState> out;
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    auto read = [&]() -> Result<ControlState> {
      ControlState cs;
      VELKO_ASSIGN_OR_RETURN(cs.control, st.text(0));
      VELKO_ASSIGN_OR_RETURN(cs.value, st.text(1));
      VELKO_ASSIGN_OR_RETURN(int64_t compliant, st.i64(2));
      cs.compliant = compliant != 0;
      VELKO_ASSIGN_OR_RETURN(auto since, st.text(3));
      VELKO_ASSIGN_OR_RETURN(cs.since, parse_moment(since, "control_state.since"));
      VELKO_ASSIGN_OR_RETURN(auto checked, st.text(4));
      VELKO_ASSIGN_OR_RETURN(cs.checked, parse_moment(checked, "control_state.checked"));
      return cs;
    };
    auto cs = read();
    if (!cs.ok()) {
      auto name = st.opt_text(0);
      spdlog::warn("unreadable control state skipped: control={} error={}",
                   name.ok() && *name ? **name : std::string("?"), cs.error().text());
      continue;
    }
    out.push_back(std::move(*cs));
  }
  return out;
}

Result<uint64_t> State::prune_controls(std::string_view prefix, const std::vector<std::string>& keep) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  std::vector<std::string> names;
  {
    // The prefix is bound, never spliced into the SQL text.
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT control FROM control_state WHERE control LIKE ?1 || '%'"));
    VELKO_TRY(st.bind_all(prefix));
    for (;;) {
      VELKO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      VELKO_ASSIGN_OR_RETURN(auto name, st.text(0));
      names.push_back(std::move(name));
    }
  }
  uint64_t removed = 0;
  for (const auto& name : names) {
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (kept) continue;
    VELKO_TRY(c->execute("DELETE FROM control_state WHERE control = ?1", name));
    removed += static_cast<uint64_t>(c->changes());
  }
  return removed;
}

}  // namespace velko::core::state
