// Control-socket request lines, as the daemon reads them from any local
// peer: a line that reads must write back to a line that reads the same.
#include "fuzz_target.h"
#include "ipc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = velko::core::ipc::parse_request(fuzz_text(data, size));
  if (!request.ok()) return 0;
  const std::string again = velko::core::ipc::serialize(*request);
  auto reread = velko::core::ipc::parse_request(again);
  VELKO_FUZZ_CHECK(reread.ok());
  VELKO_FUZZ_CHECK(velko::core::ipc::operator==(*reread, *request));
  return 0;
}
