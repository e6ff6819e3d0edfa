/*
 * Reads small files whole and replaces them through a temporary file and a rename. A write first
 * checks the links on its way, settles which file is really meant, prepares content, permissions
 * and owner on the temporary file, and renames it last, so each earlier failure leaves the old
 * file as it was. Folder creation uses the same link check and the same handing over of ownership
 * when running as root.
 */
#include "assistants/config_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/environment.h"

namespace velko::cli::assistants {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can always be opened
// as a folder name.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool privileged() { return geteuid() == 0; }

// A link counts when root or this process's own user owns it: the system's
// links and the person's own (a dotfile kept elsewhere). Any other link,
// under sudo one the home's owner planted, could point a write anywhere.
bool trusted_link(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Gives a file root has just made to the owner of the folder it is in.
void hand_to_folder_owner(int fd, const std::string& folder) {
  // Does nothing for an ordinary user or in a folder root owns. A failed change of owner is
  // ignored.
  if (!privileged()) return;
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0 || dir.st_uid == 0) return;
  (void)!::fchown(fd, dir.st_uid, dir.st_gid);
}

// `write` may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the other
// 6. On failure errno is left for the caller to report.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// The umask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
// replace_file needs this because mkostemp creates files as 0600 whatever the umask.
mode_t default_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::optional<std::string> untrusted_link_on_way(const std::string& path) {
  // For "/Users/a/.claude/x" this checks "/Users", "/Users/a" and "/Users/a/.claude". The search
  // starts past the leading slash, and the part after the last slash is not checked; a caller that
  // wants it checked appends "/".
  size_t next = 0;
  while ((next = path.find('/', next + 1)) != std::string::npos) {
    std::string prefix = path.substr(0, next);
    if (prefix.empty() || prefix.back() == '/') continue;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode) && !trusted_link(st)) return prefix;
  }
  return std::nullopt;
}

std::string home_path(const std::string& home, std::string_view relative) {
  std::string out = home;
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::optional<std::string> home_folder() {
  auto h = home_dir();
  if (auto* s = std::get_if<std::string>(&h)) return *s;
  return std::nullopt;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::variant<std::string, FileMissing, CliError> read_text_file(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR means that something on the way is not a folder, so the file cannot exist either.
    if (err == ENOENT || err == ENOTDIR) return FileMissing{};
    return CliError(errno_text(err)).context("cannot read " + path);
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return CliError(path + " is not a regular file").context("cannot read " + path);
  }
  if (uint64_t(st.st_size) > max_bytes) {
    ::close(fd);
    return CliError(path + " is larger than " + std::to_string(max_bytes) + " bytes").context("cannot read " + path);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return CliError(errno_text(err)).context("cannot read " + path);
    }
    if (n == 0) break;
    // Checked again while reading, since the file can grow after its size was taken.
    if (data.size() + size_t(n) > max_bytes) {
      ::close(fd);
      return CliError(path + " is larger than " + std::to_string(max_bytes) + " bytes").context("cannot read " + path);
    }
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

std::optional<CliError> replace_file(const std::string& given, std::string_view bytes, std::optional<mode_t> mode) {
  auto fail = [&](std::string reason) { return CliError(std::move(reason)).context("writing " + given); };
  if (auto link = untrusted_link_on_way(given)) return fail(*link + " is a symbolic link owned by someone else");

  // A link that counts is written through: its target is replaced, the
  // link stays.
  std::string path = given;
  // `old` is filled twice: here for the link itself, and below for the file to replace, whose bits
  // and owner are then kept.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
    if (!trusted_link(old)) return fail(path + " is a symbolic link owned by someone else");
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return fail(errno_text(errno));
    // From here on the temporary file and the rename work beside the link's target, while errors
    // still name the path as given. A link whose target is missing fails in realpath.
    path = real;
    std::free(real);
  }
  bool exists = false;
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode)) return fail(path + " is not a regular file");
    exists = true;
  } else if (errno != ENOENT) {
    return fail(errno_text(errno));
  }

  const std::string folder = parent_of(path);
  // In the same folder, because a rename is atomic only within one file system. "settings.json"
  // becomes ".settings.json.velko-" and six characters that mkostemp fills in, which is why it
  // needs a writable buffer.
  std::string tmpl = folder + "/." + base_of(path) + ".velko-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600, never through a link
  if (fd < 0) return fail(errno_text(errno));
  const std::string tmp(name.data());
  // Takes the error number as an argument, because closing and unlinking can change errno.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };

  if (!write_all(fd, bytes)) return abandon(errno);
  // A given mode wins, then the old file's bits, then the default. Until the fchmod the content is
  // readable by its owner alone, and the final bits are set before the file gets its real name.
  mode_t bits = mode ? *mode : exists ? (old.st_mode & 07777) : default_file_mode();
  if (::fchmod(fd, bits) != 0) return abandon(errno);
  if (exists) {
    if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)!::fchown(fd, old.st_uid, old.st_gid);
  } else {
    hand_to_folder_owner(fd, folder);
  }
  // Before the rename, so a failure to write the content out is noticed while the old file is
  // still in place.
  if (::fsync(fd) != 0) return abandon(errno);
  // Does not use `abandon`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return std::nullopt;
}

std::optional<CliError> create_folders(const std::string& path) {
  // The added slash makes the check include the last folder itself.
  if (auto link = untrusted_link_on_way(path + "/")) {
    return CliError(*link + " is a symbolic link owned by someone else").context("creating " + path);
  }
  // Walk down from the first missing folder, creating each in turn.
  std::vector<std::string> missing;
  std::string p = path;
  while (!p.empty() && p != "/" && p != ".") {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return CliError(p + " is not a folder").context("creating " + path);
      break;
    }
    // Collected deepest first: for "/h/a/b" with only "/h" present the list is "/h/a/b", "/h/a",
    // and the loop below creates it in reverse.
    missing.push_back(p);
    p = parent_of(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, as another process may have created the folder in the meantime.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      return CliError(errno_text(errno)).context("creating " + *it);
    }
    if (privileged()) {
      // O_NOFOLLOW and O_DIRECTORY make sure the owner is changed on a real folder, not through a
      // link put in its place.
      int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        // Parents are handed over before their children are made, so the owner passes down from
        // the first existing folder to the last new one.
        hand_to_folder_owner(fd, parent_of(*it));
        ::close(fd);
      }
    }
  }
  return std::nullopt;
}

}  // namespace velko::cli::assistants
