/*
 * Collects the daemon's settings from environment variables, one-line files and the running system
 * into one HostConfig, and supplies the start-up texts and the probe run. gather_config does the
 * collecting through the helpers above it; its environment lookup and paths are parameters, so a
 * caller can substitute both. It reads the join token, so scrub_secret_environment must come after
 * it, and run_probe_child after that if the child is to start without the secrets. A missing file
 * or failed lookup ends as an empty optional or a default, not as an error.
 */
#include "daemon/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace velko::host::daemon {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A variable set to an empty string still counts as found and keeps the file from being read; only
// an unset one falls through to it.
std::optional<std::string> env_or_file(const EnvLookup& env, const char* name, const std::string& file, size_t max) {
  if (auto v = env(name)) return v;
  return read_first_line(file, max);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_first_line(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(max, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until max bytes, end of file or an
  // error. An interrupted read is retried; after another error the bytes already read are still
  // used.
  while (got < max) {
    ssize_t n = ::read(fd, buf.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  size_t cut = buf.find_first_of("\r\n");
  if (cut != std::string::npos) buf.resize(cut);
  // A NUL ends the line as it would a C string.
  size_t nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  if (buf.empty()) return std::nullopt;
  return buf;
}

std::string resolve_home(const EnvLookup& env, const std::string& console) {
  std::string home = env("HOME").value_or("/");
  struct stat st;
  if (::stat(console.c_str(), &st) != 0) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return home;
  // The strings of the passwd entry lie in buf, and the return copies the folder before buf is
  // freed. With the limit at 499, a console owned by uid 0 keeps the HOME fallback, while uid 1000
  // gets its own folder.
  if (found->pw_uid > kMaxSystemUid && found->pw_dir && found->pw_dir[0] != '\0') return found->pw_dir;
  return home;
}

// Takes up to three dotted numbers and ignores what follows: "6.1.0-13-amd64" gives "6.1.0",
// "5.15-rc1" gives "5.15.0", and a text that does not start with a digit gives nothing.
std::optional<std::string> parse_release_version(std::string_view release) {
  long parts[3] = {0, 0, 0};
  size_t i = 0;
  int part = 0;
  bool any = false;
  while (part < 3) {
    size_t start = i;
    long v = 0;
    // At most nine digits are taken per number, so v stays below 1,000,000,000 and cannot overflow
    // a long.
    while (i < release.size() && release[i] >= '0' && release[i] <= '9' && i - start < 9) {
      v = v * 10 + (release[i] - '0');
      ++i;
    }
    if (i == start) break;
    any = true;
    parts[part++] = v;
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  if (!any) return std::nullopt;
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string os_version() {
  struct utsname u;
  if (::uname(&u) != 0) return "0.0.0";
  return parse_release_version(u.release).value_or("0.0.0");
}

void prepare_state_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  // Walks upward from the folder to the first ancestor that exists, the root or an empty path. If
  // only /var exists, /var/db/velko leaves velko and then db in the list.
  for (auto q = p; !q.empty() && q != q.root_path() && !std::filesystem::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
  }
  // Reverse order creates the outermost folder first, as mkdir needs an existing parent.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
}

HostConfig gather_config(const EnvLookup& env, const ConfigPaths& paths) {
  HostConfig c;
  c.content_root = env("VELKO_CONTENT").value_or(std::string(core::paths::kContentRoot));
  c.sigma_dir = join(c.content_root, "sigma/macos");
  // Signatures and yara stay unset when absent, whereas sigma_dir and state_db are filled in
  // without looking at the disk.
  if (auto s = join(c.content_root, "signatures.csig"); exists(s)) c.signatures = s;
  if (auto y = join(c.content_root, "yara"); is_dir(y)) c.yara_dir = y;
  c.state_db = join(paths.state_dir, "state.db");
  c.home = resolve_home(env, paths.console);
  c.backend_url = env_or_file(env, "VELKO_BACKEND", join(paths.state_dir, "backend_url"), kBackendUrlMax);
  c.join_token = env_or_file(env, "VELKO_JOIN_TOKEN", join(paths.state_dir, "join_token"), kJoinTokenMax);
  c.owner = env_or_file(env, "VELKO_OWNER", join(paths.state_dir, "owner"), kOwnerMax);
  char host[256] = {};
  // The last byte is withheld from gethostname, so the zeroed buffer stays terminated even if a
  // long name is cut.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') c.hostname = std::string(host);
  c.os_version = os_version();
  c.socket_path = env("VELKO_SOCKET").value_or(std::string(core::paths::kSocket));
  return c;
}

void scrub_secret_environment() {
  for (auto name : kSecretEnvironment) ::unsetenv(std::string(name).c_str());
}

CoreStartedLines core_started_lines(uint64_t sigma_rules, uint64_t yara_rules, int64_t signatures, bool self_test_ok) {
  return {fmt::format("velko core started: sigma={} yara={} sigs={} selftest={}", sigma_rules, yara_rules, signatures,
                      self_test_ok ? 1 : 0),
          fmt::format("[velko] core started: {} sigma rules, self-test {}", sigma_rules, self_test_ok ? "OK" : "FAILED")};
}

std::string core_start_failure_line(const std::string& sigma_dir) {
  return fmt::format("velko: failed to start core (check sigma dir: {})", sigma_dir);
}

std::string control_socket_line(bool started, const std::string& path, std::string_view gate) {
  if (!started) return "[velko] warning: control socket failed to start";
  return fmt::format("[velko] control socket at {} ({})", path, gate);
}

int run_probe_mode(es::EventSource& source) { return source.probe() ? 0 : 1; }

bool run_probe_child(core::ProcessRunner& runner, const std::string& self) {
  auto req = core::ProcessRequest::make(self, {"--es-probe"});
  req.timeout = kProbeTimeout;
  req.max_output = 4096;
  auto out = runner.run(req);
  // The result is examined only after ok(), since a probe that could not be run has no output to
  // look at.
  return out.ok() && out->success();
}

bool is_probe_mode(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] && std::strcmp(argv[1], "--es-probe") == 0;
}

}  // namespace velko::host::daemon
