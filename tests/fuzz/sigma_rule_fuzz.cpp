// Sigma rule files from the content folder: YAML in, a compiled rule or a
// rule error out.
#include "detect/sigma/rule.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::core::detect::sigma::Rule::parse(fuzz_text(data, size));
  return 0;
}
