// Bodies of the backend's enrolment replies: whatever reads gives the three
// credential texts, and nothing else.
#include "fuzz_target.h"
#include "transport/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velko::core::transport::enroll::parse_enroll_response(fuzz_text(data, size));
  return 0;
}
