// The Codex and Grok Build configuration editor: the table splitter, and
// writing and removing the product's table. Whatever the text, an edit
// keeps every other byte: removing the table written gives back the text
// without it, and writing it twice changes nothing.
#include "assistants/toml_config.h"
#include "fuzz_target.h"

using namespace velko::cli::assistants;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const TomlSplit split = toml_split_server_table(text);
  VELKO_FUZZ_CHECK(split.table.size() + split.rest.size() == text.size());
  std::string problem;
  auto with = toml_with_server(text, "http_headers", "vka_fuzz", "https://m.example/mcp", problem);
  VELKO_FUZZ_CHECK(with.has_value() == !split.problem.has_value());
  if (!with) return 0;
  VELKO_FUZZ_CHECK(!toml_split_server_table(*with).problem);
  auto again = toml_with_server(*with, "http_headers", "vka_fuzz", "https://m.example/mcp", problem);
  VELKO_FUZZ_CHECK(again == with);
  auto without = toml_without_server(*with);
  VELKO_FUZZ_CHECK(without.has_value());
  if (split.table.empty()) {
    VELKO_FUZZ_CHECK(*without == text);
  } else {
    VELKO_FUZZ_CHECK(toml_without_server(text) == without);
  }
  return 0;
}
