// Content scan throughput over a corpus of files, single-threaded: the
// hashing path, the YARA path (read and scan) and the whole pipeline with a
// fresh cache (so every file is hashed, looked up and scanned).
//
// Settings (environment):
//   VELKO_BENCH_CORPUS   folder of files to scan (walked recursively); when
//                        unset a small corpus is made in a temporary folder
//   VELKO_BENCH_DIGESTS  file of hex SHA-256 digests, one a line, built into
//                        the signature database (none when unset)
//   VELKO_BENCH_YARA     folder of YARA rules (default: VELKO_TESTDATA/yara-public)
//   VELKO_BENCH_REPORT   when set, the pipeline's detections are written here,
//                        one "<detector> <path>" a line
// bench/content_scan_compare.sh makes a corpus and runs the outside tools on
// the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "csig/builder.h"
#include "csig/utf8.h"
#include "detect/pipeline.h"
#include "state/state.h"

namespace {

namespace fs = std::filesystem;
using namespace velko::core;
using namespace velko::core::detect;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Corpus {
  std::vector<std::string> files;
  uint64_t bytes = 0;
  std::optional<SignatureDb> sigs;
  std::optional<YaraRules> yara;
  fs::path scratch;  // removed at exit when made here

  ~Corpus() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }
};

// A few hundred files of mixed sizes with random content.
fs::path make_small_corpus() {
  fs::path dir = fs::temp_directory_path() / ("velko-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300; ++i) {
    const size_t size = i % 50 == 0 ? (1 << 20) + rng() % (1 << 20) : 512 + rng() % 65536;
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << data;
  }
  return dir;
}

void load(Corpus& out) {
    fs::path root = env("VELKO_BENCH_CORPUS");
    if (root.empty()) {
      root = make_small_corpus();
      out.scratch = root;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && !e.is_symlink()) {
        out.files.push_back(e.path().string());
        out.bytes += e.file_size();
      }
    }
    std::sort(out.files.begin(), out.files.end());

    velko::csig::Builder b;
    if (const std::string digests = env("VELKO_BENCH_DIGESTS"); !digests.empty()) {
      std::ifstream in(digests);
      for (std::string line; std::getline(in, line);) {
        if (auto d = velko::csig::decode_hex_digest(velko::csig::trim_white_space(line))) b.add_raw(*d, "Bench-Listed", 3, 1);
      }
    }
    const fs::path db_path = fs::temp_directory_path() / ("velko-bench-" + std::to_string(::getpid()) + ".csig");
    std::ofstream(db_path, std::ios::binary) << b.build(1);
    auto db = SignatureDb::open(db_path.string());
    fs::remove(db_path);
    if (db.ok()) out.sigs.emplace(std::move(db.value()));

    std::string rules = env("VELKO_BENCH_YARA");
    if (rules.empty() && !env("VELKO_TESTDATA").empty()) rules = env("VELKO_TESTDATA") + "/yara-public";
    if (!rules.empty()) {
      auto load = YaraRules::load_dir(rules, 10, 0);
      if (load.ok()) out.yara.emplace(load->rules);
    }
}

Corpus& corpus() {
  static Corpus c;
  static const bool loaded = (load(c), true);
  (void)loaded;
  return c;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.files.size()));
  state.counters["files"] = static_cast<double>(c.files.size());
}

void BM_HashPath(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& f : c.files) benchmark::DoNotOptimize(sha256_file(f, UINT64_MAX));
  }
  report(state, c);
}

void BM_YaraPath(benchmark::State& state) {
  const Corpus& c = corpus();
  if (!c.yara) {
    state.SkipWithError("no YARA rules (set VELKO_BENCH_YARA or VELKO_TESTDATA)");
    return;
  }
  uint64_t hits = 0;
  ReadBuffer buf;
  for (auto _ : state) {
    for (const auto& f : c.files) {
      auto bytes = read_regular(f, UINT64_MAX, buf);
      if (!bytes.ok()) continue;
      auto m = c.yara->scan(bytes.value());
      if (m.ok() && !m->empty()) ++hits;
    }
  }
  report(state, c);
  state.counters["yara_hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.counters["rules"] = c.yara->rule_count();
}

void BM_Pipeline(benchmark::State& state) {
  const Corpus& c = corpus();
  Policy policy = Policy::make_default();
  policy.exclusions.clear();  // the corpus lives under /tmp; scan everything
  uint64_t detected = 0;
  std::vector<std::string> lines;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = state::State::open_in_memory();
    lines.clear();
    detected = 0;
    state.ResumeTiming();
    Pipeline p(policy, c.sigs ? &*c.sigs : nullptr, c.yara ? &*c.yara : nullptr, *store.value());
    const auto now = util::DateTime::now_utc();
    for (const auto& f : c.files) {
      auto r = p.scan(f, now);
      if (r.ok()) {
        if (auto* d = std::get_if<ScanOutcome::Detected>(&r.value().value)) {
          ++detected;
          lines.push_back(std::string(events::detector_text(d->verdict.detector)) + " " + f);
        }
      }
    }
  }
  report(state, c);
  state.counters["detected"] = static_cast<double>(detected);
  if (const std::string out = env("VELKO_BENCH_REPORT"); !out.empty()) {
    std::ofstream o(out);
    for (const auto& l : lines) o << l << "\n";
  }
}

BENCHMARK(BM_HashPath)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_YaraPath)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
