// The software inventory: one `SoftwareItem` per application bundle found in
// the given application folders, read from the bundle's Info.plist. Plain
// file reading; starts no process. A scan never fails: unreadable folders,
// bundles and property lists are skipped, and the result may be empty.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "inventory/records.h"

namespace velko::core::inventory::software {

// Info.plist files are a few kilobytes; anything larger is not read.
inline constexpr size_t kMaxInfoPlistBytes = 4u << 20;

// "/Applications", "/Applications/Utilities", "/System/Applications".
std::vector<std::string> default_app_dirs();

// Reads `bundle`/Contents/Info.plist (links are not followed out of the
// bundle's folder); nothing when it is unreadable or its top level is not a
// dictionary.
std::optional<SoftwareItem> parse_app(const std::string& bundle);

// Lists each folder one level deep (links are not followed out of it), reads
// every entry ending in ".app", keeps the first item per path and sorts the
// items stably by their lower-cased name.
std::vector<SoftwareItem> scan_dirs(const std::vector<std::string>& folders);

}  // namespace velko::core::inventory::software
