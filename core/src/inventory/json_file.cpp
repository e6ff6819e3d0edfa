#include "inventory/json_file.h"

#include "util/text.h"

namespace velko::core::inventory {

std::optional<util::Json> parse_json_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // nlohmann's parser and its value destruction do not recurse, so deep
  // nesting costs memory bounded by the file size, not stack.
  util::Json v = util::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<util::Json> read_json_in(const Tree& tree, std::string_view rel, size_t max_bytes) {
  auto text = tree.read(rel, max_bytes);
  if (!text) return std::nullopt;
  return parse_json_text(*text);
}

}  // namespace velko::core::inventory
