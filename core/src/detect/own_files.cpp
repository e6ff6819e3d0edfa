/*
 * Builds a fixed list of paths at construction and answers whether a file is one of them, either
 * by text or by device and inode. Identity checks share one cached lookup behind the mutex,
 * renewed on demand by whichever check finds it too old.
 */
#include "detect/own_files.h"

#include <algorithm>

namespace velko::core::detect {
namespace {

// What SQLite keeps beside a database, and the agent log's generations.
constexpr std::string_view kDbCompanions[] = {"", "-wal", "-shm", "-journal"};
constexpr std::string_view kLogNames[] = {"agent.log", "agent.log.1", "agent.log.2"};

std::string joined(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

// Trailing slashes are cut because is_own_path expects the separator right after the folder's
// text: "/q/store//" becomes "/q/store", while "/" stays as it is.
OwnFiles::OwnFiles(std::string state_dir, std::string state_db, std::string quarantine_dir) {
  while (quarantine_dir.size() > 1 && quarantine_dir.back() == '/') quarantine_dir.pop_back();
  if (!quarantine_dir.empty()) dirs_.push_back(std::move(quarantine_dir));
  if (state_db.empty() && !state_dir.empty()) state_db = joined(state_dir, "state.db");
  if (!state_db.empty()) {
    for (auto suffix : kDbCompanions) files_.push_back(state_db + std::string(suffix));
  }
  if (!state_dir.empty()) {
    for (auto name : kLogNames) files_.push_back(joined(state_dir, name));
  }
}

// The flag forces the first lookup, whatever the clock reads. Both lists are rebuilt from scratch,
// so the inode of a replaced log stops matching; a path that stat cannot reach is left out until a
// later refresh.
void OwnFiles::refresh_locked() const {
  const auto now = std::chrono::steady_clock::now();
  if (looked_up_ && now - refreshed_ < kRefreshInterval) return;
  looked_up_ = true;
  refreshed_ = now;
  auto look_up = [](const std::vector<std::string>& paths, std::vector<Id>& out) {
    out.clear();
    for (const auto& p : paths) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) out.push_back(Id{st.st_dev, st.st_ino});
    }
  };
  look_up(dirs_, dir_ids_);
  look_up(files_, file_ids_);
}

bool OwnFiles::is_own_dir(const struct stat& st) const {
  std::lock_guard lock(mu_);
  refresh_locked();
  return std::any_of(dir_ids_.begin(), dir_ids_.end(),
                     [&](const Id& id) { return id.dev == st.st_dev && id.ino == st.st_ino; });
}

bool OwnFiles::is_own_file(const struct stat& st) const {
  std::lock_guard lock(mu_);
  refresh_locked();
  return std::any_of(file_ids_.begin(), file_ids_.end(),
                     [&](const Id& id) { return id.dev == st.st_dev && id.ino == st.st_ino; });
}

// Takes no lock, since the path lists do not change after construction. With the store at
// "/q/store", "/q/store/a" matches but "/q/store2" does not.
bool OwnFiles::is_own_path(std::string_view path) const {
  for (const auto& f : files_)
    if (path == f) return true;
  for (const auto& d : dirs_) {
    // A store at the root would name every path; its identity still holds.
    if (d == "/" || !path.starts_with(d)) continue;
    if (path.size() == d.size() || path[d.size()] == '/') return true;
  }
  return false;
}

}  // namespace velko::core::detect
