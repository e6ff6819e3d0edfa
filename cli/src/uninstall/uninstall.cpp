#include "uninstall/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fleet/admin_client.h"
#include "fleet/backend_api.h"
#include "http/http.h"
#include "main/environment.h"
#include "main/output.h"
#include "paths.h"
#include "process_runner.h"
#include "util/json.h"
#include "util/text.h"

namespace velko::cli {

namespace {

using namespace std::chrono_literals;
namespace paths = core::paths;
namespace util = core::util;

using paths::kAppBinary;
using paths::kDirectoryTool;
using paths::kInstalledTool;
using paths::kLaunchDaemonPlist;
using paths::kLogDir;
using paths::kLogFile;
using paths::kUserIdTool;

constexpr std::string_view kRotatedLogPrefix = "velko.log.";
constexpr std::string_view kAppDefaultsDomain = "ai.velko.VelkoAiAgent.desktop";
constexpr std::string_view kPackageId = "ai.velko.installer";
// Printed in keep-chats mode for removing the chat connections later.
constexpr std::string_view kUninstallerScriptUrl = "https://get.velko.ai/uninstall.sh";

constexpr std::string_view kNotRootText = "uninstall must run as root — try: sudo velko uninstall";

// Removed by the file step, in this order.
constexpr std::string_view kProductPaths[] = {
    kLaunchDaemonPlist,
    paths::kDaemonBinary,
    paths::kContentRoot,
    paths::kStateDir,
    paths::kSocket,
    kLogFile,
    paths::kAppSupportDir,
    paths::kAppBundle,
    paths::kMenuBarBundle,
};

// Programs without a full path are looked up here when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Every child is waited for until it ends: one cut off in the middle (a
// hardening revert, a removal) would leave the machine half changed. Only
// the children whose work waits on the network have a limit, long enough
// for their own requests' time-outs: the daemon's calls to the backend
// (unenrolment, the report of a lifted isolation), and `disconnect`, which
// runs the assistants' own tools and may reach the backend.
constexpr auto kNetworkLimit = 3min;
constexpr auto kDisconnectLimit = 5min;
// How long the output of a child that has ended is still read; a descendant
// that keeps the pipes open (a helper it left running) does not hold the
// sequence.
constexpr auto kOutputGrace = 2s;

// The final event must not hold the end of the uninstall.
constexpr auto kEventConnectLimit = 30s;
constexpr auto kEventLimit = 2s;

// Nesting bound of a removed folder; each level holds one open descriptor.
constexpr int kMaxRemovalDepth = 256;

enum class Output {
  Captured,   // collected for the caller
  // Passed on to the tool's own standard output and error. The process
  // runner collects a child's output, so it is passed on when the child has
  // ended, in order with the tool's own lines.
  Inherited,
  Discarded,  // dropped
};

struct Child {
  bool ran = false;  // the program was started
  bool ok = false;   // it ran and exited with status 0
  std::string out;   // its standard output (captured children only)
};

std::string trimmed(std::string_view bytes) {
  return std::string(util::trim_white_space(util::utf8_lossy(bytes)));
}

bool exists(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program a name without a slash stands for: the first executable file
// of that name in a folder of PATH. Only absolute folders are searched: this
// runs as root, and a relative entry would pick a program from wherever the
// tool was started.
std::optional<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env_path = std::getenv("PATH");
  std::string_view search = env_path ? std::string_view(env_path) : kDefaultSearchPath;
  while (true) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search.remove_prefix(colon + 1);
  }
}

class Uninstaller {
 public:
  Uninstaller(bool yes, bool all) : yes_(yes), all_(all) {}

  std::optional<CliError> run();

 private:
  Child run_child(std::string_view program, std::vector<std::string> args, Output mode);
  Child run_installed(std::vector<std::string> args, Output mode) {
    return run_child(kInstalledTool, std::move(args), mode);
  }
  void say(std::string_view text) { std::cout << text << std::flush; }

  bool confirmed();
  void find_console_user();
  void revert_hardening();
  void leave_organisation();
  void lift_isolation();
  void stop_processes();
  void clean_console_account();
  std::string console_uid();
  void remove_preferences();
  void remove_files();
  void send_finished_event();
  void print_farewell();

  bool yes_;
  bool all_;
  core::PosixProcessRunner runner_;

  // "" when nobody (or only root) is at the console.
  std::string user_;
  std::optional<std::string> home_;
  bool is_admin_ = false;
  std::string org_name_;
  bool keep_chats_ = false;
};

Child Uninstaller::run_child(std::string_view program, std::vector<std::string> args, Output mode) {
  Child result;
  auto path = find_program(program);
  if (!path) return result;
  const auto limit = child_time_limit(program, args);
  std::string shown(program);
  for (const auto& a : args) shown += " " + a;
  auto req = core::ProcessRequest::make(*path, std::move(args));
  req.timeout = limit ? std::chrono::milliseconds(*limit) : core::ProcessRequest::kNoTimeLimit;
  req.output_grace = kOutputGrace;
  std::cout << std::flush;
  auto r = runner_.run(req);
  if (!r.ok()) return result;
  if (r->timed_out && limit) {
    std::cerr << fmt::format("  warn: {} stopped after {} seconds without an end (its work waits on the network)\n",
                             shown, limit->count())
              << std::flush;
  }
  result.ran = true;
  result.ok = r->success();
  if (mode == Output::Captured) {
    result.out = std::move(r->out);
  } else if (mode == Output::Inherited) {
    std::cout << r->out << std::flush;
    std::cerr << r->err << std::flush;
  }
  return result;
}

bool Uninstaller::confirmed() {
  std::cerr << "Remove Velko from this machine (daemon, binaries, content, local state, menu-bar app)? [y/N] "
            << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  return is_yes_answer(line);
}

void Uninstaller::find_console_user() {
  Child who = run_child("stat", {"-f", "%Su", "/dev/console"}, Output::Captured);
  if (who.ok) user_ = trimmed(who.out);
  if (user_ == "root") user_.clear();
  if (user_.empty()) return;
  Child dir = run_child(kDirectoryTool, {".", "-read", "/Users/" + user_, "NFSHomeDirectory"}, Output::Captured);
  if (dir.ok) home_ = parse_directory_home(dir.out);
  is_admin_ = home_ && saved_admin_key(*home_).has_value();
}

void Uninstaller::revert_hardening() {
  Child status = run_installed({"status"}, Output::Captured);
  std::string profile = security_profile_value(status.out);
  if (!needs_hardening_revert(profile)) return;
  say(fmt::format("==> reverting hardening to baseline first ({} is applied — this can take a few minutes)\n",
                  profile));
  run_installed({"cis", "apply", "essential"}, Output::Inherited);
}

void Uninstaller::leave_organisation() {
  say("==> removing this device from its organization\n");
  Child r = run_installed({"unenroll"}, Output::Captured);
  if (!r.ok) say("  (backend not reachable — an admin can remove it with remove_device)\n");
  else say(terminal_lines(util::utf8_lossy(r.out)));
}

void Uninstaller::lift_isolation() {
  if (!exists(paths::kIsolationRules) && !exists(paths::kIsolationWasEnabled)) return;
  say("==> removing network isolation first\n");
  if (run_installed({"unisolate"}, Output::Inherited).ok) return;
  run_child(paths::kPfctl, {"-F", "all"}, Output::Inherited);
  run_child(paths::kPfctl, {"-f", std::string(paths::kPfConf)}, Output::Inherited);
}

void Uninstaller::stop_processes() {
  say("==> stopping daemon and processes\n");
  run_child("launchctl", {"bootout", "system", std::string(kLaunchDaemonPlist)}, Output::Inherited);
  run_child("pkill", {"-f", "velko-esd"}, Output::Inherited);
  run_child("pkill", {"-f", "VelkoMenuBar"}, Output::Inherited);
  run_child("pkill", {"-f", "Velko.app"}, Output::Inherited);
}

// The console user's uid from "id -u"; empty when it gives none.
std::string Uninstaller::console_uid() {
  return trimmed(run_child("id", {"-u", user_}, Output::Captured).out);
}

void Uninstaller::clean_console_account() {
  if (user_.empty()) return;
  const std::string installed(kInstalledTool);
  const std::string app(kAppBinary);
  std::string script;
  if (keep_chats_) {
    say(fmt::format("==> keeping your AI chats connected to {}\n", org_name_));
    run_child("sudo", {"-u", user_, "-H", installed, "disconnect", "--keep-chats"}, Output::Inherited);
    script = "rm -f \"$HOME/.config/velko/join_token\"";
  } else {
    if (exists(app)) {
      std::string uid = console_uid();
      if (!uid.empty())
        run_child("launchctl", {"asuser", uid, "sudo", "-u", user_, "-H", app, "--keychain-forget"},
                  Output::Inherited);
    }
    say("==> disconnecting AI assistants\n");
    run_child("sudo", {"-u", user_, "-H", installed, "disconnect"}, Output::Inherited);
    script = "rm -rf \"$HOME/.config/velko\"";
  }
  run_child("sudo", {"-u", user_, "-H", "sh", "-c", script}, Output::Inherited);
  if (exists(app)) {
    std::string uid = console_uid();
    if (!uid.empty())
      run_child("launchctl", {"asuser", uid, "sudo", "-u", user_, "-H", app, "--login-item-forget"},
                Output::Discarded);
  }
}

void Uninstaller::remove_preferences() {
  say("==> removing the app's preferences\n");
  std::string script = "rm -rf";
  for (std::string_view p : {"Library/Preferences/ai.velko.VelkoAiAgent.desktop.plist",
                             "Library/Saved Application State/ai.velko.VelkoAiAgent.desktop.savedState",
                             "Library/Caches/ai.velko.VelkoAiAgent.desktop",
                             "Library/HTTPStorages/ai.velko.VelkoAiAgent.desktop",
                             "Library/HTTPStorages/ai.velko.VelkoAiAgent.desktop.binarycookies",
                             "Library/WebKit/ai.velko.VelkoAiAgent.desktop"})
    script += fmt::format(" \"$HOME/{}\"", p);

  std::vector<std::string> entries;
  if (DIR* d = ::opendir(std::string(paths::kUsersDir).c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const auto& entry : entries) {
    std::string folder = std::string(paths::kUsersDir) + "/" + entry;
    if (!is_folder(folder + "/Library")) continue;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) continue;
    std::string name = trimmed(run_child(kUserIdTool, {"-nu", std::to_string(st.st_uid)}, Output::Captured).out);
    if (name.empty() || name == "root") continue;
    run_child("sudo", {"-u", name, "-H", "defaults", "delete", std::string(kAppDefaultsDomain)}, Output::Discarded);
    run_child("sudo", {"-u", name, "-H", "sh", "-c", script}, Output::Discarded);
  }
}

void Uninstaller::remove_files() {
  say("==> removing files\n");
  for (std::string_view p : kProductPaths) {
    std::string path(p);
    if (p == kLogFile) {
      std::string dir(kLogDir);
      if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        std::vector<std::string> rotated;
        if (DIR* d = ::fdopendir(::dup(dfd))) {
          while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (util::utf8_lossy(name).rfind(kRotatedLogPrefix, 0) == 0) rotated.push_back(name);
          }
          ::closedir(d);
        }
        // unlinkat never follows a link; a folder of that name stays.
        for (const auto& name : rotated) (void)::unlinkat(dfd, name.c_str(), 0);
        ::close(dfd);
      }
    }
    if (int err = remove_product_path(path); err != 0)
      std::cerr << fmt::format("  warn: {}: {}\n", path, std::strerror(err)) << std::flush;
  }
}

void Uninstaller::send_finished_event() {
  http::Request r;
  r.method = "POST";
  r.url = backend_base_url() + std::string(api::kScriptEvent);
  r.headers.push_back({"content-type", "application/json"});
  // Only an administrator who keeps the chats is still someone the backend
  // knows; everyone else's event is anonymous.
  if (keep_chats_ && home_) {
    if (auto key = saved_admin_key(*home_)) r.headers.push_back({"authorization", "Bearer " + *key});
  }
  r.body = finished_event_json(keep_chats_, is_admin_);
  r.connect_timeout = kEventConnectLimit;
  r.timeout = kEventLimit;
  r.test_ca_file = backend_test_ca_file();
  // Whatever becomes of it, the uninstall has happened.
  (void)http::perform(r);
}

void Uninstaller::print_farewell() {
  say("Velko removed. System-extension/FDA entries may linger in System Settings until reboot (cosmetic).\n");
  if (!keep_chats_) return;
  say(fmt::format("\nYour AI chats stay connected to {}: you are still its admin.\n"
                  "  Install Velko again any time and choose to rejoin {}.\n"
                  "  To remove the chat connections too:  curl -sSf {} | sudo sh -s -- --all\n",
                  org_name_, org_name_, kUninstallerScriptUrl));
}

std::optional<CliError> Uninstaller::run() {
  Child id = run_child("id", {"-u"}, Output::Captured);
  if (!id.ran || trimmed(id.out) != "0") return CliError(std::string(kNotRootText));

  if (!yes_ && !confirmed()) {
    say("aborted\n");
    return std::nullopt;
  }

  find_console_user();
  // The name comes from the backend and is printed in questions and lines.
  org_name_ = terminal_text(organisation_name(run_installed({"--json", "status"}, Output::Captured).out));
  keep_chats_ = !all_ && is_admin_;
  if (keep_chats_ && !yes_)
    keep_chats_ = confirm(
        fmt::format("Keep your AI chats connected to {}? You stay admin and can manage it from your chat.", org_name_),
        true);

  revert_hardening();
  leave_organisation();
  lift_isolation();
  stop_processes();
  clean_console_account();
  remove_preferences();
  remove_files();
  run_child("pkgutil", {"--forget", std::string(kPackageId)}, Output::Inherited);
  send_finished_event();
  (void)::unlink(std::string(kInstalledTool).c_str());
  print_farewell();
  return std::nullopt;
}

// The file system an open folder is on: its device and, where the system
// reports it, its mount, since bind mounts of one file system share the
// device.
struct Mount {
  dev_t dev = 0;
  uint64_t id = 0;
  bool operator==(const Mount&) const = default;
};

Mount mount_of(int fd, const struct stat& st) {
  Mount m{st.st_dev, 0};
#ifdef STATX_MNT_ID
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) m.id = sx.stx_mnt_id;
#endif
  return m;
}

// Removes the entry `name` of the open folder `parent_fd`: a folder with
// everything in it, anything else unlinked. Nothing is followed: entries are
// looked at without following links and folders are opened with O_NOFOLLOW,
// so a link, or an entry swapped for one meanwhile, is unlinked and never
// entered. A folder on another mount than `top` (the removed folder's own;
// none for the removed folder itself) is not entered (EXDEV). Returns the
// first failure's errno, or 0.
int remove_entry_at(int parent_fd, const std::string& name, const Mount* top, int depth) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return 0;
    // Not a folder (any more): a file or a link, which unlinking removes.
    if (err == ENOTDIR || err == ELOOP) {
      if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
      return errno;
    }
    return err;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  const Mount here = mount_of(fd, st);
  if (top && !(here == *top)) {
    ::close(fd);
    return EXDEV;
  }
  if (depth >= kMaxRemovalDepth) {
    ::close(fd);
    return ENAMETOOLONG;  // nested deeper than any product folder is
  }
  // The names are read before anything is removed, so removing does not
  // disturb the reading of the folder.
  std::vector<std::string> names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  for (const auto& n : names) {
    struct stat est{};
    int err = 0;
    if (::fstatat(fd, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno == ENOENT ? 0 : errno;
    } else if (S_ISDIR(est.st_mode)) {
      err = remove_entry_at(fd, n, top ? top : &here, depth + 1);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (first == 0) first = err;
  }
  ::closedir(d);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

std::optional<std::chrono::seconds> child_time_limit(std::string_view program, const std::vector<std::string>& args) {
  if (program == kInstalledTool && !args.empty() && (args[0] == "unenroll" || args[0] == "unisolate"))
    return kNetworkLimit;
  if (program == "sudo" && std::find(args.begin(), args.end(), "disconnect") != args.end()) return kDisconnectLimit;
  return std::nullopt;
}

std::string security_profile_value(std::string_view status_text) {
  std::string text = util::utf8_lossy(status_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.rfind("security profile", 0) != 0) continue;
    auto first = line.find(':');
    if (first == std::string_view::npos) return {};
    std::string_view value = line.substr(first + 1);
    value = value.substr(0, value.find(':'));
    return std::string(util::trim_white_space(value));
  }
  return {};
}

bool needs_hardening_revert(std::string_view profile) {
  if (util::char_count(profile) < 8) return false;
  return profile.rfind("balanced", 0) == 0 || profile.rfind("fortress", 0) == 0;
}

std::string organisation_name(std::string_view status_json) {
  const std::string fallback = "your company";
  auto v = util::parse_strict(status_json);
  if (!v.ok() || !v->is_object()) return fallback;
  auto data = v->find("data");
  if (data == v->end() || !data->is_object()) return fallback;
  auto name = data->find("org_name");
  if (name == data->end() || !name->is_string()) return fallback;
  const auto& text = name->get_ref<const std::string&>();
  if (util::trim_white_space(text).empty()) return fallback;
  return text;
}

std::string finished_event_json(bool keep_chats, bool is_admin) {
  const char* item = keep_chats ? "kept" : is_admin ? "all" : "employee";
  util::JsonWriter w;
  w.begin_object().key("name").str("uninstall.finished").key("item").str(item).key("client").str("cli").end_object();
  return std::move(w).text();
}

int remove_product_path(const std::string& path) {
  // Looked at without following: a link, to a folder or not, is unlinked.
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(lst.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  auto slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno == ENOENT ? 0 : errno;
  int err = remove_entry_at(parent_fd, name, nullptr, 0);
  ::close(parent_fd);
  return err;
}

std::optional<CliError> uninstall(bool yes, bool all) {
  return Uninstaller(yes, all).run();
}

}  // namespace velko::cli
