// Reading an inventory JSON file whose object holds many short keys (the
// shape of a hostile assistant file): the inventories' reader against
// nlohmann's own DOM builder, which finds each key by a scan of the members
// before it. Both on the same texts in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "inventory/json_file.h"

namespace {

using namespace velko::core;

std::string object_of_keys(size_t n) {
  std::string text = "{\"mcpServers\":{";
  for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  text += "}}";
  return text;
}

void BM_InventoryReader(benchmark::State& state) {
  const std::string text = object_of_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(inventory::parse_json_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LibraryBuilder(benchmark::State& state) {
  const std::string text = object_of_keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(util::Json::parse(text, nullptr, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_InventoryReader)->RangeMultiplier(8)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryBuilder)->RangeMultiplier(8)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
