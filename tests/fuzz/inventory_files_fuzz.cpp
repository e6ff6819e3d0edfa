// Files the inventories read from every home and from the system's folders,
// written by whoever owns them: launchd property lists, cron tables,
// browser extension manifests and locale catalogues, and the AI assistants'
// configuration files. Each reader takes the bytes as they would be read;
// what it keeps stays within its bounds.
#include "fuzz_target.h"
#include "inventory/ai.h"
#include "inventory/extensions.h"
#include "inventory/json_file.h"
#include "inventory/startup.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace inventory = velko::core::inventory;
  namespace startup = inventory::startup;
  const std::string_view text = fuzz_text(data, size);

  if (auto item = startup::launch_item(text, "launch_agent", "user")) {
    VELKO_FUZZ_CHECK(item->label || item->program);
    for (const auto& field : {item->label, item->program}) {
      if (!field) continue;
      VELKO_FUZZ_CHECK(field->size() <= startup::kMaxStartupTextBytes);
      VELKO_FUZZ_CHECK(velko::core::util::is_valid_utf8(*field));
    }
  }

  const bool utf8 = velko::core::util::is_valid_utf8(text);
  if (utf8) {
    std::vector<inventory::StartupItem> items;
    startup::cron_items(text, "crontab: a", "/usr/lib/cron/tabs/a", items);
    for (const auto& item : items) VELKO_FUZZ_CHECK(!startup::is_cron_environment_line(*item.program));
    (void)inventory::codex_servers(text);
  }

  (void)inventory::extensions::parse_manifest(text);
  (void)inventory::extensions::catalog_message(text, "appName");

  if (auto doc = inventory::parse_json_text(text)) {
    (void)inventory::claude_code_servers(*doc);
    (void)inventory::plain_servers("Claude Desktop", *doc);
  }
  return 0;
}
