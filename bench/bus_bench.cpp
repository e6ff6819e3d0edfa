// Bus throughput (one publisher, one receiver that keeps up) and publish cost
// with four publishers while a receiver lags, for two kinds of event: the
// host's control report (short texts) and a file event whose paths live on
// the heap.
//
// Each is measured twice: "built" builds the event inside the timed loop, as
// the host does; "ready" publishes events built beforehand (outside the timed
// region), so that the figure is the bus's own cost. BM_BuildFileEvent gives
// the building alone.
//
// Thread placement: the counters pub_cpu / rx_cpu give the CPU each thread
// ended on. On a shared machine the figures vary a lot with placement; set
// VELKO_BENCH_CPUS=a,b to pin the publisher to CPU a and the receiver to b.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The CPUs named by VELKO_BENCH_CPUS ("a,b"), or -1 for "not pinned".
int pinned_cpu(size_t which) {
  const char* env = std::getenv("VELKO_BENCH_CPUS");
  if (!env) return -1;
  std::string s(env);
  const size_t comma = s.find(',');
  const std::string part = which == 0 ? s.substr(0, comma) : (comma == std::string::npos ? "" : s.substr(comma + 1));
  if (part.empty()) return -1;
  return std::atoi(part.c_str());
}

void pin_this_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Events built ahead of the timed loop, handed out one by one; refilled with
// the timer paused when used up.
class ReadyEvents {
 public:
  explicit ReadyEvents(events::Event (*make)()) : make_(make) { refill(); }
  events::Event&& next(benchmark::State& state) {
    if (i_ == pool_.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    return std::move(pool_[i_++]);
  }

 private:
  // Small enough to stay in the core's cache, so that reading the
  // prepared events costs next to nothing.
  static constexpr size_t kBatch = 1024;
  void refill() {
    pool_.clear();
    pool_.reserve(kBatch);
    for (size_t i = 0; i < kBatch; ++i) pool_.push_back(make_());
    i_ = 0;
  }
  events::Event (*make_)();
  std::vector<events::Event> pool_;
  size_t i_ = 0;
};

// What the reading thread writes while it runs, on lines of its own: the
// receiver (whose position changes at every read) and the counts. Kept on
// the publishing thread's stack, next to its own variables, they would
// make every publish wait for a line the reader has just written.
struct alignas(64) ReaderSide {
  explicit ReaderSide(Receiver<events::Event> r) : rx(std::move(r)) {}
  Receiver<events::Event> rx;
  uint64_t received = 0, missed = 0;
  int cpu = -1;
  double cpu_seconds = 0;
};

// How the reader waits once it has caught up: in the channel's own blocking
// receive (`recv_for`, which polls for a while and then sleeps), or as the
// daemon's event loop does, asking to be called back by the next publish
// (`notify_when_ready`) and sleeping until then.
enum class Wait { Polling, Notified };

template <events::Event (*Make)(), bool kReady, Wait kWait = Wait::Polling>
void BM_ThroughputOneToOne(benchmark::State& state) {
  auto bus = Bus::make_default();
  auto side = std::make_unique<ReaderSide>(bus.events());
  auto stop = std::make_unique<std::atomic<bool>>(false);
  std::thread reader([r = side.get(), stop = stop.get()] {
    pin_this_thread(pinned_cpu(1));
    uint64_t received = 0, missed = 0;
    // Set by the publish that follows a request; shared with the callback.
    auto woken = std::make_shared<std::atomic<bool>>(false);
    while (!stop->load(std::memory_order_relaxed)) {
      auto got = r->rx.try_recv();  // wait only when nothing is ready
      if (!got) {
        if constexpr (kWait == Wait::Polling) {
          got = r->rx.recv_for(std::chrono::milliseconds(5));
        } else {
          woken->store(false, std::memory_order_relaxed);
          r->rx.notify_when_ready([woken] {
            woken->store(true, std::memory_order_release);
            woken->notify_one();
          });
          // The stop flag is only looked at between waits: the publisher
          // publishes once more after setting it.
          woken->wait(false, std::memory_order_acquire);
          continue;
        }
      }
      if (!got) continue;
      if (std::holds_alternative<Shared<events::Event>>(*got)) ++received;
      else if (auto* l = std::get_if<Lagged>(&*got)) missed += l->missed;
    }
    // What was published but not read yet.
    while (auto got = r->rx.try_recv()) {
      if (std::holds_alternative<Shared<events::Event>>(*got)) ++received;
      else if (auto* l = std::get_if<Lagged>(&*got)) missed += l->missed;
    }
    r->received = received;
    r->missed = missed;
    r->cpu = sched_getcpu();
    r->cpu_seconds = thread_cpu_seconds();
  });
  pin_this_thread(pinned_cpu(0));
  if constexpr (kReady) {
    ReadyEvents ready(Make);
    for (auto _ : state) bus.publish_event(ready.next(state));
  } else {
    for (auto _ : state) bus.publish_event(Make());
  }
  const int pub_cpu = sched_getcpu();
  stop->store(true);
  bus.publish_event(Make());  // wakes a reader waiting for a callback
  reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = double(side->received);
  state.counters["missed"] = double(side->missed);
  state.counters["received_per_s"] = benchmark::Counter(double(side->received), benchmark::Counter::kIsRate);
  // The receiver's own CPU time per value it read: its cost apart from the
  // time it spent preempted on a busy machine (polling included).
  if (side->received > 0) state.counters["rx_cpu_ns_per_value"] = side->cpu_seconds * 1e9 / double(side->received);
  state.counters["pub_cpu"] = pub_cpu;
  state.counters["rx_cpu"] = side->cpu;
}
BENCHMARK(BM_ThroughputOneToOne<control_event, false>)->Name("BM_BusThroughput1to1/control/built")->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<control_event, true>)->Name("BM_BusThroughput1to1/control/ready")->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<file_event, false>)->Name("BM_BusThroughput1to1/file/built")->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<file_event, true>)->Name("BM_BusThroughput1to1/file/ready")->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<control_event, true, Wait::Notified>)
    ->Name("BM_BusThroughput1to1Notified/control/ready")
    ->UseRealTime();
BENCHMARK(BM_ThroughputOneToOne<file_event, true, Wait::Notified>)
    ->Name("BM_BusThroughput1to1Notified/file/ready")
    ->UseRealTime();

// The receive path alone: while the timer is paused a helper thread fills
// the channel (so the values sit in another core's cache, as in the
// daemon); the timed loop then reads them with no publisher running. This is
// the receiver's cost apart from contention with a publisher.
void BM_ReceiveFromFullChannel(benchmark::State& state) {
  auto bus = Bus::make_default();
  auto rx = bus.events();
  enum : int { kIdle, kFill, kFilled, kStop };
  std::atomic<int> phase{kIdle};
  std::thread filler([&] {
    pin_this_thread(pinned_cpu(0));
    for (;;) {
      int p;
      while ((p = phase.load(std::memory_order_acquire)) != kFill && p != kStop) std::this_thread::yield();
      if (p == kStop) return;
      for (size_t i = 0; i < Bus::kDefaultCapacity; ++i) bus.publish_event(control_event());
      phase.store(kFilled, std::memory_order_release);
    }
  });
  pin_this_thread(pinned_cpu(1));
  size_t left = 0;
  uint64_t not_values = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      phase.store(kFill, std::memory_order_release);
      while (phase.load(std::memory_order_acquire) != kFilled) std::this_thread::yield();
      phase.store(kIdle, std::memory_order_relaxed);
      left = Bus::kDefaultCapacity;
      state.ResumeTiming();
    }
    auto r = rx.try_recv();
    if (!r || !std::holds_alternative<Shared<events::Event>>(*r)) ++not_values;
    benchmark::DoNotOptimize(r);
    --left;
  }
  phase.store(kStop, std::memory_order_release);
  filler.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["not_values"] = double(not_values);  // 0 unless the channel misbehaves
}
BENCHMARK(BM_ReceiveFromFullChannel)->Name("BM_BusReceive/control/full_channel")->UseRealTime();

// Four publisher threads; one receiver that never reads, so every publish
// past the capacity replaces the oldest kept value.
template <events::Event (*Make)(), bool kReady>
void BM_PublishFourLagging(benchmark::State& state) {
  static std::optional<Bus> bus;
  static std::optional<Receiver<events::Event>> stalled;
  if (state.thread_index() == 0) {
    bus = Bus::make_default();
    stalled.emplace(bus->events());
  }
  if constexpr (kReady) {
    ReadyEvents ready(Make);
    for (auto _ : state) benchmark::DoNotOptimize(bus->publish_event(ready.next(state)));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(bus->publish_event(Make()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    stalled.reset();
    bus.reset();
  }
}
BENCHMARK(BM_PublishFourLagging<control_event, false>)
    ->Name("BM_BusPublish4Lagging/control/built")
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_PublishFourLagging<control_event, true>)
    ->Name("BM_BusPublish4Lagging/control/ready")
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_PublishFourLagging<file_event, false>)->Name("BM_BusPublish4Lagging/file/built")->Threads(4)->UseRealTime();
BENCHMARK(BM_PublishFourLagging<file_event, true>)->Name("BM_BusPublish4Lagging/file/ready")->Threads(4)->UseRealTime();

// Building the event alone, to read the figures above against.
void BM_BuildFileEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(file_event());
}
BENCHMARK(BM_BuildFileEvent);

}  // namespace

BENCHMARK_MAIN();
