// The event road through the agent: process executions published on the bus,
// taken by the event loop (one io_context, two workers, a separate blocking
// pool), run through every detector with all public Sigma rules loaded, and
// the matches responded to, stored (alert and outbox rows) and published.
//
// Each iteration publishes one batch (below the channel capacity, so the
// loop can keep up without losing events) and waits until the batch's last
// alert is on the bus. "lag_warnings" counts "event bus lagged" records and
// "dropped" the events they lost; both must stay 0.
//
// Goal: at least 50,000 executions per second sustained, no lag warning.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "recording_platform.h"

#include "benign_execs.h"

namespace {

using namespace velko::core;
namespace fs = std::filesystem;
namespace asio = boost::asio;

fs::path public_rules() {
  const char* root = std::getenv("VELKO_TESTDATA");
  return fs::path(root ? root : "../shared/testdata") / "sigma-public";
}

// Every public rule that parses, from every folder, in one set.
std::shared_ptr<const detect::sigma::RuleSet> all_public_rules() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(public_rules(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".yml" || ext == ".yaml")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<detect::sigma::Rule> rules;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto r = detect::sigma::Rule::parse(ss.str())) rules.push_back(std::move(r).value());
  }
  return std::make_shared<const detect::sigma::RuleSet>(std::move(rules), 600);
}

// Counts the lag warnings; drops everything else unformatted.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<uint64_t> lagged{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("lagged") != std::string_view::npos) ++lagged;
  }
  void flush_() override {}
};

events::Event exec_of(std::string path, std::vector<std::string> args, uint32_t pid) {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  e.target.pid = pid;
  e.target.ppid = 1;
  e.target.euid = 501;
  e.instigator = events::ProcessInfo{};
  e.instigator->path = "/bin/zsh";
  e.instigator->args = {"/bin/zsh", "-l"};
  e.ts = util::DateTime::now_utc();
  return e;
}

using velko::bench::kBenign;

// One batch of `n` executions; every `match_every`-th one (and the last)
// matches a rule with a command line never seen before, so that no cooldown
// or repeat gate holds it back.
std::vector<events::Event> batch(size_t n, size_t match_every, uint64_t& serial, size_t& matches) {
  std::vector<events::Event> out;
  out.reserve(n);
  matches = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t pid = 10'000 + static_cast<uint32_t>(serial % 50'000);
    // The agent takes an execution under its own pid for its own work and
    // raises nothing for it: the batch would wait for that alert forever.
    if (pid == static_cast<uint32_t>(::getpid())) pid += 50'000;
    if ((i + 1) % match_every == 0 || i + 1 == n) {
      // A letter run keeps the repeat key unique (digit runs are masked).
      std::string tag;
      for (uint64_t s = ++serial; s; s /= 26) tag.push_back(static_cast<char>('a' + s % 26));
      out.push_back(exec_of("/usr/bin/csrutil", {"csrutil", "disable", "--" + tag}, pid));
      ++matches;
    } else {
      const auto& [path, args] = kBenign[(serial++) % kBenign.size()];
      out.push_back(exec_of(path, args, pid));
    }
  }
  return out;
}

void BM_ExecRoad(benchmark::State& state) {
  const size_t match_every = static_cast<size_t>(state.range(0));
  constexpr size_t kBatch = 2'048;  // half the channel's capacity

  auto sink = std::make_shared<CountingSink>();
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", sink));

  const fs::path dir = fs::temp_directory_path() / ("velko-road-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto st = state::State::open((dir / "state.db").string());
    if (!st.ok()) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    auto rules = all_public_rules();
    Bus bus = Bus::make_default();
    agent::AgentOptions options;
    options.quarantine_dir = (dir / "quarantine").string();
    auto agent = agent::Agent::make(st.value(), std::make_shared<const Policy>(Policy::make_default()), nullptr,
                                    nullptr, rules, std::make_shared<testing::RecordingPlatform>(), bus,
                                    std::nullopt, options);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool blocking(4);
    asio::co_spawn(io, agent::Agent::run_from(agent, agent->subscribe(), blocking.get_executor()), asio::detached);
    std::thread w1([&] { io.run(); });
    std::thread w2([&] { io.run(); });
    auto alerts = bus.alerts();

    uint64_t serial = 0;
    uint64_t events_total = 0;
    uint64_t alerts_total = 0;
    for (auto _ : state) {
      state.PauseTiming();
      size_t matches = 0;
      auto events = batch(kBatch, match_every, serial, matches);
      state.ResumeTiming();
      for (auto& e : events) bus.publish_event(std::move(e));
      for (size_t got = 0; got < matches;) {
        auto r = alerts.recv();
        if (std::holds_alternative<Shared<events::Alert>>(r)) ++got;
        if (std::holds_alternative<Closed>(r)) break;
      }
      events_total += kBatch;
      alerts_total += matches;
    }
    state.SetItemsProcessed(static_cast<int64_t>(events_total));
    state.counters["execs_per_sec"] = benchmark::Counter(static_cast<double>(events_total), benchmark::Counter::kIsRate);
    state.counters["alerts"] = static_cast<double>(alerts_total);
    state.counters["rules"] = static_cast<double>(rules->size());
    state.counters["lag_warnings"] = static_cast<double>(sink->lagged.load());
    state.counters["dropped"] = static_cast<double>(agent->events_lagged());

    work.reset();
    io.stop();
    w1.join();
    w2.join();
    blocking.join();
  }
  spdlog::set_default_logger(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// One execution in 8 matches (as the Sigma benchmark's mix), one in 256, and one per batch.
BENCHMARK(BM_ExecRoad)->Arg(8)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
