// `velko uninstall` run for real, as root, inside a private mount and network
// namespace, chrooted into a temporary root: the system's /usr seen through
// an overlay that adds stand-ins for the macOS tools (uninstall_standin.sh,
// which logs every call to /log/calls), a /usr/local of the test's own with a
// stand-in for the installed tool, and the product's folders as plain
// folders. The network namespace has no way out: the final event goes to a
// loopback backend stand-in (event_backend.py) or to nothing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives the same empty string as an empty one. `run` relies on this:
// when no call or event was logged, the file is missing and the list simply stays empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `run` fills this from files that the namespace script leaves in the test's folder, because
// nothing else comes back from the namespace.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> calls;  // one line per stand-in call, in order
  std::string post;                // what the namespace's after-run commands printed
  std::vector<std::string> events;  // requests the backend stand-in got, as JSON lines
  double seconds = 0;               // how long the run took, namespace set-up included
};

// The product's paths, as the fixture lays them out.
const char* const kProductPaths[] = {
    "Library/LaunchDaemons/ai.velko.agent.plist",
    "usr/local/bin/velko-esd",
    "usr/local/share/velko",
    "var/db/velko",
    "var/run/velko.sock",
    "var/log/velko.log",
    "var/log/velko.log.1",
    "var/log/velko.log.2.gz",
    "Library/Application Support/Velko",
    "Applications/Velko.app",
    "Applications/VelkoMenuBar.app",
    "usr/local/bin/velko",
};

const char* const kBackendPort = "18080";

// The event request the backend stand-in records for `item`, with the
// authorization header `bearer` (null when absent).
std::string event(const std::string& item, const std::string& bearer = "null") {
  // The result is compared as text, so key order and spacing matter. The request body is a JSON
  // string inside JSON, which is why its quotes stay escaped: for `employee` the inner part reads
  // \"item\":\"employee\". A `bearer` value must bring its own quotes, since the default is the
  // bare JSON word null.
  return R"({"method": "POST", "path": "/v1/events/script", "content-type": "application/json", "authorization": )" +
         bearer + R"(, "body": "{\"name\":\"uninstall.finished\",\"item\":\")" + item +
         R"(\",\"client\":\"cli\"}"})";
}

// Kept out of `kProductPaths` because it belongs to one user's home. A file of the same name under
// Users/Shared has to survive, so the two are checked separately.
const char* const kAppPrefs = "Users/alice/Library/Preferences/ai.velko.VelkoAiAgent.desktop.plist";

// How `UninstallNamespace::run` runs the program.
struct RunOptions {
  // Tests set these fields with designated initializers, which must follow the order of
  // declaration; moving a field breaks the callers. The text goes through a file, so the program
  // meets end of file right after it.
  std::string input{};    // standard input
  std::string backend{};  // mode of the backend stand-in (event_backend.py); none when empty
  // These run after the standard mounts and still under `set -e`, so a failing command ends the
  // script before the program starts.
  std::string mounts{};   // shell commands run before the program ($R: the root on the host)
  // These run inside the namespace while its mounts still exist, which lets a test look at things
  // the host cannot see afterwards. The program's exit status is already saved by then, so they
  // cannot change it.
  std::string post{};     // shell commands run after it; their output is Outcome::post
  // Standard input, output and error on a terminal (`script`): the output
  // is then both streams as the terminal shows them, input echoed, line
  // ends without "\r".
  bool terminal = false;
};

class UninstallNamespace : public ::testing::Test {
 protected:
  // The checks come before `dir_` is set, so a skipped test leaves it empty and `TearDown` has
  // nothing to delete.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and a chroot";
    if (std::system("command -v unshare >/dev/null && command -v chroot >/dev/null") != 0)
      GTEST_SKIP() << "needs unshare and chroot";
    // This has to follow the two checks above, as the probe itself needs root and `unshare`.
    if (!overlay_works()) GTEST_SKIP() << "needs an overlay mount of /usr with its upper layer in the temporary folder";
    static int counter = 0;
    // The counter gives each tree its own name even when `reset` calls `SetUp` again in the same
    // process: the suffix goes from 1 to 2 while the process id stays.
    dir_ = fs::temp_directory_path() / ("velko-uninstall-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    // An overlay needs its upper and work folders on one filesystem, so both sit side by side
    // here. `usr-local` is later bound over /usr/local.
    for (const char* d : {"upper/bin", "upper/sbin", "work", "usr-local/bin", "usr-local/share"})
      fs::create_directories(dir_ / d);
    // The first four are empty mount points that `run` fills; the others are used as they are.
    for (const char* d : {"usr", "dev", "proc", "etc", "opt", "tmp", "log", "stub", "var/run", "var/log", "var/db"})
      fs::create_directories(root_ / d);
    // The links are relative, so they lead into the overlaid usr both from the host and after the
    // chroot. Without them, paths such as /bin/sh or a program loader below /lib64 would not
    // resolve.
    for (const char* l : {"bin", "sbin", "lib", "lib64"}) fs::create_symlink(std::string("usr/") + l, root_ / l);
    fs::copy_file(VELKO_BIN, root_ / "opt/velko");

    const fs::path standin = fs::path(VELKO_TEST_DIR) / "uninstall_standin.sh";
    // One script is installed under many names. In the overlay's upper layer it hides the host's
    // own `id`, `stat` and `sudo` inside the namespace, while the host's /usr stays untouched.
    for (const char* tool : {"id", "stat", "dscl", "sudo", "launchctl", "pkill", "defaults", "pkgutil"})
      install_tool(standin, dir_ / "upper/bin" / tool);
    install_tool(standin, dir_ / "upper/sbin/pfctl");
    install_tool(standin, dir_ / "usr-local/bin/velko");
    write(dir_ / "usr-local/bin/velko-esd", "daemon");
    write(dir_ / "usr-local/share/velko/rules/r.yml", "rule");

    // The installed product.
    write(root_ / "Library/LaunchDaemons/ai.velko.agent.plist", "plist");
    // Files with neutral names or the content `keep` sit next to the product's own, so that a
    // removal that reaches too far shows up.
    write(root_ / "Library/LaunchDaemons/other.plist", "other");
    write(root_ / "var/db/velko/state.db", "db");
    write(root_ / "var/db/velko/quarantine/q1", "malware");
    // A plain empty file is enough here, as the tests only ask whether the path still exists.
    write(root_ / "var/run/velko.sock", "");
    write(root_ / "var/log/velko.log", "log");
    write(root_ / "var/log/velko.log.1", "old");
    write(root_ / "var/log/velko.log.2.gz", "older");
    write(root_ / "var/log/system.log", "keep");
    write(root_ / "Library/Application Support/Velko/VelkoES.app/x", "es");
    write(root_ / "Library/Application Support/Other/y", "keep");
    write(root_ / "Applications/Velko.app/Contents/MacOS/Velko", "app");
    write(root_ / "Applications/VelkoMenuBar.app/Contents/MacOS/VelkoMenuBar", "menu");
    write(root_ / "Applications/Other.app/x", "keep");

    // People: alice (501) at the console, the root-owned Shared folder and a
    // guest folder without a Library.
    write(root_ / "stub/users", "501 alice\n503 guest\n0 root\n");
    write(root_ / "stub/console_user", "alice\n");
    write(root_ / "Users/alice/.config/velko/join_token", "vkj_join\n");
    write(root_ / kAppPrefs, "prefs");
    write(root_ / "Users/alice/Library/Preferences/other.plist", "keep");
    write(root_ / "Users/Shared/Library/Preferences/ai.velko.VelkoAiAgent.desktop.plist", "root's");
    fs::create_directories(root_ / "Users/guest");
    // This comes after the writes, which create everything as root. The owner matters: the
    // expected preference calls look up user 501 by number, and the same file in the root-owned
    // Shared folder is left alone.
    chown_tree(root_ / "Users/alice", 501);
    chown_tree(root_ / "Users/guest", 503);
  }

  // Whether /usr can be overlaid from the temporary folder (not so when
  // that folder is itself on an overlay, as in some containers).
  static bool overlay_works() {
    // A function-local static runs the probe once per process, although each `SetUp` asks for the
    // answer.
    static const bool works = [] {
      // The probe tries the same kind of mount as `run`. It saves the mount's status before
      // cleaning up, so the exit code tells about the mount and not about `rm`. The unmount comes
      // first so that `rm` works on plain folders and not through the overlay.
      const std::string probe =
          "unshare --mount --propagation private sh -c 'd=$(mktemp -d) && mkdir $d/u $d/w $d/m && "
          "mount -t overlay overlay -o lowerdir=/usr,upperdir=$d/u,workdir=$d/w $d/m; r=$?; umount $d/m 2>/dev/null; "
          "rm -rf $d; exit $r' >/dev/null 2>&1";
      return std::system(probe.c_str()) == 0;
    }();
    return works;
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A fresh tree for the next row of a table.
  void reset() {
    TearDown();
    SetUp();
  }

  // Missing parent folders are created and an existing file is replaced, which lets a test
  // override a value from `SetUp`.
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static void install_tool(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Sets mode 0755 whatever the mode of the script in the source tree, so that it can be
    // executed under each tool's name.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
  static void chown_tree(const fs::path& p, uid_t uid) {
    // `lchown` changes a link itself and not its target. The user id also serves as group id.
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  }
  // The path as the program sees it, on the host: /usr/local lives apart.
  fs::path host(const std::string& rel) const {
    // The bind mount exists only inside the namespace; on the host, root/usr is an empty folder.
    // The 10 is the length of `usr/local/`, so `usr/local/bin/velko` becomes `usr-local/bin/velko`
    // in the test's folder.
    if (rel.rfind("usr/local/", 0) == 0) return dir_ / "usr-local" / rel.substr(10);
    return root_ / rel;
  }
  bool present(const std::string& rel) const {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link still counts as present.
    // That is what the tests on removed links need.
    return fs::symlink_status(host(rel), ec).type() != fs::file_type::not_found;
  }
  // The newline is not part of the key: the expected header is `Bearer vka_secret` without it.
  void admin(const std::string& key = "vka_secret") { write(root_ / "Users/alice/.config/velko/admin_token", key + "\n"); }
  void daemon_up(const std::string& profile, const std::string& org = "Acme") {
    write(root_ / "stub/status.json", R"({"ok":true,"data":{"org_name":")" + org + R"("}})");
    write(root_ / "stub/status.txt", "version              : 0.3.84\nsecurity profile     : " + profile + "\n");
    write(root_ / "stub/unenroll.txt", "device removed\n");
  }


  // Runs `velko` with `args` inside the namespace. The program's backend is
  // always the stand-in's loopback address, whether it is running or not.
  Outcome run(const std::string& args, const RunOptions& o = {}) {
    write(dir_ / "in", o.input);
    const std::string d = dir_.string(), r = root_.string();
    std::string start_backend;
    if (!o.backend.empty())
      // The stand-in opens events.ready once it listens; made a FIFO here,
      // reading it waits for that (five seconds at most).
      start_backend = "rm -f " + d + "/events.ready; mkfifo " + d + "/events.ready\n/usr/bin/python3 " +
                      std::string(VELKO_TEST_DIR) + "/event_backend.py " + d + "/events " + kBackendPort + " " +
                      o.backend + " & backend=$!\ntimeout 5 cat " + d + "/events.ready >/dev/null\n";
    // `env -i` keeps the host's environment out of the run, so only the variables listed here
    // reach the program.
    std::string program = "env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root VELKO_TEST_BACKEND_URL=http://127.0.0.1:" +
                          std::string(kBackendPort) + " chroot \"$R\" /opt/velko " + args;
    // On a terminal the time limit stays outside `script`: `timeout` puts
    // what it runs in a process group of its own, and a program outside the
    // terminal's foreground group that reads from it is stopped. `script`
    // runs the command with $SHELL, which is pinned for the same reason.
    if (o.terminal)
      program = "SHELL=/bin/sh timeout 60 script -qec '" + program + "' /dev/null";
    else
      program = "timeout 60 " + program;
    // `R` is exported because in terminal mode the command sits in single quotes, and only the
    // shell started by `script` expands it. The overlay must be mounted before /usr/local is
    // bound, or it would hide the binding. `set -e` stops on a failed mount; `set +e` then lets
    // the script go on to record a non-zero exit status.
    std::string script = "export R='" + r + "'\nset -e\n"
                         "mount -t overlay overlay -o lowerdir=/usr,upperdir=" + d + "/upper,workdir=" + d +
                         "/work \"$R/usr\"\n"
                         "mount --bind " + d + "/usr-local \"$R/usr/local\"\n"
                         "mount --bind /dev \"$R/dev\"\n"
                         "mount --bind /etc \"$R/etc\"\n"
                         "mount -t proc proc \"$R/proc\"\n" +
                         o.mounts + "\nset +e\n" + start_backend + program + " <" + d + "/in >" + d + "/out 2>" + d +
                         "/err\n"
                         "echo $? >" + d + "/status\n" +
                         o.post +
                         // The stand-in ends with the run: `sh` has no job
                         // control, so it is named by its process id.
                         "\nif [ -n \"${backend:-}\" ]; then kill \"$backend\"; wait \"$backend\"; fi 2>/dev/null\n";
    // The script goes into a file rather than behind `sh -c`, since it contains both kinds of
    // quotes itself.
    write(dir_ / "ns.sh", script);
    // The program's own streams are redirected inside the script, so this file gets the output of
    // the other commands: mount errors would appear here along with the output of `post`.
    std::string cmd = "unshare --mount --net --propagation private sh " + d + "/ns.sh >" + d + "/post 2>&1";
    auto started = std::chrono::steady_clock::now();
    (void)std::system(cmd.c_str());
    Outcome out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    out.status = std::atoi(slurp(dir_ / "status").c_str());
    out.out = slurp(dir_ / "out");
    // A terminal ends lines with a carriage return and a newline; dropping the former lets the
    // tests compare with plain newlines.
    if (o.terminal) std::erase(out.out, '\r');
    out.err = slurp(dir_ / "err");
    out.post = slurp(dir_ / "post");
    std::istringstream calls(slurp(root_ / "log/calls"));
    for (std::string line; std::getline(calls, line);) out.calls.push_back(line);
    // Removing the logs makes each run report only its own calls and events. `fs::remove` accepts
    // a missing file, which is the normal case when nothing was logged.
    fs::remove(root_ / "log/calls");
    std::istringstream events(slurp(dir_ / "events"));
    for (std::string line; std::getline(events, line);) out.events.push_back(line);
    fs::remove(dir_ / "events");
    fs::remove(dir_ / "events.ready");
    return out;
  }

  // `dir_` also holds the run's input, output and script, out of the program's sight; `root_` is
  // the folder below it that the program sees as /.
  fs::path dir_, root_;
};

const std::string kFarewell =
    "Velko removed. System-extension/FDA entries may linger in System Settings until reboot (cosmetic).\n";
// This is matched character by character as one logged argument, so order, quoting and the single
// spaces between the pieces count. $HOME stays literal here and is expanded by the user's shell.
const std::string kPrefsScript =
    R"(rm -rf "$HOME/Library/Preferences/ai.velko.VelkoAiAgent.desktop.plist" )"
    R"("$HOME/Library/Saved Application State/ai.velko.VelkoAiAgent.desktop.savedState" )"
    R"("$HOME/Library/Caches/ai.velko.VelkoAiAgent.desktop" "$HOME/Library/HTTPStorages/ai.velko.VelkoAiAgent.desktop" )"
    R"("$HOME/Library/HTTPStorages/ai.velko.VelkoAiAgent.desktop.binarycookies" )"
    R"("$HOME/Library/WebKit/ai.velko.VelkoAiAgent.desktop")";
// Each entry is the tool's path and its arguments joined by bars. The lists are compared in order,
// so the service must be booted out before any process is killed.
const std::vector<std::string> kStopCalls = {
    "/usr/bin/launchctl|bootout|system|/Library/LaunchDaemons/ai.velko.agent.plist",
    "/usr/bin/pkill|-f|velko-esd",
    "/usr/bin/pkill|-f|VelkoMenuBar",
    "/usr/bin/pkill|-f|Velko.app",
};
// The `defaults` line directly after its `sudo` line is the nested call: the command handed to
// `sudo` logs itself too. Only 501 appears, so the guest home without a Library causes no call.
const std::vector<std::string> kPrefsCalls = {
    "/usr/bin/id|-nu|501",
    "/usr/bin/sudo|-u|alice|-H|defaults|delete|ai.velko.VelkoAiAgent.desktop",
    "/usr/bin/defaults|delete|ai.velko.VelkoAiAgent.desktop",
    "/usr/bin/sudo|-u|alice|-H|sh|-c|" + kPrefsScript,
};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The test process is root, so the refusal is provoked through the answer of `id -u`. That this is
// the sole logged call shows the check comes before any other step.
TEST_F(UninstallNamespace, RefusesWithoutRootAndChangesNothing) {
  write(root_ / "stub/euid", "501\n");
  auto r = run("uninstall --yes");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: uninstall must run as root — try: sudo velko uninstall\n");
  EXPECT_EQ(r.calls, std::vector<std::string>{"/usr/bin/id|-u"});
  for (const char* p : kProductPaths) EXPECT_TRUE(present(p)) << p;
}

TEST_F(UninstallNamespace, GoesOnOnlyForAYesAnswer) {
  const std::string prompt =
      "Remove Velko from this machine (daemon, binaries, content, local state, menu-bar app)? [y/N] ";
  struct Row {
    const char* input;
    bool proceeds;
  };
  // An empty answer, or end of input, means no. Blanks around the answer are ignored and a capital
  // Y counts, but YES does not; `yes` is accepted even without a newline.
  const Row rows[] = {{"", false}, {"\n", false}, {"n\n", false}, {"YES\n", false}, {"ye\n", false},
                      {" Y \n", true}, {"yes", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    reset();
    auto r = run("uninstall", {.input = row.input});
    // Declining is not an error: the status is 0 in both cases, and only the output and the tree
    // tell them apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, prompt);
    if (!row.proceeds) {
      EXPECT_EQ(r.out, "aborted\n");
      EXPECT_EQ(r.calls, std::vector<std::string>{"/usr/bin/id|-u"});
      for (const char* p : kProductPaths) EXPECT_TRUE(present(p)) << p;
    } else {
      EXPECT_NE(r.out.find(kFarewell), std::string::npos) << r.out;
      EXPECT_FALSE(present("var/db/velko"));
    }
  }
}

TEST_F(UninstallNamespace, EmployeeAtTheConsoleLosesEverything) {
  // `essential` is the baseline profile, so no step to revert hardening is expected. With no admin
  // key written, the event is `employee` and has no authorization.
  daemon_up("essential");
  auto r = run("uninstall --yes", {.backend = "answer"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "==> removing this device from its organization\n"
            "device removed\n"
            "==> stopping daemon and processes\n"
            "==> disconnecting AI assistants\n"
            "==> removing the app's preferences\n"
            "==> removing files\n" +
                kFarewell);
  const std::string app = "/Applications/Velko.app/Contents/MacOS/Velko";
  // Calls to the installed tool and to the app's own binary need those files on disk, so they have
  // to come before the file removal. Unenrolling also comes before the daemon is stopped.
  EXPECT_EQ(r.calls, join({{"/usr/bin/id|-u", "/usr/bin/stat|-f|%Su|/dev/console",
                            "/usr/bin/dscl|.|-read|/Users/alice|NFSHomeDirectory", "/usr/local/bin/velko|--json|status",
                            "/usr/local/bin/velko|status", "/usr/local/bin/velko|unenroll"},
                           kStopCalls,
                           {"/usr/bin/id|-u|alice", "/usr/bin/launchctl|asuser|501|sudo|-u|alice|-H|" + app + "|--keychain-forget",
                            "/usr/bin/sudo|-u|alice|-H|/usr/local/bin/velko|disconnect", "/usr/local/bin/velko|disconnect",
                            "/usr/bin/sudo|-u|alice|-H|sh|-c|rm -rf \"$HOME/.config/velko\"", "/usr/bin/id|-u|alice",
                            "/usr/bin/launchctl|asuser|501|sudo|-u|alice|-H|" + app + "|--login-item-forget"},
                           kPrefsCalls,
                           {"/usr/bin/pkgutil|--forget|ai.velko.installer"}}));
  for (const char* p : kProductPaths) EXPECT_FALSE(present(p)) << p;
  // Neighbours in the same folders as the removed files. The last one has the name of the app's
  // preferences but belongs to root.
  for (const char* p : {"var/log/system.log", "Library/LaunchDaemons/other.plist", "Library/Application Support/Other/y",
                        "Applications/Other.app/x", "Users/alice/Library/Preferences/other.plist",
                        "Users/Shared/Library/Preferences/ai.velko.VelkoAiAgent.desktop.plist"})
    EXPECT_TRUE(present(p)) << p;
  EXPECT_FALSE(present("Users/alice/.config/velko"));
  EXPECT_FALSE(present(kAppPrefs));
  EXPECT_EQ(r.events, std::vector<std::string>{event("employee")});
}

TEST_F(UninstallNamespace, AdminKeepsTheChatsWithYes) {
  admin();
  daemon_up("balanced", "Acme Corp");
  write(root_ / "var/db/velko/isolation.pf-was-enabled", "1");  // only this one of the two files
  auto r = run("uninstall --yes", {.backend = "answer"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "==> reverting hardening to baseline first (balanced is applied — this can take a few minutes)\n"
            "==> removing this device from its organization\n"
            "device removed\n"
            "==> removing network isolation first\n"
            "==> stopping daemon and processes\n"
            "==> keeping your AI chats connected to Acme Corp\n"
            "==> removing the app's preferences\n"
            "==> removing files\n" +
                kFarewell +
                "\nYour AI chats stay connected to Acme Corp: you are still its admin.\n"
                "  Install Velko again any time and choose to rejoin Acme Corp.\n"
                "  To remove the chat connections too:  curl -sSf https://get.velko.ai/uninstall.sh | sudo sh -s -- --all\n");
  const std::string app = "/Applications/Velko.app/Contents/MacOS/Velko";
  // Without `stub/unisolate.ok` the tool's `unisolate` is followed by two `pfctl` calls, which
  // flush the rules and load the system's own file. Keeping the chats replaces a plain
  // `disconnect` by `--keep-chats`, leaves out `--keychain-forget` and deletes only the join
  // token.
  EXPECT_EQ(r.calls, join({{"/usr/bin/id|-u", "/usr/bin/stat|-f|%Su|/dev/console",
                            "/usr/bin/dscl|.|-read|/Users/alice|NFSHomeDirectory", "/usr/local/bin/velko|--json|status",
                            "/usr/local/bin/velko|status", "/usr/local/bin/velko|cis|apply|essential",
                            "/usr/local/bin/velko|unenroll", "/usr/local/bin/velko|unisolate", "/sbin/pfctl|-F|all",
                            "/sbin/pfctl|-f|/etc/pf.conf"},
                           kStopCalls,
                           {"/usr/bin/sudo|-u|alice|-H|/usr/local/bin/velko|disconnect|--keep-chats",
                            "/usr/local/bin/velko|disconnect|--keep-chats",
                            "/usr/bin/sudo|-u|alice|-H|sh|-c|rm -f \"$HOME/.config/velko/join_token\"",
                            "/usr/bin/id|-u|alice",
                            "/usr/bin/launchctl|asuser|501|sudo|-u|alice|-H|" + app + "|--login-item-forget"},
                           kPrefsCalls,
                           {"/usr/bin/pkgutil|--forget|ai.velko.installer"}}));
  EXPECT_TRUE(present("Users/alice/.config/velko/admin_token"));
  EXPECT_FALSE(present("Users/alice/.config/velko/join_token"));
  for (const char* p : kProductPaths) EXPECT_FALSE(present(p)) << p;
  // Only the `kept` outcome sends the admin key along; `all` and `employee` go without
  // authorization.
  EXPECT_EQ(r.events, std::vector<std::string>{event("kept", "\"Bearer vka_secret\"")});
}

// The organisation's name comes from the backend through the daemon; its
// control sequences must not reach the terminal in the question or the
// lines that name it.
TEST_F(UninstallNamespace, OrganisationNameWithEscapeSequencesIsFiltered) {
  admin();
  daemon_up("essential", R"(Acme\u001b]0;owned\u0007\u001b[2J\nCorp)");
  auto r = run("uninstall --yes", {.backend = "answer"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  // Each control character becomes one replacement character and the printable rest stays. The
  // escape before `]0;`, the bell and the escape before `[2J`, and the newline before `Corp` make
  // four.
  const std::string shown = "Acme\uFFFD]0;owned\uFFFD\uFFFD[2J\uFFFDCorp";
  EXPECT_NE(r.out.find("==> keeping your AI chats connected to " + shown + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Your AI chats stay connected to " + shown + ": you are still its admin.\n"), std::string::npos)
      << r.out;
}

TEST_F(UninstallNamespace, AdminAtATerminalIsAskedAboutTheChats) {
  struct Row {
    const char* input;
    bool kept;
  };
  // The first line answers the removal question, the second the one about the chats. There an
  // empty line means yes, so chats are lost only after an explicit other answer such as `n` or
  // `nope`.
  const Row rows[] = {{"y\n\n", true}, {"y\nyes\n", true}, {"y\nn\n", false}, {"y\nnope\n", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    reset();
    admin();
    daemon_up("essential");
    auto r = run("uninstall", {.input = row.input, .backend = "answer", .terminal = true});
    EXPECT_EQ(r.status, 0);
    const std::string questions =
        "Remove Velko from this machine (daemon, binaries, content, local state, menu-bar app)? [y/N] "
        "Keep your AI chats connected to Acme? You stay admin and can manage it from your chat. [Y/n] ";
    EXPECT_NE(r.out.find(questions), std::string::npos) << r.out;
    const std::string disconnect = row.kept ? "/usr/local/bin/velko|disconnect|--keep-chats" : "/usr/local/bin/velko|disconnect";
    EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), disconnect), r.calls.end());
    EXPECT_EQ(present("Users/alice/.config/velko/admin_token"), row.kept);
    EXPECT_EQ(r.out.find("Your AI chats stay connected to Acme") != std::string::npos, row.kept) << r.out;
    // An admin who declines is reported as `all`, not `employee`, and without the key.
    EXPECT_EQ(r.events, std::vector<std::string>{row.kept ? event("kept", "\"Bearer vka_secret\"") : event("all")});
  }
}

TEST_F(UninstallNamespace, AdminWithAllOrWithANonKeyLosesTheChats) {
  struct Row {
    const char* name;
    std::string key;
    std::string args;
    std::string item;
  };
  // `--all` overrides a valid admin key. The other two rows show that a join token and a bare
  // `vka` without the underscore do not make an admin, so the event says `employee`.
  const Row rows[] = {
      {"all", "vka_secret", "uninstall --yes --all", "all"},
      {"not an admin key", "vkj_join", "uninstall --yes", "employee"},
      {"prefix only", "vka", "uninstall --yes", "employee"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    admin(row.key);
    daemon_up("fortress-strict");
    auto r = run(row.args, {.backend = "answer"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("(fortress-strict is applied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("==> disconnecting AI assistants\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("keeping your AI chats"), std::string::npos) << r.out;
    // The farewell must be the very end here; the notes about kept chats would follow it
    // otherwise.
    EXPECT_EQ(r.out.substr(r.out.size() - kFarewell.size()), kFarewell);
    EXPECT_FALSE(present("Users/alice/.config/velko"));
    EXPECT_EQ(r.events, std::vector<std::string>{event(row.item)});
  }
}

TEST_F(UninstallNamespace, NobodyAtTheConsoleAndNoDaemon) {
  // Root at the console and an empty answer are treated alike: no home folder is looked up, so the
  // admin key written below goes unused and the event is `employee`.
  for (const char* console : {"root\n", ""}) {
    SCOPED_TRACE(console);
    reset();
    admin();
    write(root_ / "stub/console_user", console);
    write(root_ / "var/db/velko/isolation.pf.conf", "block all");
    // With this file `unisolate` succeeds, so the output says `isolation lifted` and the `pfctl`
    // fallback is absent from the calls.
    write(root_ / "stub/unisolate.ok", "");
    fs::remove_all(root_ / "Applications/Velko.app");
    // A backend that never answers holds the end for its 2 seconds at most.
    auto r = run("uninstall --yes", {.backend = "silent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // the paths that were never there are no warning
    EXPECT_EQ(r.out,
              "==> removing this device from its organization\n"
              "  (backend not reachable — an admin can remove it with remove_device)\n"
              "==> removing network isolation first\n"
              "isolation lifted\n"
              "==> stopping daemon and processes\n"
              "==> removing the app's preferences\n"
              "==> removing files\n" +
                  kFarewell);
    EXPECT_EQ(r.calls, join({{"/usr/bin/id|-u", "/usr/bin/stat|-f|%Su|/dev/console", "/usr/local/bin/velko|--json|status",
                              "/usr/local/bin/velko|status", "/usr/local/bin/velko|unenroll",
                              "/usr/local/bin/velko|unisolate"},
                             kStopCalls, kPrefsCalls, {"/usr/bin/pkgutil|--forget|ai.velko.installer"}}));
    // Nobody's account was cleaned, only the app's preferences.
    EXPECT_TRUE(present("Users/alice/.config/velko/join_token"));
    EXPECT_FALSE(present(kAppPrefs));
    EXPECT_EQ(r.events, std::vector<std::string>{event("employee")});
    // The bound leaves room for the namespace set-up, yet lies far below the 60 second limit in
    // `run`, so a wait without an end of its own would fail here.
    EXPECT_LT(r.seconds, 10);
  }
}

TEST_F(UninstallNamespace, RemovalNeverLeavesTheProductsFolders) {
  write(root_ / "outside/keep/file", "keep");
  write(root_ / "outside/file", "keep");
  write(root_ / "outside/content/rules", "keep");
  write(root_ / "outside/mounted/file", "keep");
  // Absolute targets resolve inside the chroot, so these links lead to the `outside` folder of the
  // test's root. The removal must delete the links and leave what they point to.
  fs::create_symlink("/outside/keep", root_ / "var/db/velko/dir-link");
  fs::create_symlink("/outside/file", root_ / "var/db/velko/file-link");
  fs::create_symlink("../../../outside", root_ / "Library/Application Support/Velko/VelkoES.app/up");
  fs::create_symlink("/outside/gone", root_ / "Applications/VelkoMenuBar.app/dangling");
  fs::remove_all(dir_ / "usr-local/share/velko");
  // Here the product path itself is the link, not something below it: the link has to go while the
  // folder behind it keeps its rules.
  fs::create_symlink("/outside/content", dir_ / "usr-local/share/velko");
  fs::create_symlink("/outside/file", root_ / "var/log/velko.log.3");
  // The mount point must exist before `run`, whose extra mount command binds another folder onto
  // it.
  fs::create_directories(root_ / "var/db/velko/mnt");
  auto r = run("uninstall --yes", {.mounts = "mount --bind \"$R/outside/mounted\" \"$R/var/db/velko/mnt\"",
                                   .post = "ls \"$R/var/db/velko/mnt\""});
  EXPECT_EQ(r.status, 0);
  // The folder mounted below the state folder is left, and said so.
  EXPECT_EQ(r.err, "  warn: /var/db/velko: Invalid cross-device link\n");
  // Listed inside the namespace while the binding is still in place; on the host the mount point
  // is just an empty folder.
  EXPECT_EQ(r.post, "file\n");
  for (const char* p : {"outside/keep/file", "outside/file", "outside/content/rules", "outside/mounted/file"})
    EXPECT_TRUE(present(p)) << p;
  // A mount left below the state folder must not stop the rest: its other entries and the later
  // product paths are still removed.
  for (const char* p : {"usr/local/share/velko", "var/log/velko.log.3", "Library/Application Support/Velko",
                        "Applications/VelkoMenuBar.app", "var/db/velko/dir-link", "var/db/velko/state.db"})
    EXPECT_FALSE(present(p)) << p;
  EXPECT_TRUE(present("var/db/velko/mnt"));
  EXPECT_EQ(r.out.substr(r.out.size() - kFarewell.size()), kFarewell);
}

}  // namespace
