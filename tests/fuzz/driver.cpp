// Runs a fuzz target without libFuzzer: every file named on the command line
// (or found in a folder named there), then, for each, a fixed set of
// truncations and seeded mutations. The mutations are the same on every run,
// so a failure found in CI can be replayed by hand.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Mutations per seed file: enough to reach the error paths of each field,
// few enough that a target's whole run stays within seconds under the
// sanitizers.
// A large seed set (the public rule collection) passes a smaller count with
// --mutations=N.
constexpr int kDefaultMutationsPerSeed = 300;
int mutations_per_seed = kDefaultMutationsPerSeed;

void run(const std::string& input) {
  // A copy of exactly the input's size, so reading past its end is caught by
  // the address sanitizer.
  std::vector<uint8_t> buf(input.begin(), input.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
}

std::string mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  static const char kInteresting[] = {'\0', '"', '\\', '{', '}', '[', ']', ':', ',', '\n', '\xff', '\x80', '-', '0'};
  for (int i = 0; i < edits; ++i) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // flip a bit
        if (pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
        break;
      case 1:  // insert an interesting byte
        s.insert(pos, 1, kInteresting[rng() % sizeof kInteresting]);
        break;
      case 2:  // delete a run
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3:  // repeat a run
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      default:  // overwrite with a random byte
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
    }
  }
  return s;
}

void run_seed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run(seed);
  for (size_t cut : {size_t{0}, seed.size() / 4, seed.size() / 2, seed.size() * 3 / 4, seed.size() - (seed.empty() ? 0 : 1)}) {
    run(seed.substr(0, cut));
  }
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(path.filename().string())));
  for (int i = 0; i < mutations_per_seed; ++i) run(mutate(seed, rng));
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations_per_seed = std::atoi(arg.c_str() + 12);
      continue;
    }
    std::filesystem::path p(arg);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) {
          run_seed(e.path());
          ++files;
        }
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      run_seed(p);
      ++files;
    }
  }
  if (files == 0) {
    // The public seed collections live beside the checkout; without them
    // there is nothing to run (the test reports itself skipped).
    std::fprintf(stderr, "no seed files found\n");
    return 77;
  }
  std::printf("%zu seed files, each with truncations and %d mutations: no failure\n", files, mutations_per_seed);
  return 0;
}
