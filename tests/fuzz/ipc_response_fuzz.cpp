// Control-socket reply lines, as the tool reads them: a reply that reads
// writes a line that reads to the same line again.
#include "fuzz_target.h"
#include "ipc/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ipc = velko::core::ipc;
  auto reply = ipc::parse_response_line(fuzz_text(data, size));
  if (!reply.ok()) return 0;
  const std::string once = ipc::write_response(*reply);
  auto reread = ipc::parse_response_line(once);
  VELKO_FUZZ_CHECK(reread.ok());
  VELKO_FUZZ_CHECK(ipc::write_response(*reread) == once);
  return 0;
}
