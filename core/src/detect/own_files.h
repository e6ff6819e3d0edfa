// The daemon's own state files, which no content scan may open: the state
// database with its write-ahead log and shared memory, the agent log, and
// the quarantine store. Opening them is harmless, closing is not: closing
// any descriptor of a file drops every POSIX lock the process holds on it,
// SQLite's own included, so a scan that read "state.db" would leave the
// store's connection unprotected against other processes (a reader's
// checkpoint may then truncate the write-ahead log under it).
//
// Files are known by device and inode, so that no other name (a hard link,
// a folder reached through a link) lets a scan reach them; their own names
// are refused by text as well, before anything is looked up. Other files of
// the state folder (downloads, settings) are scanned as any file.
// The identities are looked up again at most once per kRefreshInterval,
// since the agent log is replaced when it rotates.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core::detect {

class OwnFiles {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{1};

  // The state folder (holding the agent log), the state database
  // (possibly elsewhere; empty: "state.db" in the folder) and the
  // quarantine store. Empty texts name nothing.
  OwnFiles(std::string state_dir, std::string state_db, std::string quarantine_dir);

  // A folder a walk must not enter: the quarantine store (by identity).
  bool is_own_dir(const struct stat& st) const;
  // A file that a scan must not open: the database, its write-ahead log,
  // shared memory or journal, or an agent log (by identity).
  bool is_own_file(const struct stat& st) const;
  // One of those files, or a path in the quarantine store, by its text.
  bool is_own_path(std::string_view path) const;

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  void refresh_locked() const;  // requires mu_

  std::vector<std::string> dirs_;   // looked up by identity
  std::vector<std::string> files_;  // likewise
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point refreshed_{};  // guarded by mu_
  mutable bool looked_up_ = false;                             // guarded by mu_
  mutable std::vector<Id> dir_ids_;                             // guarded by mu_
  mutable std::vector<Id> file_ids_;                            // guarded by mu_
};

}  // namespace velko::core::detect
