// YARA rule sources from the content folder, compiled one file at a time.
#include "detect/yara_rules.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::core::detect::YaraRules::from_source(fuzz_text(data, size), 1, 0);
  return 0;
}
