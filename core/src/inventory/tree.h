// Reading inside one folder tree without leaving it.
//
// The inventories run as root over folders that other people control (their
// homes, the shared application and launchd folders). A `Tree` opens paths
// relative to its root one component at a time: a symbolic link is followed
// only while its target stays inside the root, ".." never climbs above the
// root, and only regular files are read, up to a size bound. The root itself
// is opened as given (links in the root's own path are followed), since the
// caller chose it.
//
// A `Tree` owns one descriptor of its root; it is movable, not copyable, and
// may be used from one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace velko::core::inventory {

// Links followed while opening one path, as the system's own resolver bounds
// them; a longer chain is treated as unreadable.
inline constexpr int kMaxLinkHops = 40;
// Names taken from one directory listing; the rest are ignored so that a
// folder flooded with entries cannot exhaust memory.
inline constexpr size_t kMaxDirEntries = 65536;

class Tree {
 public:
  // Opens `root` as a directory; nothing when it cannot be opened.
  static std::optional<Tree> open(const std::string& root);

  Tree(Tree&& other) noexcept = default;
  Tree& operator=(Tree&& other) noexcept = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() = default;

  const std::string& root() const { return root_; }
  // root joined with `rel` as text (for records; never opened by this text).
  std::string path_of(std::string_view rel) const;

  // Names of the entries of folder `rel` ("" is the root) in the file
  // system's order, without "." and "..", at most kMaxDirEntries; nothing
  // when the folder cannot be opened or read.
  std::optional<std::vector<std::string>> list(std::string_view rel) const;
  // True when `rel` is a directory inside the tree (links inside followed).
  bool is_dir(std::string_view rel) const;
  // The whole content of the regular file `rel`; nothing when it cannot be
  // opened inside the tree, is not a regular file (a FIFO or device is never
  // opened for reading) or is larger than `max_bytes`.
  std::optional<std::string> read(std::string_view rel, size_t max_bytes) const;

 private:
  Tree(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}
  // A descriptor of `rel` opened inside the tree, or -1.
  int open_inside(std::string_view rel, bool directory) const;

  util::UniqueFd fd_;
  std::string root_;
};

// Joins two relative path texts with one "/" (either may be empty).
std::string join_rel(std::string_view a, std::string_view b);

}  // namespace velko::core::inventory
