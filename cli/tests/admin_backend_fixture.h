// The admin-API test double (admin_backend.py) as a test fixture, and a
// runner of the built `velko` with a clean environment.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velko::cli::testing {

using Json = nlohmann::ordered_json;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path fresh_dir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// True when Debian's python3 has aiohttp (scripts/install-deps installs it).
inline bool have_aiohttp() { return std::system("/usr/bin/python3 -c 'import aiohttp' >/dev/null 2>&1") == 0; }

// One running double. Its answers are set per route; the requests it saw are
// read back in order.
class AdminBackend {
 public:
  // With `cert` and `key` the double speaks TLS.
  explicit AdminBackend(const std::string& cert = "", const std::string& key = "") {
    dir_ = fresh_dir("velko-admin-backend");
    write_routes();
    // The double renames its port file into place once it listens.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) ::inotify_add_watch(watch, dir_.c_str(), IN_MOVED_TO);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      std::string script = std::string(VELKO_CLI_TEST_DIR) + "/admin_backend.py";
      std::string d = dir_.string();
      if (cert.empty()) {
        ::execl("/usr/bin/python3", "python3", script.c_str(), d.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/python3", "python3", script.c_str(), d.c_str(), cert.c_str(), key.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // Waits for the port, or for the double to end, ten seconds at most.
    const int ended = int(::syscall(SYS_pidfd_open, pid_, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch >= 0 && !std::filesystem::exists(dir_ / "port")) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(fds, ended >= 0 ? 2 : 1, int(left.count())) > 0 && (fds[1].revents & POLLIN)) break;
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    if (ended >= 0) ::close(ended);
    if (watch >= 0) ::close(watch);
    port_ = slurp(dir_ / "port");
  }
  ~AdminBackend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  AdminBackend(const AdminBackend&) = delete;
  AdminBackend& operator=(const AdminBackend&) = delete;

  bool up() const { return !port_.empty(); }
  std::string url(const std::string& scheme = "http") const { return scheme + "://127.0.0.1:" + port_; }

  // Answers "METHOD /path" with `status` and the JSON `body`.
  void answer(const std::string& route, int status, const Json& body) {
    routes_[route] = Json{{"status", status}, {"json", body}};
    write_routes();
  }
  // Answers with a text body that is no JSON.
  void answer_text(const std::string& route, int status, const std::string& text) {
    routes_[route] = Json{{"status", status}, {"text", text}};
    write_routes();
  }
  // Streams `chunks` as server-sent events; with `hold` the reply stays open.
  void answer_stream(const std::string& route, const std::vector<std::string>& chunks, bool hold) {
    routes_[route] = Json{{"status", 200}, {"chunks", chunks}, {"hold", hold}};
    write_routes();
  }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::istringstream in(slurp(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  void forget_requests() const { std::filesystem::remove(dir_ / "requests.jsonl"); }

 private:
  void write_routes() {
    Json all = Json::object();
    for (const auto& [k, v] : routes_) all[k] = v;
    std::ofstream(dir_ / "routes.tmp") << all.dump();
    std::filesystem::rename(dir_ / "routes.tmp", dir_ / "routes.json");
  }

  std::filesystem::path dir_;
  std::map<std::string, Json> routes_;
  pid_t pid_ = -1;
  std::string port_;
};

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs `velko <args>` under `sh -c` with an environment of PATH, HOME =
// `home` and the `env` assignments (shell words, e.g. "VELKO_ADMIN_TOKEN=x"),
// `input` on standard input.
inline ToolRun run_velko(const std::string& args, const std::string& home, const std::vector<std::string>& env,
                     const std::string& input = "") {
  auto dir = fresh_dir("velko-run");
  std::ofstream(dir / "in") << input;
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home + "'";
  for (const auto& e : env) cmd += " " + e;
  cmd += std::string(" ") + VELKO_BIN + " " + args + " <" + (dir / "in").string() + " >" + (dir / "out").string() +
         " 2>" + (dir / "err").string();
  int rc = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace velko::cli::testing
