// Lines of the replay event source, read from its socket.
#include "es/replay_source.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::host::es::parse_replay_message(fuzz_text(data, size));
  return 0;
}
