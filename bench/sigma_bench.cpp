// Sigma engine: evaluation of process executions against every rule of the
// public collection (VELKO_TESTDATA/sigma-public, all folders merged into one
// rule set), the time to load a folder of rules, and the cost of hostile rule
// content: a very long plain value and a value of many wildcards.
//
// Goals: at least 200,000 evaluated executions per second on one core; a
// folder load under 200 ms; a rule with a 1,000,000-character "contains"
// value loaded in under 200 ms with under 50 MB of extra memory; a value of
// 5,000 "*a" matched against a 100 KB command line in under 10 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "detect/sigma/rule_set.h"

namespace {

using namespace velko::core;
using namespace velko::core::detect::sigma;
namespace fs = std::filesystem;

fs::path public_rules() {
  const char* root = std::getenv("VELKO_TESTDATA");
  return fs::path(root ? root : "../shared/testdata") / "sigma-public";
}

std::vector<fs::path> rule_dirs() {
  std::vector<fs::path> dirs{public_rules()};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(public_rules(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory()) dirs.push_back(it->path());
  return dirs;
}

// Every public rule that loads, in one set.
RuleSet all_public_rules() {
  std::vector<Rule> rules;
  for (const auto& dir : rule_dirs()) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && (e.path().extension() == ".yml" || e.path().extension() == ".yaml"))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auto r = Rule::parse(ss.str());
      if (r) rules.push_back(std::move(r).value());
    }
  }
  return RuleSet(std::move(rules), 600);
}

events::ProcessExec exec_of(std::string path, std::vector<std::string> args, std::string parent) {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  e.target.pid = 4242;
  e.target.euid = 501;
  e.instigator = events::ProcessInfo{};
  e.instigator->path = std::move(parent);
  e.instigator->args = {e.instigator->path, "-l"};
  return e;
}

// A mix of everyday executions, with one in eight matching some rule.
std::vector<events::Event> workload() {
  return {
      exec_of("/bin/ls", {"ls", "-la", "/Users/alice/Documents"}, "/bin/zsh"),
      exec_of("/usr/bin/git", {"git", "status", "--porcelain"}, "/bin/zsh"),
      exec_of("/Applications/Safari.app/Contents/MacOS/Safari", {"Safari"}, "/sbin/launchd"),
      exec_of("/usr/bin/make", {"make", "-j8", "all"}, "/bin/bash"),
      exec_of("/usr/local/bin/python3", {"python3", "/Users/alice/src/tool/main.py", "--verbose"}, "/bin/zsh"),
      exec_of("/usr/bin/csrutil", {"csrutil", "disable"}, "/bin/zsh"),
      exec_of("/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", {"Finder"}, "/sbin/launchd"),
      exec_of("/usr/bin/clang", {"clang", "-O2", "-c", "main.c", "-o", "main.o"}, "/usr/bin/make"),
  };
}

// Matching, the cooldown check and the verdicts of the rules that match. The
// clock moves on by one cooldown period per event, so that every matching
// rule passes the cooldown and builds its verdict, as the first event of its
// kind does in the daemon.
void BM_EvaluateExecAllPublicRules(benchmark::State& state) {
  const RuleSet set = all_public_rules();
  const auto events = workload();
  const auto cooldown = int64_t(set.cooldown_secs());
  int64_t clock = 1'700'000'000;
  size_t i = 0, verdicts = 0;
  for (auto _ : state) {
    auto v = set.evaluate(events[i++ % events.size()], util::DateTime::from_unix(clock));
    clock += cooldown;
    verdicts += v.size();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["rules"] = double(set.size());
  state.counters["verdicts_per_event"] = benchmark::Counter(double(verdicts) / double(state.iterations()));
}
BENCHMARK(BM_EvaluateExecAllPublicRules);

void BM_MatchExecAllPublicRules(benchmark::State& state) {
  const RuleSet set = all_public_rules();
  const auto events = workload();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set.matches(events[i++ % events.size()]));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MatchExecAllPublicRules);

void BM_LoadFolder(benchmark::State& state, const char* sub) {
  const fs::path dir = public_rules() / sub;
  size_t rules = 0;
  for (auto _ : state) {
    auto loaded = RuleSet::load_dir(dir, 600);
    rules = loaded.rules.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["rules"] = double(rules);
}
BENCHMARK_CAPTURE(BM_LoadFolder, macos_process_creation, "rules/macos/process_creation")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFolder, linux_process_creation, "rules/linux/process_creation")->Unit(benchmark::kMillisecond);

void BM_LoadAllPublicRules(benchmark::State& state) {
  size_t rules = 0;
  for (auto _ : state) {
    rules = 0;
    for (const auto& dir : rule_dirs()) rules += RuleSet::load_dir(dir, 600).rules.size();
  }
  state.counters["rules"] = double(rules);
}
BENCHMARK(BM_LoadAllPublicRules)->Unit(benchmark::kMillisecond);

// Resident and peak resident memory of this process, in bytes.
struct Memory {
  double rss = 0, peak = 0;
};
Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::stod(line.substr(6)) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stod(line.substr(6)) * 1024;
  }
  return m;
}
// Lets the next peak be measured from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A folder with `count` rules, each with one "contains" value of `chars`
// varied printable ASCII characters without wildcards; a million of them
// stay within the rule-file size limit.
fs::path long_value_rules(size_t count, size_t chars) {
  const fs::path dir = fs::temp_directory_path() / ("velko-sigma-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937 rng(7);
  for (size_t f = 0; f < count; ++f) {
    std::string text;
    text.reserve(chars + chars / 64);
    for (size_t i = 0; i < chars; ++i) {
      char c = char(' ' + rng() % 95);
      if (c == '*' || c == '?') c = '_';
      text += c;
      if (c == '\'') text += '\'';  // doubled inside a single-quoted scalar
    }
    std::ofstream(dir / ("long" + std::to_string(f) + ".yml"))
        << "title: Long value " << f << "\nlogsource:\n  category: process_creation\n"
        << "detection:\n  sel:\n    CommandLine|contains: '" << text << "'\n  condition: sel\n";
  }
  return dir;
}

// Loading rules whose "contains" value is 1,000,000 characters long: time,
// and the memory the loaded set keeps and peaks at above the resident size
// before the load.
void BM_LoadLongContainsValue(benchmark::State& state) {
  const auto count = size_t(state.range(0));
  const fs::path dir = long_value_rules(count, 1'000'000);
  double kept = 0, peak = 0;
  size_t rules = 0;
  for (auto _ : state) {
    reset_peak();
    const Memory before = memory_now();
    auto loaded = RuleSet::load_dir(dir, 600);
    const Memory after = memory_now();
    rules = loaded.rules.size();
    kept = std::max(kept, after.rss - before.rss);
    peak = std::max(peak, after.peak - before.rss);
    benchmark::DoNotOptimize(loaded);
  }
  fs::remove_all(dir);
  state.counters["rules"] = double(rules);
  state.counters["kept_MB"] = kept / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
}
BENCHMARK(BM_LoadLongContainsValue)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);

// One process rule whose CommandLine value is 5,000 times "*a", matched
// against a command line of state.range(0) bytes of "a", "b" and blanks:
// 10 KB holds too few "a"s to match, 100 KB enough.
void BM_ManyWildcardsLongCommandLine(benchmark::State& state) {
  std::string value;
  for (int i = 0; i < 5000; ++i) value += "*a";
  auto rule = Rule::parse("title: Many wildcards\nlogsource:\n  category: process_creation\n"
                          "detection:\n  sel:\n    CommandLine: '" + value + "'\n  condition: sel\n");
  if (!rule) {
    state.SkipWithError(rule.error().to_string().c_str());
    return;
  }
  std::vector<Rule> rules;
  rules.push_back(std::move(rule).value());
  const RuleSet set(std::move(rules), 600);
  std::mt19937 rng(11);
  std::string text;
  for (auto n = size_t(state.range(0)); text.size() < n;) text += "ab "[rng() % 3];
  const ProcessView view(exec_of("/bin/sh", {"sh", text}, "/bin/zsh"));
  size_t matched = 0;
  for (auto _ : state) matched = set.matches_in(Category::ProcessCreation, view).size();
  state.counters["matched"] = double(matched);
}
BENCHMARK(BM_ManyWildcardsLongCommandLine)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
