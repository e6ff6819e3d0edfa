/*
 * Installs signed detection content by building a full copy beside the live root and swapping it
 * in. update fetches and verifies the manifest first, then writes each listed file whose hash
 * matches, and writes the manifest last as the mark of a complete copy. Staging and old
 * directories carry the pid of their process in their names. At start-up recover_interrupted_swap
 * reads those names to tell abandoned directories from ones still in use, restores a missing root
 * and removes the rest.
 */
#include "content/update.h"

#include "util/file_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "content/manifest.h"
#include "util/text.h"

namespace velko::core::content {

namespace fs = std::filesystem;

namespace {

// swap_dir_pid parses the names that update builds from these prefixes, so a changed prefix would
// leave directories with the earlier name unrecognized.
constexpr std::string_view kStagingPrefix = ".velko-content-staging-";
constexpr std::string_view kOldPrefix = ".velko-content-old-";
// Largest manifest read back from the content root, and largest file taken
// from a DirSource: the bound of one download from the content host.
constexpr size_t kMaxInstalledManifest = 64 * 1024 * 1024;
constexpr size_t kMaxSourceFile = 64 * 1024 * 1024;

// An empty dir yields the bare name, and a dir ending in a slash gets no second one, so "/" and
// "x" give "/x".
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A lone "/" is kept, since an empty string would no longer name the root directory.
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void remove_all_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads a whole file of at most `max` bytes.
Result<std::string> read_file(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::io_errno(path, errno);
  std::string out;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read is usually short and sets the fail bit, yet gcount still tells how many bytes
    // arrived; they must be appended before the loop tests the stream.
    out.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so a file over the limit stops early, with at most one buffer held
    // beyond `max`. A file of exactly `max` bytes is accepted.
    if (out.size() > max) return Error::io(fmt::format("{}: file too large", path));
  }
  if (in.bad()) return Error::io(fmt::format("{}: read failed", path));
  return out;
}

// Installed content is root's and readable by all, whatever the umask the
// daemon runs under: folders 0755, files 0644, set explicitly.
constexpr mode_t kContentDirMode = 0755;
constexpr mode_t kContentFileMode = 0644;

// Creates `path` and its missing ancestors, each given kContentDirMode.
Status create_dirs(const std::string& path) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from the path to the first ancestor that exists. symlink_status does not follow links,
  // so a dangling link counts as existing.
  for (fs::path p = path; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Goes from the outermost directory inward: if /a exists and /a/b/c is wanted, `missing` holds
  // /a/b/c then /a/b, and /a/b has to be made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kContentDirMode) != 0 && errno != EEXIST)
      return Error::io_errno(it->string(), errno);
    // mkdir's mode is cut by the umask: 0755 under a umask of 077 would give 0700. chmod sets the
    // full mode.
    if (::chmod(it->c_str(), kContentDirMode) != 0) return Error::io_errno(it->string(), errno);
  }
  return ok_status();
}

Status write_content_file(const std::string& path, std::string_view bytes) {
  VELKO_TRY(util::write_whole_file(path, bytes, kContentFileMode));
  if (::chmod(path.c_str(), kContentFileMode) != 0) return Error::io_errno(path, errno);
  return ok_status();
}

// The pid a staging or old directory name carries, if `name` is one.
std::optional<pid_t> swap_dir_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so the sum below cannot
  // overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may not
// be signalled. Pids of zero or below are excluded because kill would address process groups.
bool process_runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

Result<std::string> DirSource::fetch(std::string_view name) {
  if (is_unsafe_content_path(name)) return Error::content(fmt::format("unsafe content name: {}", name));
  return read_file(join(dir_, name), kMaxSourceFile);
}

// A plain substring test, stricter than looking for ".." components: "a..b.yml" is refused too.
bool is_unsafe_content_path(std::string_view path) {
  return path.find("..") != std::string_view::npos || path.starts_with("/");
}

// "/opt/x/" gives "/opt", "/x" gives "/" and "x" gives ".". update also uses it to find the folder
// of each staged file.
std::string content_parent(const std::string& root) {
  std::string r = strip_trailing_slashes(root);
  auto slash = r.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return r.substr(0, slash);
}

Result<InstalledContent> update(ContentSource& source, const std::vector<TrustedKey>& keys, const std::string& root_in,
                                uint64_t installed, uint64_t now) {
  const std::string root = strip_trailing_slashes(root_in);
  VELKO_ASSIGN_OR_RETURN(std::string manifest_bytes, source.fetch("manifest.json"));
  VELKO_ASSIGN_OR_RETURN(auto signed_manifest, SignedManifest::parse(util::utf8_lossy(manifest_bytes)));
  auto verified = signed_manifest.verify(keys, installed, now);
  if (!verified.ok()) return Error::content("manifest rejected: " + verified.error->text());
  // Refers into signed_manifest, which has to stay alive and unchanged until the return.
  const Manifest& manifest = *verified.record;

  const std::string parent = content_parent(root);
  const std::string pid = std::to_string(::getpid());
  // Staging lies in the root's own parent because rename cannot move a directory across file
  // systems.
  const std::string staging = join(parent, std::string(kStagingPrefix) + pid);
  const std::string old = join(parent, std::string(kOldPrefix) + pid);

  VELKO_TRY(create_dirs(parent));
  // An earlier process with the same pid may have left this directory; its stale files would
  // otherwise be installed with the new ones.
  remove_all_quietly(staging);
  VELKO_TRY(create_dirs(staging));

  for (const auto& [path, sha] : manifest.files) {
    if (is_unsafe_content_path(path)) {
      remove_all_quietly(staging);
      return Error::content(fmt::format("unsafe file name in manifest: {}", path));
    }
    VELKO_ASSIGN_OR_RETURN(std::string bytes, source.fetch(path));
    // The hash is taken over the bytes in memory, and those same bytes are written below, so
    // nothing is fetched a second time between check and write.
    const std::string got = sha256_hex(bytes);
    if (got != sha) {
      remove_all_quietly(staging);
      return Error::content(fmt::format("hash mismatch for {}: expected {}, got {}", path, sha, got));
    }
    const std::string target = join(staging, path);
    VELKO_TRY(create_dirs(content_parent(target)));
    VELKO_TRY(write_content_file(target, bytes));
  }
  // Must stay after the loop: recovery takes a staging directory holding manifest.json for
  // complete and may make it the root. The served bytes are stored, not a rewritten form.
  VELKO_TRY(write_content_file(join(staging, "manifest.json"), manifest_bytes));

  // rename cannot replace a directory that is not empty, so a leftover here would make the later
  // move to `old` fail.
  remove_all_quietly(old);
  if (exists_following_links(root)) {
    // One step: root holds the new content and staging the previous one,
    // so a reader never finds the root missing.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
      // Saved first, since the clean-up makes system calls that can overwrite errno.
      int err = errno;
      remove_all_quietly(staging);
      return Error::io_errno(fmt::format("exchange {} with {}", staging, root), err);
    }
    // The previous content is disposable from here on; naming it "old"
    // first tells a start-up repair after a crash that it is not new.
    if (::rename(staging.c_str(), old.c_str()) == 0) {
      remove_all_quietly(old);
    } else {
      remove_all_quietly(staging);
    }
  } else if (::rename(staging.c_str(), root.c_str()) != 0) {
    int err = errno;
    remove_all_quietly(staging);
    return Error::io_errno(fmt::format("rename {} to {}", staging, root), err);
  }
  return InstalledContent{root, manifest.version, static_cast<uint64_t>(manifest.files.size())};
}

uint64_t installed_version(const std::string& root) {
  auto text = read_file(join(strip_trailing_slashes(root), "manifest.json"), kMaxInstalledManifest);
  if (!text.ok()) return 0;
  auto parsed = SignedManifest::parse(util::utf8_lossy(*text));
  if (!parsed.ok()) return 0;
  return parsed->manifest.version;
}

void recover_interrupted_swap(const std::string& root_in) {
  const std::string root = strip_trailing_slashes(root_in);
  const std::string parent = content_parent(root);
  const pid_t self = ::getpid();

  struct Leftover {
    std::string path;
    bool staging;
    bool disposable;  // its process is gone, or it is this one
  };
  std::vector<Leftover> leftovers;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      auto staging_pid = swap_dir_pid(name, kStagingPrefix);
      auto old_pid = swap_dir_pid(name, kOldPrefix);
      if (!staging_pid && !old_pid) continue;
      const pid_t pid = staging_pid ? *staging_pid : *old_pid;
      // This process's own pid counts as disposable because an earlier process may have had the
      // same number. The call must therefore not overlap an update running in this process, whose
      // staging directory would be taken too.
      leftovers.push_back({join(parent, name), staging_pid.has_value(), pid == self || !process_runs(pid)});
    }
    ::closedir(d);
  }

  // After a crash just past the exchange, root exists and staging holds the previous content, so
  // nothing is moved and the loop at the end removes it.
  if (!exists_following_links(root)) {
    // Prefer finished new content over the previous content.
    for (int pass = 0; pass < 2 && !exists_following_links(root); ++pass) {
      for (auto& l : leftovers) {
        // Pass 0 considers staging directories and pass 1 old ones, so previous content is used
        // only if no complete staging directory could be moved.
        if (!l.disposable || l.staging != (pass == 0)) continue;
        if (l.staging && !exists_following_links(join(l.path, "manifest.json"))) continue;
        if (::rename(l.path.c_str(), root.c_str()) == 0) {
          // An empty path marks the entry as used, so the clean-up loop skips it.
          l.path.clear();
          break;
        }
      }
    }
  }
  for (const auto& l : leftovers) {
    if (!l.path.empty() && l.disposable) remove_all_quietly(l.path);
  }
}

}  // namespace velko::core::content
