// Records of /proc as the live event source reads them: a process's stat and
// status records, its command-line area, and the system's /proc/stat. The
// command name inside a stat record and the argument strings are chosen by
// whoever starts the process.
#include <numeric>

#include "callbacks.h"
#include "es/proc.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace es = velko::host::es;
  const std::string_view text = fuzz_text(data, size);
  (void)es::parse_stat(text);
  (void)es::parse_status_euid(text);
  (void)velko::host::stat_start_ticks(text);
  (void)velko::host::parse_boot_time(text);

  const size_t max_args = size % 8;
  const auto bounded = es::parse_cmdline(text, max_args);
  VELKO_FUZZ_CHECK(bounded.size() <= max_args);
  const auto args = es::parse_cmdline(text, SIZE_MAX);
  const size_t bytes = std::accumulate(args.begin(), args.end(), size_t{0},
                                       [](size_t n, const std::string& a) { return n + a.size() + 1; });
  VELKO_FUZZ_CHECK(bytes <= size + 1);
  return 0;
}
