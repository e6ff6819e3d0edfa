/*
 * Wraps SQLite handles so that each is released by exactly one owner and each failure comes back
 * as a value holding SQLite's message. A connection prepares statements, keeps the ones it is
 * asked for repeatedly, and lends them out through leases that reset them on return. `execute`,
 * and through it the transactions, runs on such leases, so BEGIN, COMMIT and ROLLBACK are prepared
 * once per connection. Values go in by binding and come out through readers that check the stored
 * type first.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

#include <cstring>

#include <fmt/format.h>

namespace velko::core::state {

namespace {

// `db` is null when SQLite could not even allocate a handle; then only the general text for the
// code is available.
Error db_error(sqlite3* db, int rc) {
  if (db != nullptr) return Error::db(sqlite3_errmsg(db));
  return Error::db(sqlite3_errstr(rc));
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Accepts what may follow a single statement. An SQL comment counts as further text and is
// refused.
bool only_blank(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is released first; finalising null does nothing, so a moved-from
    // target works too.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite keeps one message per connection, that of the latest call, so this must be read before
// anything else uses the connection.
Error Statement::last_error() const { return Error::db(sqlite3_errmsg(db_)); }

Status Statement::bind_text(int idx, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
  // An empty view may have no pointer, which SQLite would bind as NULL.
  const char* data = v.data() != nullptr ? v.data() : "";
  if (sqlite3_bind_text64(stmt_, idx, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return last_error();
  }
  return {};
}

Status Statement::bind_i64(int idx, int64_t v) {
  if (sqlite3_bind_int64(stmt_, idx, v) != SQLITE_OK) return last_error();
  return {};
}

Status Statement::bind_blob(int idx, std::span<const uint8_t> v) {
  // A zero-length blob must still be a BLOB, not NULL: pass a valid pointer.
  static const uint8_t kEmpty = 0;
  const void* data = v.empty() ? static_cast<const void*>(&kEmpty) : v.data();
  if (sqlite3_bind_blob64(stmt_, idx, data, v.size(), SQLITE_TRANSIENT) != SQLITE_OK) return last_error();
  return {};
}

Status Statement::bind_null(int idx) {
  if (sqlite3_bind_null(stmt_, idx) != SQLITE_OK) return last_error();
  return {};
}

Status Statement::bind_opt_text(int idx, const std::optional<std::string>& v) {
  return v ? bind_text(idx, *v) : bind_null(idx);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything but a row or the end is an error, including a busy database; nothing is retried
  // here.
  return last_error();
}

Status Statement::run() {
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return {};
  }
}

Status Statement::reset() {
  // `sqlite3_reset` returns the error of the last step again, so after a failed step this reports
  // that failure although the statement has been reset.
  if (sqlite3_reset(stmt_) != SQLITE_OK) return last_error();
  return {};
}

Error Statement::column_type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // For example, text found in the fourth column of the vulnerabilities query gives "Invalid
  // column type Text at index: 3, name: kev (expected Integer)".
  return Error::db(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                               type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "", wanted));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<int64_t> Statement::i64(int col) const {
  // Checked first because SQLite would otherwise convert silently, reading the text "abc" as 0.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return column_type_error(col, "Integer");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<int64_t>> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  VELKO_ASSIGN_OR_RETURN(int64_t v, i64(col));
  return std::optional<int64_t>(v);
}

Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return column_type_error(col, "Text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length is asked for after the text pointer, the order SQLite advises, and it keeps any NUL
  // bytes inside the value.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p != nullptr ? p : "", static_cast<size_t>(n));
}

Result<std::string_view> Statement::text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return column_type_error(col, "Text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  VELKO_ASSIGN_OR_RETURN(auto v, text(col));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<uint8_t>> Statement::blob(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return column_type_error(col, "Blob");
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob, so this is a valid empty value and not
  // an error.
  if (p == nullptr || n <= 0) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(p, p + n);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {
  // A one-off lives inside the lease object itself, so the copied `stmt_` still points into `o`.
  // The statement is moved over and the pointer set to its new place; for a cached statement the
  // pointer leads into the cache and stays right.
  if (o.own_) {
    own_.emplace(std::move(*o.own_));
    o.own_.reset();
    stmt_ = &*own_;
  }
}

CachedStatement::~CachedStatement() {
  if (in_use_ == nullptr) return;  // moved from, or a one-off finalised by own_
  // The result of reset repeats the last step's error, already reported.
  sqlite3_reset(stmt_->stmt_);
  // Reset alone keeps the bindings, so without this a parameter left unbound by the next lease
  // would take the old value.
  sqlite3_clear_bindings(stmt_->stmt_);
  *in_use_ = false;
}

// ---- Connection ----

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old statements must be finalised while their connection is still open, so the cache is
    // emptied before the close.
    cache_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.clear();  // finalise the statements before the connection closes
  sqlite3_close_v2(db_);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
  bool busy = false;
  for (auto& e : cache_) {
    if (e->sql != sql) continue;
    if (e->in_use) {
      busy = true;  // lent out further up the stack: use a one-off
      break;
    }
    e->in_use = true;
    return CachedStatement(&e->stmt, &e->in_use);
  }
  // Reached when the text is not cached or its entry is lent out.
  VELKO_ASSIGN_OR_RETURN(auto st, prepare(sql));
  // A busy text is not added a second time, so the cache keeps one entry per text. Once 64 are
  // held, new texts are prepared for each use and finalised with their lease.
  if (busy || cache_.size() >= kMaxCachedStatements) return CachedStatement(std::move(st));
  // The entry starts as in use, since its lease is handed out at once.
  cache_.push_back(std::make_unique<CacheEntry>(CacheEntry{std::string(sql), std::move(st), true}));
  return CachedStatement(&cache_.back()->stmt, &cache_.back()->in_use);
}

Result<Connection> Connection::open_with(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message belongs to it, so it is
    // copied before the handle is closed.
    Error e = db_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<Connection> Connection::open_file(const std::string& path) {
  // `c_str()` would end at the NUL, and SQLite would open a different, shorter path.
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) {
    return Error::db("nul byte found in provided data: the path contains NUL");
  }
  // This SQLite is built to read "file:" names as URIs even without the URI
  // open flag; a relative name beginning so is made explicit instead.
  std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  return open_with(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_memory() {
  return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed because a string_view need not end in NUL. `tail` is set just past the
  // first statement, including its semicolon.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  // SQLite reports success with no statement for text that is blank or only a comment.
  if (stmt == nullptr) return Error::db("empty SQL statement");
  // Ownership is taken before the tail is checked, so a refusal below still finalises the
  // statement.
  Statement st(stmt, db_);
  // "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused, while "SELECT 1;" leaves nothing and
  // passes.
  std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  if (!only_blank(rest.c_str())) return Error::db("Multiple statements provided");
  return st;
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // SQLite does not nest transactions, so this fails when one is already open on the connection.
  // The result keeps a pointer to `conn`, which must stay in place until the transaction ends.
  VELKO_TRY(conn.execute("BEGIN DEFERRED"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) {
    // Rolling back cannot be reported from here; a failed rollback leaves
    // SQLite to roll back when the connection closes.
    (void)conn_->execute("ROLLBACK");
  }
}

Status Transaction::commit() {
  // Clearing `conn_` first keeps the destructor from rolling back again. It also means commit may
  // be called once only.
  Connection* c = std::exchange(conn_, nullptr);
  Status st = c->execute("COMMIT");
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, and the next
  // BEGIN would then fail. The caller still gets the error of the COMMIT.
  if (!st.ok()) (void)c->execute("ROLLBACK");
  return st;
}

}  // namespace velko::core::state
