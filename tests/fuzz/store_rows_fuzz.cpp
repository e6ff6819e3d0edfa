// Rows read back from the state database: quarantine entries, AI actions,
// alerts (the alerts table and the outbox hold the same body), the stored
// date-time text, permission lists of the inventory tables and the settings
// kept as text (training list, decimal numbers). The file may have been damaged or written by an older
// build, so every reader must refuse what it cannot read, and whatever reads
// must write back to a text that reads the same again.
#include <string>

#include "agent/read_models.h"
#include "events/verdict.h"
#include "fuzz_target.h"
#include "respond/entry.h"
#include "state/ai_action.h"
#include "util/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace core = velko::core;
  const std::string_view text = fuzz_text(data, size);

  if (auto entry = core::respond::entry_from_json(text); entry.ok()) {
    auto reread = core::respond::entry_from_json(core::respond::entry_body_json(*entry));
    VELKO_FUZZ_CHECK(reread.ok());
    VELKO_FUZZ_CHECK(*reread == *entry);
  }

  if (auto action = core::state::ai_action_from_json(text); action.ok()) {
    auto reread = core::state::ai_action_from_json(core::state::ai_action_to_json(*action));
    VELKO_FUZZ_CHECK(reread.ok());
    VELKO_FUZZ_CHECK(*reread == *action);
  }

  if (auto alert = core::events::alert_from_json(text); alert.ok()) {
    if (auto written = core::events::alert_to_json(*alert); written.ok()) {
      VELKO_FUZZ_CHECK(core::events::alert_from_json(*written).ok());
    }
  }

  if (auto moment = core::util::parse_stored_text(text)) {
    const std::string stored = core::util::to_stored_text(*moment);
    auto reread = core::util::parse_stored_text(stored);
    VELKO_FUZZ_CHECK(reread.has_value());
    VELKO_FUZZ_CHECK(core::util::to_stored_text(*reread) == stored);
  }

  if (auto list = core::util::parse_strict(text); list.ok()) (void)core::util::as_str_list(*list);

  if (auto trainings = core::agent::trainings_from_text(text)) {
    const std::string stored = core::agent::trainings_to_text(*trainings);
    auto reread = core::agent::trainings_from_text(stored);
    VELKO_FUZZ_CHECK(reread.has_value());
    VELKO_FUZZ_CHECK(core::agent::trainings_to_text(*reread) == stored);
  }

  if (auto n = core::agent::parse_decimal_i64(text)) {
    VELKO_FUZZ_CHECK(core::agent::parse_decimal_i64(std::to_string(*n)) == n);
  }
  return 0;
}
