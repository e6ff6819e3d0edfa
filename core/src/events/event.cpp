/*
 * Converts event kinds to names and back through one table indexed by the enum's value.
 */
#include "events/event.h"

#include <array>

namespace velko::core::events {

namespace {
// Order must follow EventKind's values: FileRename is 3, so "file_rename" sits at index 3.
constexpr std::array<std::string_view, 8> kNames = {"process_exec", "file_create", "file_write", "file_rename",
                                                    "file_unlink",  "file_open",   "network_flow", "auth"};
}

std::string_view event_kind_name(EventKind k) { return kNames[size_t(k)]; }

std::optional<EventKind> parse_event_kind(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return EventKind(i);
  // Matching is exact, so "Auth" ends here too.
  return std::nullopt;
}

}  // namespace velko::core::events
