// A thin RAII layer over the SQLite C API: one connection, its prepared
// statements and deferred transactions.
//
// Every statement is prepared from constant SQL text and takes its values
// through bind parameters; nothing here builds SQL from data. Failures come
// back as `Error::Db` carrying SQLite's message. None of these types is
// thread-safe: the owner of a connection (the state store) serialises every
// use behind its own lock, and a statement must not outlive its connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velko::core::state {

// Raw bytes bound as a BLOB.
struct Blob {
  std::span<const uint8_t> bytes;
};

// Marker for binding SQL NULL.
struct Null {};

class Statement {
 public:
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Status bind_text(int idx, std::string_view v);
  Status bind_i64(int idx, int64_t v);
  Status bind_blob(int idx, std::span<const uint8_t> v);
  Status bind_null(int idx);
  Status bind_opt_text(int idx, const std::optional<std::string>& v);

  // Binds the arguments to ?1, ?2, ... in order. Accepts text (string,
  // string_view, const char*), integers and bools (as 0/1), optional text,
  // `Blob` and `Null`.
  template <typename... A>
  Status bind_all(const A&... args) {
    int idx = 0;
    (void)idx;
    Status st;
    ((st.ok() ? (st = bind_one(++idx, args), 0) : 0), ...);
    return st;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until the statement is done, ignoring any rows.
  Status run();
  // Makes the statement runnable again with the same bindings.
  Status reset();

  // Column readers for the current row; columns are numbered from 0. Each
  // fails with a database error when the stored value has another type, so
  // a damaged row is reported, never misread.
  bool is_null(int col) const;
  Result<int64_t> i64(int col) const;
  Result<std::optional<int64_t>> opt_i64(int col) const;
  Result<std::string> text(int col) const;
  // The text without a copy; valid until the next step, reset or column read
  // of this statement.
  Result<std::string_view> text_view(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;

 private:
  friend class Connection;
  friend class CachedStatement;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}

  template <typename T>
  Status bind_one(int idx, const T& v) {
    if constexpr (std::is_same_v<T, Null>) {
      return bind_null(idx);
    } else if constexpr (std::is_same_v<T, Blob>) {
      return bind_blob(idx, v.bytes);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return bind_opt_text(idx, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_i64(idx, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "bind unsigned 64-bit values explicitly");
      return bind_i64(idx, static_cast<int64_t>(v));
    } else {
      return bind_text(idx, std::string_view(v));
    }
  }
  Error column_type_error(int col, const char* wanted) const;
  Error last_error() const;

  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

// A statement lent from the connection's cache for one use. When the lease
// ends the statement is reset and its bindings cleared, so that it holds no
// lock and keeps no bound value, and it is ready for the next lease. Like the
// statement itself, a lease must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& o) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement* cached, bool* in_use) : stmt_(cached), in_use_(in_use) {}
  explicit CachedStatement(Statement own) : own_(std::move(own)) { stmt_ = &*own_; }

  Statement* stmt_ = nullptr;
  bool* in_use_ = nullptr;        // the cache's flag, when lent from the cache
  std::optional<Statement> own_;  // a one-off statement, when not
};

class Connection {
 public:
  // Opens (creating when missing) the database file at `path`, read-write,
  // without SQLite's own connection mutex and without URI interpretation of
  // the name. A path with an interior NUL byte fails.
  static Result<Connection> open_file(const std::string& path);
  // A private in-memory database.
  static Result<Connection> open_memory();

  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares exactly one statement; trailing text other than white space or
  // a semicolon is refused.
  Result<Statement> prepare(std::string_view sql);
  // The prepared statement for `sql` from this connection's cache, prepared
  // on first use (with the checks of `prepare`). The cache holds at most
  // `kMaxCachedStatements` texts; past that, and while the cached statement
  // of the same text is still lent out, a one-off statement is prepared.
  Result<CachedStatement> cached(std::string_view sql);
  // Prepares (through the cache), binds the arguments and runs one statement
  // to its end.
  template <typename... A>
  Status execute(std::string_view sql, const A&... args) {
    VELKO_ASSIGN_OR_RETURN(auto st, cached(sql));
    VELKO_TRY(st->bind_all(args...));
    return st->run();
  }
  // Runs a statement that yields one row with one integer column.
  template <typename... A>
  Result<int64_t> query_i64(std::string_view sql, const A&... args) {
    VELKO_ASSIGN_OR_RETURN(auto st, cached(sql));
    VELKO_TRY(st->bind_all(args...));
    VELKO_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) return Error::db("Query returned no rows");
    return st->i64(0);
  }

  // The SQL texts of the store are constants, a few dozen in all; the bound
  // keeps the cache small should a caller ever pass many distinct texts.
  static constexpr size_t kMaxCachedStatements = 64;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The raw handle, for the rare call this layer does not wrap.
  sqlite3* raw() const { return db_; }

 private:
  struct CacheEntry {
    std::string sql;
    Statement stmt;
    bool in_use = false;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with(const std::string& name, int flags);

  sqlite3* db_;
  // Entries are boxed so that a lease's pointers survive the vector growing
  // and the connection being moved.
  std::vector<std::unique_ptr<CacheEntry>> cache_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

}  // namespace velko::core::state
