// Bus throughput (one publisher, one receiver) and publish latency with four
// publishers while a receiver lags.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bus.h"

namespace {

using namespace velko::core;

events::Event small_event() {
  events::FileEvent f;
  f.kind = events::EventKind::FileCreate;
  f.path = "/Users/alice/Documents/report.docx";
  f.actor.path = "/Applications/Word.app/Contents/MacOS/Word";
  f.actor.pid = 4242;
  return f;
}

void BM_BusThroughputOneToOne(benchmark::State& state) {
  auto bus = Bus::make_default();
  auto rx = bus.events();
  const auto ev = small_event();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = rx.recv_for(std::chrono::milliseconds(10));
      if (r && std::holds_alternative<events::Event>(*r)) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (auto _ : state) bus.publish_event(ev);
  stop = true;
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = double(received.load());
}
BENCHMARK(BM_BusThroughputOneToOne)->UseRealTime();

// Four publisher threads; one receiver that never reads (it lags for ever).
void BM_BusPublishLatencyLaggingReceiver(benchmark::State& state) {
  static std::optional<Bus> bus;
  static std::optional<Receiver<events::Event>> stalled;
  if (state.thread_index() == 0) {
    bus = Bus::make_default();
    stalled.emplace(bus->events());
  }
  const auto ev = small_event();
  for (auto _ : state) benchmark::DoNotOptimize(bus->publish_event(ev));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stalled.reset();
    bus.reset();
  }
}
BENCHMARK(BM_BusPublishLatencyLaggingReceiver)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
