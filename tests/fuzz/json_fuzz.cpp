// The strict JSON reader under every record that arrives from outside, and
// the stored alert record read back from the database or the outbox.
#include "events/verdict.h"
#include "fuzz_target.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace core = velko::core;
  const std::string_view text = fuzz_text(data, size);
  auto strict = core::util::parse_strict(text);
  auto repeats = core::util::parse_keeping_repeats(text);
  // Whatever the strict reader accepts, the lenient one accepts too.
  VELKO_FUZZ_CHECK(!strict.ok() || repeats.ok());

  auto alert = core::events::alert_from_json(text);
  if (alert.ok()) {
    auto written = core::events::alert_to_json(*alert);
    if (written.ok()) {
      auto reread = core::events::alert_from_json(*written);
      VELKO_FUZZ_CHECK(reread.ok());
      auto rewritten = core::events::alert_to_json(*reread);
      VELKO_FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
    }
  }
  return 0;
}
