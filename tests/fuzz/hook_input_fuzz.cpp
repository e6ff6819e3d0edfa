// What an AI assistant hands the tool's hook on standard input.
#include "fuzz_target.h"
#include "hook/hook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::cli::hook_action(fuzz_text(data, size), 1700000000);
  return 0;
}
