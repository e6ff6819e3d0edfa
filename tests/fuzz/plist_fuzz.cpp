// Property lists of installed applications and launchd jobs, XML or binary,
// written by anyone who can drop a file into a scanned folder.
#include "detect/property_list.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = velko::core::detect::PropertyList::parse(fuzz_text(data, size));
  if (!list.ok()) return 0;
  auto root = list->root();
  (void)root.is_dict();
  (void)root.get("CFBundleIdentifier");
  return 0;
}
