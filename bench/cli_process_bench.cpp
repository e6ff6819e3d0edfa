// Whole-process cost of the tool's hot paths next to a bare process start:
// `velko hook` fed a typical tool call, and `velko ping` against a peer
// that answers at once, each compared with /bin/true. The goal is at most
// three times a bare start. Each iteration of the tool's benchmarks also
// starts /bin/true, so the counters `x_true` (mean against mean) and
// `best_x_true` (best against best) compare runs taken under the same load
// on a shared machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Runs the tool's `argv` once per iteration next to one /bin/true, reports
// the tool's time, and sets the comparison counters.
void compare_with_true(benchmark::State& state, const std::vector<std::string>& argv, const char* stdin_path) {
  using Clock = std::chrono::steady_clock;
  double sum_tool = 0, sum_true = 0, best_tool = 1e9, best_true = 1e9;
  for (auto _ : state) {
    auto t0 = Clock::now();
    spawn_wait({"/bin/true"}, "/dev/null");
    auto t1 = Clock::now();
    spawn_wait(argv, stdin_path);
    auto t2 = Clock::now();
    double bare = std::chrono::duration<double>(t1 - t0).count();
    double tool = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(tool);
    sum_true += bare;
    sum_tool += tool;
    best_true = std::min(best_true, bare);
    best_tool = std::min(best_tool, tool);
  }
  if (sum_true > 0) {
    state.counters["true_us"] = sum_true * 1e6 / double(state.iterations());
    state.counters["x_true"] = sum_tool / sum_true;
    state.counters["best_x_true"] = best_tool / best_true;
  }
}

void BM_BareTrue(benchmark::State& state) {
  for (auto _ : state) spawn_wait({"/bin/true"}, "/dev/null");
}
BENCHMARK(BM_BareTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_VelkoHook(benchmark::State& state) {
  std::string input = (std::filesystem::temp_directory_path() / "velko-bench-hook.json").string();
  std::ofstream(input) << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status --short"},"cwd":"/Users/alice/src","session_id":"abc"})";
  const std::string bin = velko_path();
  compare_with_true(state, {bin, "hook"}, input.c_str());
  std::remove(input.c_str());
}
BENCHMARK(BM_VelkoHook)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
  compare_with_true(state, {bin, "--socket", path, "ping"}, "/dev/null");
  stop = true;
  ::shutdown(srv, SHUT_RDWR);
  peer.join();
  ::close(srv);
  ::unlink(path.c_str());
}
BENCHMARK(BM_VelkoPing)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
