// Whole-process cost of the tool's hot paths next to a bare process start:
// `velko hook` fed a typical tool call, and `velko ping` against a peer
// that answers at once, each compared with /bin/true.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string velko_path() {
  if (const char* p = std::getenv("VELKO_BIN")) return p;
  return (std::filesystem::path(VELKO_BUILD_DIR) / "cli" / "velko").string();
}

// Spawns `argv` with standard input from `stdin_path` and waits for it.
void spawn_wait(const std::vector<std::string>& argv, const char* stdin_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_BareTrue(benchmark::State& state) {
  for (auto _ : state) spawn_wait({"/bin/true"}, "/dev/null");
}
BENCHMARK(BM_BareTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_VelkoHook(benchmark::State& state) {
  std::string input = (std::filesystem::temp_directory_path() / "velko-bench-hook.json").string();
  std::ofstream(input) << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short"},"cwd":"/Users/alice/src","session_id":"abc"})";
  const std::string bin = velko_path();
  for (auto _ : state) spawn_wait({bin, "hook"}, input.c_str());
  std::remove(input.c_str());
}
BENCHMARK(BM_VelkoHook)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_VelkoPing(benchmark::State& state) {
  std::string path = (std::filesystem::temp_directory_path() / "velko-bench-ping.sock").string();
  ::unlink(path.c_str());
  int srv = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 64) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      int c = ::accept(srv, nullptr, nullptr);
      if (c < 0) break;
      char buf[256];
      (void)!::read(c, buf, sizeof buf);
      const char reply[] = "{\"ok\":true,\"data\":{\"pong\":true}}\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  });
  const std::string bin = velko_path();
  for (auto _ : state) spawn_wait({bin, "--socket", path, "ping"}, "/dev/null");
  stop = true;
  ::shutdown(srv, SHUT_RDWR);
  peer.join();
  ::close(srv);
  ::unlink(path.c_str());
}
BENCHMARK(BM_VelkoPing)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
