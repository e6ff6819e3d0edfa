#include "respond/safe_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/text.h"

namespace velko::core::respond {
namespace {

// Read size of the copy and hash loops.
constexpr size_t kChunkBytes = 64 * 1024;

IoError last_os_error() { return IoError::os(errno); }

// The names of an absolute path's components, the way a standard path
// parser sees them: repeated separators and "." components vanish.
IoResult<std::vector<std::string>> components(const std::string& path) {
  if (path.empty() || path[0] != '/') return invalid("path must be absolute");
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return invalid("path must not contain . or ..");
    out.push_back(std::move(name));
  }
  return out;
}

struct Split {
  std::string parent;
  std::string name;
};

// Parent directory and last component. A path with a trailing ".." or
// without any component has no file name.
IoResult<Split> split_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "..") return invalid("path has no file name");
  if (name == "." ) return invalid("path has no file name");
  std::string parent;
  if (slash == std::string::npos) {
    parent = "";  // relative: the walk refuses it
  } else if (slash == 0) {
    parent = "/";
  } else {
    parent = p.substr(0, slash);
  }
  return Split{std::move(parent), std::move(name)};
}

IoResult<Fd> walk(const std::string& dir, bool create, mode_t mode) {
  auto names = components(dir);
  if (!names.ok()) return names.error();
  int root = ::open("/", O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return last_os_error();
  Fd cur(root);
  for (const auto& name : names.value()) {
    int fd = ::openat(cur.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) return last_os_error();
      fd = ::openat(cur.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      // A no-follow open of a symbolic link fails with one of these.
      if (err != ENOTDIR && err != EMLINK && err != ELOOP) return IoError::os(err);
      auto st = lstat_at(cur.get(), name);
      if (!st.ok()) return st.error();
      if (!S_ISLNK(st.value().st_mode)) return IoError::os(err);
      if (st.value().st_uid != 0)
        return IoError::permission_denied(util::utf8_lossy(name) + " is a symbolic link not owned by root");
      fd = ::openat(cur.get(), name.c_str(), O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return last_os_error();
    }
    cur = Fd(fd);
  }
  return cur;
}

// Copies everything readable from `in` to `out` and flushes `out`.
IoResult<void> copy_and_sync(int in, int out) {
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_os_error();
      }
      done += static_cast<size_t>(w);
    }
  }
  if (::fsync(out) != 0) return last_os_error();
  return {};
}

// Opens `name` in `dir` read-only without following a link or blocking on a
// FIFO, and checks that it is the regular file `expected` describes.
IoResult<Fd> open_pinned(int dir, const std::string& name, const struct stat& expected, struct stat& opened) {
  auto fd = open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  if (::fstat(fd.value().get(), &opened) != 0) return last_os_error();
  if (opened.st_ino != expected.st_ino || opened.st_dev != expected.st_dev || !S_ISREG(opened.st_mode))
    return invalid("file changed while it was being quarantined");
  return std::move(fd).value();
}

// Copies the pinned source into a new file `dst_name` (never replacing one)
// and removes the source name; on any failure the partial copy is removed.
IoResult<void> copy_across(int src_fd, int src_dir, const std::string& src_name, int dst_dir,
                           const std::string& dst_name, mode_t mode) {
  auto out = open_at(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!out.ok()) return out.error();
  auto fail = [&](IoError e) -> IoResult<void> {
    ::unlinkat(dst_dir, dst_name.c_str(), 0);
    return e;
  };
  if (::fchmod(out.value().get(), mode) != 0) return fail(last_os_error());
  auto copied = copy_and_sync(src_fd, out.value().get());
  if (!copied.ok()) return fail(copied.error());
  if (::unlinkat(src_dir, src_name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

IoError IoError::os(int err) { return IoError(Kind::Os, err, {}); }

std::string IoError::text() const {
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", std::strerror(errno_), errno_);
  return message_;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoError invalid(std::string message) { return IoError::invalid(std::move(message)); }

IoResult<Fd> open_dir(const std::string& dir) { return walk(dir, false, 0); }

IoResult<Fd> open_dir_creating(const std::string& dir, mode_t mode) { return walk(dir, true, mode); }

IoResult<Fd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return last_os_error();
  return Fd(fd);
}

IoResult<struct stat> lstat_at(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
  return st;
}

IoResult<uint64_t> move_file(const std::string& source, const std::string& destination) {
  auto src = split_path(source);
  if (!src.ok()) return src.error();
  auto dst = split_path(destination);
  if (!dst.ok()) return dst.error();

  // Store directories are created 0700 through the guarded walk, so no
  // component of the store path can be a link planted by somebody else.
  auto dst_dir = open_dir_creating(dst.value().parent, 0700);
  if (!dst_dir.ok()) return dst_dir.error();
  auto src_dir = open_dir(src.value().parent);
  if (!src_dir.ok()) return src_dir.error();
  const std::string& src_name = src.value().name;
  const std::string& dst_name = dst.value().name;

  auto looked = lstat_at(src_dir.value().get(), src_name);
  if (!looked.ok()) return looked.error();
  if (!S_ISREG(looked.value().st_mode)) return invalid("not a regular file");

  struct stat opened{};
  auto fd = open_pinned(src_dir.value().get(), src_name, looked.value(), opened);
  if (!fd.ok()) return fd.error();
  const uint64_t links = opened.st_nlink;

  if (::renameat(src_dir.value().get(), src_name.c_str(), dst_dir.value().get(), dst_name.c_str()) == 0) {
    auto after = lstat_at(dst_dir.value().get(), dst_name);
    if (!after.ok()) return after.error();
    if (after.value().st_ino != looked.value().st_ino || after.value().st_dev != looked.value().st_dev)
      return invalid("store entry is not the file that was moved");
    return links;
  }
  if (errno != EXDEV) return last_os_error();

  auto copied = copy_across(fd.value().get(), src_dir.value().get(), src_name, dst_dir.value().get(), dst_name, 0600);
  if (!copied.ok()) return copied.error();
  return links;
}

IoResult<void> move_back(const std::string& source, const std::string& destination) {
  auto src = split_path(source);
  if (!src.ok()) return src.error();
  auto dst = split_path(destination);
  if (!dst.ok()) return dst.error();
  auto src_dir = open_dir(src.value().parent);
  if (!src_dir.ok()) return src_dir.error();
  auto dst_dir = open_dir(dst.value().parent);
  if (!dst_dir.ok()) return dst_dir.error();
  const int sd = src_dir.value().get();
  const int dd = dst_dir.value().get();
  const std::string& src_name = src.value().name;
  const std::string& dst_name = dst.value().name;

  auto looked = lstat_at(sd, src_name);
  if (!looked.ok()) return looked.error();
  if (!S_ISREG(looked.value().st_mode)) return invalid("not a regular file");

  if (::renameat2(sd, src_name.c_str(), dd, dst_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL) {
    // The file system cannot rename without replacing: a hard link refuses
    // an existing name just the same.
    if (::linkat(sd, src_name.c_str(), dd, dst_name.c_str(), 0) == 0) {
      if (::unlinkat(sd, src_name.c_str(), 0) != 0) {
        IoError e = last_os_error();
        ::unlinkat(dd, dst_name.c_str(), 0);
        return e;
      }
      return {};
    }
    err = errno;
  }
  if (err != EXDEV) return IoError::os(err);

  struct stat opened{};
  auto fd = open_pinned(sd, src_name, looked.value(), opened);
  if (!fd.ok()) return fd.error();
  return copy_across(fd.value().get(), sd, src_name, dd, dst_name, opened.st_mode & 07777);
}

IoResult<Sha256> sha256_file_guarded(const std::string& path) {
  auto sp = split_path(path);
  if (!sp.ok()) return sp.error();
  auto dir = open_dir(sp.value().parent);
  if (!dir.ok()) return dir.error();
  auto fd = open_at(dir.value().get(), sp.value().name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  struct stat st{};
  if (::fstat(fd.value().get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return IoError::os(ENOMEM);
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    ssize_t n = ::read(fd.value().get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  Sha256 out{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return IoError::os(EIO);
  return out;
}

}  // namespace velko::core::respond
