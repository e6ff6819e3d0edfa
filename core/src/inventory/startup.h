// The startup items inventory: launchd agents and daemons of the system's
// launchd folders, each home's launch agents and the lines of the users' cron
// tables, one `StartupItem` each. It lists; it judges nothing. A scan never
// fails: whatever cannot be read is skipped. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/records.h"

namespace velko::core::inventory::startup {

// launchd property lists are small; anything larger is not read.
inline constexpr size_t kMaxLaunchPlistBytes = 1u << 20;
// A job's label and program are kept up to this many bytes (cut at a
// character boundary): a home may hold many links to one large property
// list, and each item would otherwise keep its whole texts again.
inline constexpr size_t kMaxStartupTextBytes = 1024;
// A cron table larger than this is not read.
inline constexpr size_t kMaxCronTableBytes = 1u << 20;
inline constexpr std::string_view kCronTabsDir = "/usr/lib/cron/tabs";

// (folder, kind) pairs of the system's launchd folders.
std::vector<std::pair<std::string, std::string>> system_dirs();

// The item of one launchd property list (XML or binary), its path left
// empty; nothing when the bytes are no property list, its root is no
// dictionary, or it names neither a label nor a program.
std::optional<StartupItem> launch_item(std::string_view plist, const std::string& kind, const std::string& scope);

// Appends the items of one cron table's UTF-8 text: each line that is not
// blank, a comment or an environment setting, labelled `label` and placed at
// `path`.
void cron_items(std::string_view text, const std::string& label, const std::string& path,
                std::vector<StartupItem>& items);

// Appends the items of the property lists directly in `folder`.
void scan_launch_dir(const std::string& folder, const std::string& kind, const std::string& scope,
                     std::vector<StartupItem>& items);

// The system folders (scope "system"), then each home's
// "Library/LaunchAgents" (scope "user"; read without following links out of
// the home), then the cron tables of `cron_dir`; sorted stably by kind and
// then by lower-cased label. Cron environment lines ("NAME=value") are
// settings, not startup items, and are left out: they often hold secrets.
std::vector<StartupItem> scan(const std::vector<std::pair<std::string, std::string>>& system_folders,
                              const std::vector<std::string>& homes,
                              const std::string& cron_dir = std::string(kCronTabsDir));

// True when the item's program lies in a temporary folder, a Downloads folder
// or the Trash, or is a relative path; judged on the text alone.
bool unusual_location(const StartupItem& item);

// True for a cron table line that sets an environment variable.
bool is_cron_environment_line(std::string_view line);

}  // namespace velko::core::inventory::startup
