#include "state/checkpointer.h"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

namespace velko::core::state {

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(const std::string& path, Connection& main) {
  auto own = Connection::open_file(path);
  if (!own.ok()) {
    spdlog::warn("checkpoints stay on the commit path: {}", own.error().text());
    return nullptr;
  }
  // A first read makes the new connection see the file's WAL mode; until
  // then a checkpoint through it would do nothing.
  auto version = own->query_i64("PRAGMA user_version");
  if (!version.ok()) {
    spdlog::warn("checkpoints stay on the commit path: {}", version.error().text());
    return nullptr;
  }
  std::unique_ptr<WalCheckpointer> c(new WalCheckpointer(std::move(*own), main.raw()));
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  // Replaces SQLite's default hook, which checkpoints inside the commit.
  sqlite3_wal_hook(c->main_, &WalCheckpointer::on_commit, c.get());
  return c;
}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_autocheckpoint(main_, kBackgroundPages);  // SQLite's default hook again
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= kInlinePages) {
    std::unique_lock<std::mutex> lock(c->mu_);
    c->cv_.wait(lock, [c] { return !c->running_; });
    // The thread cannot start a run while the lock is held. A busy result
    // (another process checkpointing) is retried at the next commit.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages >= kBackgroundPages) {
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      c->requested_ = true;
    }
    c->cv_.notify_all();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    running_ = true;
    lock.unlock();
    int rc = sqlite3_wal_checkpoint_v2(own_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Busy means another checkpoint is under way; the next commit asks again.
    // A failure is logged once, not at every commit, until one succeeds.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != last_failure_) {
      spdlog::warn("WAL checkpoint failed: {}", sqlite3_errmsg(own_.raw()));
    }
    last_failure_ = rc == SQLITE_BUSY ? last_failure_ : rc;
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace velko::core::state
