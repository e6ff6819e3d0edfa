// Bus throughput (one publisher, one receiver that keeps up) and publish cost
// with four publishers while a receiver lags, for two kinds of event: the
// host's control report (short texts) and a file event whose paths live on
// the heap. Publishing includes building the event, as the host does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bus.h"

namespace {

using namespace velko::core;

events::Event control_event() { return events::ControlChanged{"firewall", "on", true, util::DateTime{}}; }

events::Event file_event() {
  events::FileEvent f;
  f.kind = events::EventKind::FileCreate;
  f.path = "/Users/alice/Documents/report.docx";
  f.actor.path = "/Applications/Word.app/Contents/MacOS/Word";
  f.actor.pid = 4242;
  return f;
}

template <events::Event (*Make)()>
void BM_ThroughputOneToOne(benchmark::State& state) {
  auto bus = Bus::make_default();
  auto rx = bus.events();
  std::atomic<bool> stop{false};
  uint64_t received = 0, missed = 0;
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto r = rx.recv_for(std::chrono::milliseconds(5));
      if (!r) continue;
      if (std::holds_alternative<Shared<events::Event>>(*r)) ++received;
      else if (auto* l = std::get_if<Lagged>(&*r)) missed += l->missed;
    }
  });
  for (auto _ : state) bus.publish_event(Make());
  stop = true;
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = double(received);
  state.counters["missed"] = double(missed);
}
BENCHMARK(BM_ThroughputOneToOne<control_event>)->Name("BM_BusThroughput1to1/control")->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<file_event>)->Name("BM_BusThroughput1to1/file")->UseRealTime();

// Four publisher threads; one receiver that never reads, so every publish
// past the capacity replaces the oldest kept value.
template <events::Event (*Make)()>
void BM_PublishFourLagging(benchmark::State& state) {
  static std::optional<Bus> bus;
  static std::optional<Receiver<events::Event>> stalled;
  if (state.thread_index() == 0) {
    bus = Bus::make_default();
    stalled.emplace(bus->events());
  }
  for (auto _ : state) benchmark::DoNotOptimize(bus->publish_event(Make()));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stalled.reset();
    bus.reset();
  }
}
BENCHMARK(BM_PublishFourLagging<control_event>)->Name("BM_BusPublish4Lagging/control")->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishFourLagging<file_event>)->Name("BM_BusPublish4Lagging/file")->Threads(4)->UseRealTime();

// Building the event alone, to read the figures above against.
void BM_BuildFileEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(file_event());
}
BENCHMARK(BM_BuildFileEvent);

}  // namespace

BENCHMARK_MAIN();
