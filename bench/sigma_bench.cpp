// Sigma engine: evaluation of process executions against every rule of the
// public collection (VELKO_TESTDATA/sigma-public, all folders merged into one
// rule set), and the time to load a folder of rules.
//
// Goals: at least 200,000 evaluated executions per second on one core; a
// folder load under 200 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

void BM_EvaluateExecAllPublicRules(benchmark::State& state) {
  const RuleSet set = all_public_rules();
  const auto events = workload();
  auto now = util::DateTime::from_unix(1'700'000'000);
  size_t i = 0, verdicts = 0;
  for (auto _ : state) {
    auto v = set.evaluate(events[i++ % events.size()], now);
    verdicts += v.size();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["rules"] = double(set.size());
  state.counters["verdicts"] = double(verdicts);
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

}  // namespace

BENCHMARK_MAIN();
