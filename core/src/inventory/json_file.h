// JSON files read by the inventories: bounded, inside one tree, one value
// with nothing but white space after it. Objects keep their members in file
// order (a key given twice keeps its first place and its last value).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "inventory/tree.h"
#include "util/json.h"

namespace velko::core::inventory {

// The parsed value of UTF-8 text; nothing when it is not exactly one JSON value.
std::optional<util::Json> parse_json_text(std::string_view text);

// `rel` inside `tree`, at most `max_bytes`, parsed; nothing when unreadable,
// too large, not UTF-8 or not JSON.
std::optional<util::Json> read_json_in(const Tree& tree, std::string_view rel, size_t max_bytes);

}  // namespace velko::core::inventory
