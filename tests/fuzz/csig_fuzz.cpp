// Signature databases, read before their signature is trusted: any bytes
// either parse or give a parse error, and a parsed database answers lookups.
#include <array>

#include "csig/database.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace csig = velko::csig;
  auto db = csig::Database::parse(csig::Bytes(data, size));
  if (!db) return 0;
  csig::Digest probe{};
  for (size_t i = 0; i < probe.size() && i < size; ++i) probe[i] = data[size - 1 - i];
  (void)db->lookup(csig::Bytes(probe.data(), probe.size()));
  (void)db->verify_sorted();
  (void)db->families();
  return 0;
}
