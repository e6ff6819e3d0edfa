// Control-socket round trips: one request line written, one reply line read,
// over a real Unix socket to the server with its dispatch, from several
// concurrent clients (one connection each). The agent behind dispatch is the
// test fake, so the figures are those of the socket, framing, parsing,
// permission check and reply writing.

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "../core/tests/ipc/fake_agent.h"
#include "../core/tests/ipc/test_client.h"
#include "ipc/dispatch.h"

namespace velko::core::ipc {
namespace {

// One server for the whole program: two io threads and a blocking pool of
// two, as the daemon runs them.
struct Fixture {
  Fixture() {
    auto agent = std::make_shared<testing::FakeAgent>();
    agent->status_value.security_profile = "essential";
    agent->status_value.version = "0.3.84";
    agent->status_value.signatures = 120000;
    agent->status_value.sigma_rules = 2100;
    for (int i = 0; i < 6; ++i)
      agent->status_value.protections.push_back(
          ProtectionState{"protection.control" + std::to_string(i), "on", true, 1'700'000'000});
    ctx = std::make_shared<DispatchContext>(agent, "/", pool.get_executor());
    server = IpcServer::bind(rt.executor(), dir.path() + "/bench.sock", 0666, std::make_shared<AllowAll>(),
                             make_dispatcher(ctx))
                 .value();
    server->start();
  }
  testing::TempDir dir;
  testing::Runtime rt;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<DispatchContext> ctx;
  std::shared_ptr<IpcServer> server;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void round_trips(benchmark::State& state, const std::string& request) {
  auto& f = fixture();
  testing::Client client(f.server->path());
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = client.call(request);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], benchmark::Counter::kAvgThreads);
  }
}

void BM_Ping(benchmark::State& state) { round_trips(state, R"({"cmd":"ping"})"); }
void BM_Status(benchmark::State& state) { round_trips(state, R"({"cmd":"status"})"); }

BENCHMARK(BM_Ping)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Status)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velko::core::ipc

BENCHMARK_MAIN();
