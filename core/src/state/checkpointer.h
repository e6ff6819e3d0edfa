// Moves the WAL's checkpoints off the commit path.
//
// With synchronous NORMAL a commit only appends to the WAL; the syncs happen
// when the WAL is copied back into the database file (a checkpoint). By
// default SQLite runs that copy, and its two syncs, inside the commit that
// finds the WAL past 1000 pages, so every few hundred alerts one insert waits
// for the disk. The checkpointer takes that work to a thread of its own with
// a second connection to the same file; the store's commits only signal it.
//
// The WAL stays bounded: a passive checkpoint cannot finish while commits
// keep arriving, so once the WAL reaches `kInlinePages` the committing
// connection waits for the thread's run to end and checkpoints itself, as
// SQLite would, after which the next commit starts the WAL afresh.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "state/sqlite.h"

struct sqlite3;

namespace velko::core::state {

class WalCheckpointer {
 public:
  // SQLite's own checkpoint size: the thread is woken from here on.
  static constexpr int kBackgroundPages = 1000;
  // The committing connection checkpoints itself from here on (about 16 MB
  // of 4 KB pages), which bounds the WAL file under a steady stream of
  // commits.
  static constexpr int kInlinePages = 4000;

  // Opens the second connection to `path` and hooks the commits of `main`
  // (whose autocheckpoint this replaces). Null when the connection cannot be
  // opened; `main` then keeps SQLite's own checkpoints.
  static std::unique_ptr<WalCheckpointer> start(const std::string& path, Connection& main);

  // Unhooks `main` and stops the thread; `main` is back to SQLite's own
  // checkpoints.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

 private:
  WalCheckpointer(Connection own, sqlite3* main) : own_(std::move(own)), main_(main) {}
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  Connection own_;        // used by the thread only
  int last_failure_ = 0;  // used by the thread only
  sqlite3* main_;
  // A leaf lock: taken inside the store's lock by the commit hook, and by
  // the thread, which takes no other lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
  bool running_ = false;    // guarded by mu_: the thread is checkpointing
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace velko::core::state
