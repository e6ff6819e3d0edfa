// Documents fetched from the content host before their signatures are
// checked: manifests, release descriptions and the posture manifest.
#include "content/manifest.h"
#include "content/release.h"
#include "fuzz_target.h"
#include "posture/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace core = velko::core;
  const std::string_view text = fuzz_text(data, size);
  (void)core::content::SignedManifest::parse(text);
  (void)core::content::SignedRelease::parse(text);
  (void)core::posture::Manifest::parse(text);
  return 0;
}
