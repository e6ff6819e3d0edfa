// The guarded file operations of the quarantine store: moving a detected file
// into the store, moving a stored file back, and hashing a stored file,
// without letting another user redirect any of them.
//
// Every directory on a path is opened from "/" one component at a time with
// O_NOFOLLOW; a component that is a symbolic link is followed only when root
// owns the link (system links such as "/var" -> "/private/var"), any other
// link fails the walk. Files are opened relative to the pinned directory
// descriptor, never by path, and checked against what was looked up.
//
// All functions are stateless and may run on any number of threads at once.
// Every descriptor they open is closed before they return, on every path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "util/unique_fd.h"

namespace velko::core::respond {

// The I/O error of the guarded operations: an operating-system error (errno),
// shown as "<description> (os error <n>)", or an error made here with a kind
// and a message, shown as the message alone.
class IoError {
 public:
  enum class Kind { Os, InvalidInput, PermissionDenied };

  static IoError os(int err);
  static IoError invalid(std::string message) { return IoError(Kind::InvalidInput, 0, std::move(message)); }
  static IoError permission_denied(std::string message) {
    return IoError(Kind::PermissionDenied, 0, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The errno of an Os error, 0 otherwise.
  int os_error() const { return errno_; }
  std::string text() const;

 private:
  IoError(Kind kind, int err, std::string message) : kind_(kind), errno_(err), message_(std::move(message)) {}

  Kind kind_;
  int errno_;
  std::string message_;
};

// A value of type T or an IoError.
template <typename T>
using IoResult = Result<T, IoError>;

// An owned file descriptor, closed when the value dies.
using Fd = util::UniqueFd;

// An IoError of kind invalid input carrying `message`.
IoError invalid(std::string message);

// The guarded walk: opens the absolute directory `dir` from "/" one
// component at a time. Fails with "path must be absolute", "path must not
// contain . or ..", "<name> is a symbolic link not owned by root"
// (permission denied), or the system's error.
IoResult<Fd> open_dir(const std::string& dir);

// The guarded walk that creates each missing component with `mode` (the
// process umask narrows it) before opening it. Same errors as open_dir.
IoResult<Fd> open_dir_creating(const std::string& dir, mode_t mode);

// openat(2) relative to `dir_fd`, with O_CLOEXEC always added.
IoResult<Fd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0);

// fstatat(2) of `name` in `dir_fd` without following a final link.
IoResult<struct stat> lstat_at(int dir_fd, const std::string& name);

// What a file was when it was taken into the store: its owner, group,
// permission bits and its extended attributes of the "user." namespace
// (name and value bytes, in the order the system listed them).
struct FileAttributes {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the permission bits (07777)
  std::vector<std::pair<std::string, std::string>> xattrs;
  // False when some attribute could not be read or passed the bounds below
  // and is missing from `xattrs`.
  bool xattrs_complete = true;

  bool operator==(const FileAttributes&) const = default;
};
// Bounds of the attributes kept for one file: they go into the store's row.
inline constexpr size_t kMaxKeptXattrs = 64;
inline constexpr size_t kMaxKeptXattrBytes = 64 * 1024;  // names and values together

// Moves the regular file `source` to `destination` (whose missing parent
// directories are created with mode 0700 through the guarded walk). A move
// between file systems copies the content into a new file of mode 0600,
// flushes it and removes the source. Returns the link count the file had
// when it was opened; with `taken`, also fills it with the attributes of the
// opened file (read through its descriptor before it moves). Fails with "path has no file name", the walk's
// errors, "not a regular file", "file changed while it was being
// quarantined", "store entry is not the file that was moved", or the
// system's error.
IoResult<uint64_t> move_file(const std::string& source, const std::string& destination,
                             FileAttributes* taken = nullptr);

// Moves the stored regular file `source` back to `destination`, whose parent
// must exist. Both parents are opened through the guarded walk, and an
// existing file at `destination` is never replaced (EEXIST). A move between
// file systems copies into a new file that gets the source's owner, group,
// permission bits and "user." extended attributes, then removes the source;
// when any of them cannot be set, the copy is removed and the source stays.
IoResult<void> move_back(const std::string& source, const std::string& destination);

// Gives the stored regular file `path` (opened through the guarded walk
// without following a final link) the attributes it had when it was taken:
// the quarantine marker `marker` goes, the recorded extended attributes are
// set (names outside "user." are passed over), then owner and group, then the
// permission bits. Fails with the walk's errors, "not a regular file" or the
// system's error; attributes set before a failure stay set.
IoResult<void> reapply_attributes(const std::string& path, const FileAttributes& attributes,
                                  const std::string& marker);

using Sha256 = std::array<uint8_t, 32>;

// SHA-256 of the regular file at `path`, opened through the guarded walk
// without following a final link; no size limit.
IoResult<Sha256> sha256_file_guarded(const std::string& path);

}  // namespace velko::core::respond
