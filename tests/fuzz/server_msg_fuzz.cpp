// Frames from the fleet backend's WebSocket, read by the session.
#include "fuzz_target.h"
#include "transport/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::core::transport::read_server_msg(fuzz_text(data, size));
  return 0;
}
