// Replayed executions through the daemon's own path: JSON lines written to
// the replay source's Unix socket, parsed, passed through the main client's
// filters, turned into C records and pushed over the C boundary into a core
// started with `velko_agent_start` (all public Sigma rules loaded), then
// detected, responded to and stored as alert rows in the state database.
//
// Each iteration writes one batch over one connection, unpaced (every line is
// answered once the host has pushed it; the host's intake waits while the
// agent's road is full) and waits until the batch's alerts are rows in the
// state database, read through a separate connection. The second argument
// is the batch's size: half the core's event channel, or a burst of 20,000
// alerting executions, far above it.
// "fed_per_sec" is the host's share alone (socket, parsing, filters, C
// records, the push), without the wait for the stored alerts.
// "lag_warnings" counts "event bus lagged" records in the agent log and
// "dropped" the events they lost; both must stay 0, as must "refused" (lines
// not answered "ok"). The host's user notice (a line on standard error per high alert)
// is left out of the callback table so the figures are not those of a
// terminal.
//
// Goal: at least 50,000 executions per second, no lag warning.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core_watch.h"
#include "daemon/event_modes.h"
#include "es/replay_source.h"
#include "host_context.h"
#include "program/boundary_core.h"

#include "benign_execs.h"

namespace {

namespace fs = std::filesystem;
using namespace velko::host;

// Longest wait for one batch's alerts before the run is given up.
constexpr auto kBatchWait = std::chrono::seconds(60);
// Pause between two looks at the stored alerts.
constexpr auto kPollInterval = std::chrono::microseconds(200);

fs::path public_rules() {
  const char* root = std::getenv("VELKO_TESTDATA");
  return fs::path(root ? root : "../shared/testdata") / "sigma-public";
}

// The process's working folder; the agent log stays in the first state
// folder for the life of the process, so every run shares it.
const fs::path& work_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("velko-replay-bench-" + std::to_string(::getpid()));
  return dir;
}

// Every public rule file, from every folder, linked into one Sigma folder.
void link_public_rules(const fs::path& sigma) {
  fs::create_directories(sigma);
  std::error_code ec;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(public_rules(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (!it->is_regular_file() || (ext != ".yml" && ext != ".yaml")) continue;
    fs::create_symlink(it->path(), sigma / (std::to_string(n++) + "_" + it->path().filename().string()), ec);
  }
}

using velko::bench::kBenign;

std::string exec_line(const std::string& path, const std::vector<std::string>& args, uint32_t pid) {
  std::string line = R"({"type":"exec","time":1700000000,"process":{"pid":)" + std::to_string(pid - 1) +
                     R"(,"ppid":1,"euid":501,"path":"/bin/zsh"},"target":{"pid":)" + std::to_string(pid) +
                     R"(,"ppid":)" + std::to_string(pid - 1) + R"(,"euid":501,"path":")" + path + R"("},"args":[)";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? ",\"" : "\"") + args[i] + "\"";
  return line + "]}\n";
}

// One batch of lines; every `match_every`-th one (and the last) matches a
// rule with a command line never seen before, so that no cooldown or repeat
// gate holds it back. Pids far above any real one: nothing is touched.
std::string batch(size_t n, size_t match_every, uint64_t& serial, size_t& matches) {
  std::string out;
  matches = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t pid = 4'000'000 + static_cast<uint32_t>(serial % 50'000);
    if ((i + 1) % match_every == 0 || i + 1 == n) {
      std::string tag;  // letters: digit runs are masked by the repeat key
      for (uint64_t s = ++serial; s; s /= 26) tag.push_back(static_cast<char>('a' + s % 26));
      out += exec_line("/usr/bin/csrutil", {"csrutil", "disable", "--" + tag}, pid);
      ++matches;
    } else {
      const auto& [path, args] = kBenign[(serial++) % kBenign.size()];
      out += exec_line(path, args, pid);
    }
  }
  return out;
}

// Writes `lines` over one connection and reads one reply per line; the
// number of "ok" replies.
size_t feed(const std::string& socket, const std::string& lines, size_t count) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::thread writer([&] {
    for (size_t off = 0; off < lines.size();) {
      ssize_t n = ::send(fd, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  size_t ok = 0, seen = 0;
  std::string pending;
  char buf[65536];
  while (seen < count) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++seen;
      if (pending.compare(start, nl - start, "ok") == 0) ++ok;
    }
    pending.erase(0, start);
  }
  writer.join();
  ::close(fd);
  return ok;
}

// The number of alert rows, through one prepared statement: the highest row
// id, since the benchmark's store only ever gains rows (a count(*) would scan
// the whole table on every look and compete with the daemon for the CPU).
int64_t stored_alerts(sqlite3_stmt* count) {
  int64_t n = -1;
  if (sqlite3_step(count) == SQLITE_ROW) n = sqlite3_column_int64(count, 0);
  sqlite3_reset(count);
  return n;
}

// The "event bus lagged" records of the agent logs, and the events they
// say were lost.
struct Lags {
  size_t records = 0;
  uint64_t dropped = 0;
};
Lags lag_records() {
  Lags lags;
  for (const char* name : {"agent.log", "agent.log.1", "agent.log.2"}) {
    for (const auto& entry : fs::directory_iterator(work_dir())) {
      std::ifstream in(entry.path() / name);
      for (std::string line; std::getline(in, line);) {
        if (line.find("event bus lagged") == std::string::npos) continue;
        ++lags.records;
        if (auto at = line.find("dropped="); at != std::string::npos) {
          lags.dropped += std::strtoull(line.c_str() + at + 8, nullptr, 10);
        }
      }
    }
  }
  return lags;
}

void BM_ReplayedExecs(benchmark::State& state) {
  const size_t match_every = static_cast<size_t>(state.range(0));
  const size_t batch_size = static_cast<size_t>(state.range(1));
  static int run = 0;
  const fs::path dir = work_dir() / ("run" + std::to_string(run++));
  fs::create_directories(dir / "state");
  link_public_rules(dir / "content/sigma/macos");

  daemon::HostConfig config;
  config.content_root = (dir / "content").string();
  config.sigma_dir = (dir / "content/sigma/macos").string();
  config.state_db = (dir / "state/state.db").string();
  config.home = "/";
  config.os_version = "0.0.0";
  HostContext context;
  velko_platform_callbacks callbacks = host_callbacks(&context);
  callbacks.cb_notify = nullptr;

  program::BoundaryCore core;
  auto report = core.start(config, callbacks);
  if (!report) {
    state.SkipWithError("the core did not start");
    return;
  }
  if (report->sigma_rules == 0) {
    state.SkipWithError("no Sigma rules loaded: VELKO_TESTDATA names the public test material");
    return;
  }
  es::ReplaySource source;
  daemon::StdHostLog log;
  source.set_intake_gate(daemon::make_intake_gate(core, log));
  const std::string socket = (dir / "replay.sock").string();
  if (!source.listen(socket).ok()) {
    state.SkipWithError("the replay socket could not be bound");
    return;
  }
  auto client = daemon::start_main_client(source, core);
  sqlite3* db = nullptr;
  if (!client.ok() || sqlite3_open_v2(config.state_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("no main client or no state database");
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT coalesce(max(rowid), 0) FROM alerts", -1, &count, nullptr) != SQLITE_OK) {
    state.SkipWithError("the alerts table cannot be read");
    sqlite3_close(db);
    return;
  }
  const Lags lag_before = lag_records();
  uint64_t refused = 0;

  // Warm-up: one matching execution at a time until the first alert is
  // stored, so that the timed batches meet a running event loop.
  uint64_t serial = 0;
  const auto warm_deadline = std::chrono::steady_clock::now() + kBatchWait;
  while (stored_alerts(count) < 1 && std::chrono::steady_clock::now() < warm_deadline) {
    size_t one = 0;
    feed(socket, batch(1, 1, serial, one), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint64_t execs = 0;
  std::chrono::duration<double> feeding{0};
  int64_t expected = stored_alerts(count);
  for (auto _ : state) {
    state.PauseTiming();
    size_t matches = 0;
    const std::string lines = batch(batch_size, match_every, serial, matches);
    state.ResumeTiming();
    const auto fed_from = std::chrono::steady_clock::now();
    const size_t answered = feed(socket, lines, batch_size);
    feeding += std::chrono::steady_clock::now() - fed_from;
    refused += batch_size - answered;
    expected += static_cast<int64_t>(matches);
    const auto deadline = std::chrono::steady_clock::now() + kBatchWait;
    // Looked at every 200 microseconds: often enough to add little to a
    // batch, seldom enough to leave the cores to the daemon's threads.
    while (stored_alerts(count) < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPollInterval);
    if (stored_alerts(count) < expected) {
      const std::string why = "the batch's alerts were not stored in time: " +
                              std::to_string(stored_alerts(count)) + " of " + std::to_string(expected);
      state.SkipWithError(why.c_str());
      break;
    }
    execs += batch_size;
  }
  state.SetItemsProcessed(static_cast<int64_t>(execs));
  state.counters["execs_per_sec"] = benchmark::Counter(static_cast<double>(execs), benchmark::Counter::kIsRate);
  state.counters["alerts"] = static_cast<double>(expected);
  // The host's share: lines written, handled and answered per second of
  // feeding (parsing, filters, C records, the push), without the wait for
  // the stored alerts.
  if (feeding.count() > 0) state.counters["fed_per_sec"] = static_cast<double>(execs) / feeding.count();
  state.counters["rules"] = static_cast<double>(report->sigma_rules);

  sqlite3_finalize(count);
  sqlite3_close(db);
  client.value().reset();
  source.stop();
  core.stop();
  const Lags lags = lag_records();
  state.counters["lag_warnings"] = static_cast<double>(lags.records - lag_before.records);
  state.counters["dropped"] = static_cast<double>(lags.dropped - lag_before.dropped);
  state.counters["refused"] = static_cast<double>(refused);
}
// One execution in 8 matches, one in 256, and one per batch of 2,048; then
// a burst of 20,000 executions that all match, each iteration's time being
// the burst's, from the first line written to the last alert stored.
BENCHMARK(BM_ReplayedExecs)
    ->Args({8, 2048})
    ->Args({256, 2048})
    ->Args({2048, 2048})
    ->Args({1, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
