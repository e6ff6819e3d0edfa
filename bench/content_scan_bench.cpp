// Content scan throughput over a corpus of files, single-threaded: the
// hashing path, the YARA path (the pipeline's one read with its hash, then
// the scan of those bytes) and the whole pipeline over a fresh on-disk store
// as the daemon keeps it, with the cache rows written in batches as an
// on-demand walk writes them (so every file is hashed, looked up and
// scanned). Every case reports wall time (the figure to set against another
// program's wall time) beside CPU time.
//
// Settings (environment):
//   VELKO_BENCH_CORPUS   folder of files to scan (walked recursively); when
//                        unset a small corpus is made in a temporary folder
//   VELKO_BENCH_DIGESTS  file of hex SHA-256 digests, one a line, built into
//                        the signature database (none when unset)
//   VELKO_BENCH_YARA     folder of YARA rules (default: VELKO_TESTDATA/yara-public)
//   VELKO_BENCH_DB_OUT   when set, the signature database is written there
//                        and kept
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
    // VELKO_BENCH_DB_OUT keeps the database for a daemon run on the same content.
    const std::string keep = env("VELKO_BENCH_DB_OUT");
    const fs::path db_path =
        keep.empty() ? fs::temp_directory_path() / ("velko-bench-" + std::to_string(::getpid()) + ".csig") : fs::path(keep);
    std::ofstream(db_path, std::ios::binary) << b.build(1);
    auto db = SignatureDb::open(db_path.string());
    if (keep.empty()) fs::remove(db_path);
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
  YaraScanner scanner;  // kept across files, as a pipeline keeps it
  for (auto _ : state) {
    for (const auto& f : c.files) {
      auto file = open_regular(f);
      if (!file.ok()) continue;
      auto stamp = stamp_of(file.value().get());
      if (!stamp.ok()) continue;
      auto read = hash_open_file(file.value().get(), stamp.value().size, UINT64_MAX, buf, true);
      if (!read.ok()) continue;
      auto m = c.yara->scan(read.value().content, scanner);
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
  const fs::path db_dir = fs::temp_directory_path() / ("velko-bench-state-" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(db_dir, ec);
    fs::create_directories(db_dir);
    auto store = state::State::open((db_dir / "state.db").string());
    if (!store.ok()) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    lines.clear();
    detected = 0;
    state.ResumeTiming();
    Pipeline p(policy, c.sigs ? &*c.sigs : nullptr, c.yara ? &*c.yara : nullptr, *store.value());
    CacheBatch batch;
    p.set_batch(&batch);
    const auto now = util::DateTime::now_utc();
    for (const auto& f : c.files) {
      auto r = p.scan(f, now);
      if (batch.full()) benchmark::DoNotOptimize(p.flush(batch));
      if (r.ok()) {
        if (auto* d = std::get_if<ScanOutcome::Detected>(&r.value().value)) {
          ++detected;
          lines.push_back(std::string(events::detector_text(d->verdict.detector)) + " " + f);
        }
      }
    }
    benchmark::DoNotOptimize(p.flush(batch));
  }
  std::error_code ec;
  fs::remove_all(db_dir, ec);
  report(state, c);
  state.counters["detected"] = static_cast<double>(detected);
  if (const std::string out = env("VELKO_BENCH_REPORT"); !out.empty()) {
    std::ofstream o(out);
    for (const auto& l : lines) o << l << "\n";
  }
}

// Wall time decides the rates (bytes and items per second), as it does for
// the other programs; CPU time is reported beside it.
BENCHMARK(BM_HashPath)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_YaraPath)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
