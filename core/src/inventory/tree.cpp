/*
 * Gives read-only access to files below a root folder that is held open as a descriptor. Listing,
 * directory tests and reading all go through `open_inside`, which walks a relative path one
 * component at a time and resolves links itself, so that neither ".." nor a link leads above the
 * root. It hands back a descriptor that the calling method must close. Failures come back as an
 * empty optional, false or -1.
 */
#include "inventory/tree.h"

#include <cerrno>
#include <deque>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velko::core::inventory {

namespace {

// Splits a path text into its components, dropping empty ones and ".".
void push_components(std::deque<std::string>& out, std::string_view path, bool front) {
  // Parts are gathered first so that inserting them at the front keeps their order. "a//./b"
  // yields "a" and "b"; ".." is kept, for `open_inside` to judge.
  std::vector<std::string> parts;
  size_t pos = 0;
  // `pos` may equal the size, where `substr` still gives an empty part; the next step goes past
  // the end and stops the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = end + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// A root of "/" stays as it is. Other roots lose their trailing slashes, which `path_of` and the
// prefix test for absolute links rely on.
std::string trim_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string join_rel(std::string_view a, std::string_view b) {
  // An empty side adds no slash, so joining "" and "x.plist" gives "x.plist", still relative to
  // the root.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::optional<Tree> Tree::open(const std::string& root) {
  if (root.empty()) return std::nullopt;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Tree(fd, trim_trailing_slashes(root));
}

std::string Tree::path_of(std::string_view rel) const {
  if (rel.empty()) return root_;
  if (root_ == "/") return "/" + std::string(rel);
  return root_ + "/" + std::string(rel);
}

int Tree::open_inside(std::string_view rel, bool directory) const {
  std::deque<std::string> todo;
  push_components(todo, rel, false);
  // stack[0] is the root; each deeper entry is a directory opened below it.
  std::vector<int> stack;
  // The walk uses a duplicate of the root descriptor, so everything on the stack can be closed
  // alike while the tree keeps its own.
  int root_copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (root_copy < 0) return -1;
  stack.push_back(root_copy);
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // The stack's depth is the depth below the root. In "a/../.." the first ".." closes "a" and
      // the second finds only the root, so the path is refused.
      if (stack.size() == 1) {  // would climb above the root
        close_all(stack);
        return -1;
      }
      ::close(stack.back());
      stack.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(stack.back(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      close_all(stack);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      // Hops are counted over the whole path, not per component, so links that point at each other
      // run into the limit.
      if (++hops > kMaxLinkHops) {
        close_all(stack);
        return -1;
      }
      char target[4096];
      ssize_t n = ::readlinkat(stack.back(), name.c_str(), target, sizeof target);
      // `readlinkat` neither terminates the text nor reports truncation, so a full buffer may hold
      // a cut target and is refused.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        close_all(stack);
        return -1;
      }
      std::string_view link(target, static_cast<size_t>(n));
      if (link.front() == '/') {
        // An absolute link is followed only when it names a place inside the
        // root; resolution then starts again from the root.
        if (root_ == "/" || link == root_ || link.substr(0, root_.size() + 1) == root_ + "/") {
          // With root "/r", a link to "/r/x/y" leaves "/x/y" to walk. Any ".." in it still meets
          // the depth check above.
          std::string_view inside = root_ == "/" ? link : link.substr(std::min(link.size(), root_.size()));
          while (stack.size() > 1) {
            ::close(stack.back());
            stack.pop_back();
          }
          push_components(todo, inside, true);
          continue;
        }
        close_all(stack);
        return -1;
      }
      // A relative target starts from the directory holding the link, which is still on top of the
      // stack. For "a/l/c" with "l" pointing to "../b", the walk goes on with "..", "b", "c" and
      // ends at "b/c" under the root.
      push_components(todo, link, true);
      continue;
    }
    const bool last = todo.empty();
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    if (!last || directory) {
      flags |= O_DIRECTORY;
    } else {
      flags |= O_NONBLOCK;  // a FIFO must not block the scan; regular files ignore it
    }
    // O_NOFOLLOW: an entry swapped for a link since the check is refused.
    int fd = ::openat(stack.back(), name.c_str(), flags);
    if (fd < 0) {
      close_all(stack);
      return -1;
    }
    stack.push_back(fd);
  }
  // The result must leave the stack before the rest is closed. For an empty path it is the
  // duplicate of the root.
  int result = stack.back();
  stack.pop_back();
  close_all(stack);
  if (directory) {
    struct stat st {};
    if (::fstat(result, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(result);
      return -1;
    }
  }
  return result;
}

std::optional<std::vector<std::string>> Tree::list(std::string_view rel) const {
  int fd = open_inside(rel, true);
  if (fd < 0) return std::nullopt;
  // On success the stream owns the descriptor and `closedir` closes it; on failure it is still
  // ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    // A folder over the limit gives a shortened list, not a failure.
    if (names.size() >= kMaxDirEntries) break;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

bool Tree::is_dir(std::string_view rel) const {
  int fd = open_inside(rel, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> Tree::read(std::string_view rel, size_t max_bytes) const {
  if (rel.empty()) return std::nullopt;
  int fd = open_inside(rel, false);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The type is checked on the open descriptor, so a FIFO or directory is turned away here, and an
  // oversized file is refused before its buffer is allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Reads up to one byte past the bound so a file that grew is noticed.
  while (true) {
    // A full buffer does not prove the end of the file, so it grows and reads again. For a
    // 100-byte file with a bound of 4096 it grows to 4097, the next read returns 0, and the text
    // is cut back to 100.
    if (done == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, out.size() + 4096));
    }
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done > max_bytes) return std::nullopt;
  out.resize(done);
  return out;
}

}  // namespace velko::core::inventory
