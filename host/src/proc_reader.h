// The host's one reader of /proc records (and other small kernel files):
// the whole file, up to a bound, read through one descriptor.
//
// Stateless; may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velko::host {

// Bound of a stat or status record (a few hundred bytes each; /proc/stat
// a few kilobytes on a machine with many processors).
inline constexpr size_t kMaxProcRecord = 64 * 1024;

// The first `max` bytes of the file at `path` (all of it when shorter);
// nothing when it cannot be opened. A read error ends the data early.
std::optional<std::string> read_bounded(const std::string& path, size_t max);

}  // namespace velko::host
