// The JSON configuration editor: setting and removing the product's member
// in the file's text. Every object the strict reader reads can be edited;
// the edit's result reads as the edit means (the editor checks that itself)
// and removing a member that was added gives back the text.
#include "assistants/json_text.h"
#include "fuzz_target.h"
#include "util/json.h"

using namespace velko::cli::assistants;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const Json entry = Json::parse(R"({"url":"https://m.example/mcp","headers":{"Authorization":"Bearer vka_f"}})");
  const std::vector<std::string> path = {"mcpServers", "velko"};
  auto read = velko::core::util::parse_strict(text);
  auto set = json_text_set(text, path, entry);
  if (!read.ok() || !read->is_object()) {
    VELKO_FUZZ_CHECK(!set);
    return 0;
  }
  VELKO_FUZZ_CHECK(set.has_value());
  auto removed = json_text_remove(*set, path);
  VELKO_FUZZ_CHECK(removed.has_value());
  auto servers = read->find("mcpServers");
  if (servers != read->end() && servers->is_object() && !servers->empty() && !servers->contains("velko")) {
    VELKO_FUZZ_CHECK(*removed == text);
  }
  // Members of several objects at once, as connect cleans Claude Code's
  // projects.
  std::vector<std::vector<std::string>> each;
  for (auto it = read->begin(); it != read->end(); ++it) {
    if (it->is_object() && !it->empty()) each.push_back({it.key(), it->begin().key()});
  }
  (void)json_text_remove_each(text, each);
  return 0;
}
