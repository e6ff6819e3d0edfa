#include "respond/safe_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

bool xattrs_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

constexpr std::string_view kUserPrefix = "user.";

// The "user." extended attributes of `fd`, within the bounds of
// FileAttributes; what cannot be read or does not fit clears
// `xattrs_complete`.
void read_user_xattrs(int fd, FileAttributes& out) {
  ssize_t len = ::flistxattr(fd, nullptr, 0);
  if (len < 0) {
    if (!xattrs_unsupported(errno)) out.xattrs_complete = false;
    return;
  }
  std::string names(static_cast<size_t>(len), '\0');
  len = len == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
  if (len < 0) {
    out.xattrs_complete = false;
    return;
  }
  names.resize(static_cast<size_t>(len));
  size_t bytes = 0;
  for (size_t pos = 0; pos < names.size();) {
    size_t end = names.find('\0', pos);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(pos, end - pos);
    pos = end + 1;
    if (!name.starts_with(kUserPrefix)) continue;
    ssize_t vlen = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (vlen < 0) {
      out.xattrs_complete = false;
      continue;
    }
    std::string value(static_cast<size_t>(vlen), '\0');
    vlen = vlen == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (vlen < 0) {
      out.xattrs_complete = false;
      continue;
    }
    value.resize(static_cast<size_t>(vlen));
    if (out.xattrs.size() >= kMaxKeptXattrs || bytes + name.size() + value.size() > kMaxKeptXattrBytes) {
      out.xattrs_complete = false;
      continue;
    }
    bytes += name.size() + value.size();
    out.xattrs.emplace_back(std::move(name), std::move(value));
  }
}

FileAttributes attributes_of(int fd, const struct stat& st) {
  FileAttributes a;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.mode = st.st_mode & 07777;
  read_user_xattrs(fd, a);
  return a;
}

// Sets the recorded "user." attributes, then owner and group, then the
// permission bits (a change of owner clears set-id bits, so they come last).
IoResult<void> apply_attributes(int fd, const FileAttributes& a) {
  for (const auto& [name, value] : a.xattrs) {
    if (!name.starts_with(kUserPrefix)) continue;
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return last_os_error();
  }
  if (::fchown(fd, a.uid, a.gid) != 0) return last_os_error();
  if (::fchmod(fd, a.mode & 07777) != 0) return last_os_error();
  return {};
}

// Copies the pinned source into a new file `dst_name` (never replacing one),
// gives it `attributes` when there are any (else mode 0600, root's), and
// removes the source name; on any failure the partial copy is removed.
IoResult<void> copy_across(int src_fd, int src_dir, const std::string& src_name, int dst_dir,
                           const std::string& dst_name, const FileAttributes* attributes) {
  auto out = open_at(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out.ok()) return out.error();
  auto fail = [&](IoError e) -> IoResult<void> {
    ::unlinkat(dst_dir, dst_name.c_str(), 0);
    return e;
  };
  if (::fchmod(out.value().get(), 0600) != 0) return fail(last_os_error());
  auto copied = copy_and_sync(src_fd, out.value().get());
  if (!copied.ok()) return fail(copied.error());
  if (attributes) {
    auto applied = apply_attributes(out.value().get(), *attributes);
    if (!applied.ok()) return fail(applied.error());
  }
  if (::unlinkat(src_dir, src_name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

IoError IoError::os(int err) { return IoError(Kind::Os, err, {}); }

std::string IoError::text() const {
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", std::strerror(errno_), errno_);
  return message_;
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

IoResult<uint64_t> move_file(const std::string& source, const std::string& destination, FileAttributes* taken) {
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
  if (taken) *taken = attributes_of(fd.value().get(), opened);

  if (::renameat(src_dir.value().get(), src_name.c_str(), dst_dir.value().get(), dst_name.c_str()) == 0) {
    auto after = lstat_at(dst_dir.value().get(), dst_name);
    if (!after.ok()) return after.error();
    if (after.value().st_ino != looked.value().st_ino || after.value().st_dev != looked.value().st_dev)
      return invalid("store entry is not the file that was moved");
    return links;
  }
  if (errno != EXDEV) return last_os_error();

  auto copied = copy_across(fd.value().get(), src_dir.value().get(), src_name, dst_dir.value().get(), dst_name, nullptr);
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
  // The copy is the file as it lies in the store, owner, bits and
  // attributes included.
  const FileAttributes stored = attributes_of(fd.value().get(), opened);
  return copy_across(fd.value().get(), sd, src_name, dd, dst_name, &stored);
}

namespace {
// The regular file at `path`, opened read-only without following a link in
// its last component; its folder is opened as `open_dir` does.
IoResult<Fd> open_regular_guarded(const std::string& path) {
  auto sp = split_path(path);
  if (!sp.ok()) return sp.error();
  auto dir = open_dir(sp.value().parent);
  if (!dir.ok()) return dir.error();
  auto fd = open_at(dir.value().get(), sp.value().name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  struct stat st{};
  if (::fstat(fd.value().get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
  return fd;
}
}  // namespace

IoResult<void> reapply_attributes(const std::string& path, const FileAttributes& attributes,
                                  const std::string& marker) {
  auto fd = open_regular_guarded(path);
  if (!fd.ok()) return fd.error();
  if (::fremovexattr(fd.value().get(), marker.c_str()) != 0 && errno != ENODATA && !xattrs_unsupported(errno))
    return last_os_error();
  return apply_attributes(fd.value().get(), attributes);
}

IoResult<Sha256> sha256_file_guarded(const std::string& path) {
  auto fd = open_regular_guarded(path);
  if (!fd.ok()) return fd.error();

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
