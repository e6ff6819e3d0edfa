/*
 * Builds the list of installed applications from the Info.plist of each ".app" entry in a set of
 * folders. Both the single-bundle and the folder scan open the containing folder as a `Tree` and
 * hand it to one shared parser, so links are confined in the same way. The folder scan then drops
 * repeated paths and sorts by name.
 */
#include "inventory/software.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "inventory/plist.h"
#include "inventory/tree.h"
#include "paths.h"
#include "util/text.h"

namespace velko::core::inventory::software {

namespace {

// Empty text counts as missing, so an optional field holds real text or nothing, and an empty
// bundle name falls through to the file name.
std::optional<std::string> non_empty_string(const PlistValue& dict, const char* key) {
  auto s = dict.get(key).as_string();
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Parses the bundle named `entry` inside `folder`; `bundle_path` is its path text.
std::optional<SoftwareItem> parse_in(const Tree& folder, const std::string& entry, const std::string& bundle_path) {
  auto bytes = folder.read(join_rel(entry, "Contents/Info.plist"), kMaxInfoPlistBytes);
  if (!bytes) return std::nullopt;
  auto plist = Plist::parse(*bytes);
  if (!plist || !plist->root().is_dict()) return std::nullopt;
  const PlistValue dict = plist->root();
  SoftwareItem item;
  if (auto name = non_empty_string(dict, "CFBundleName")) {
    item.name = *name;
  } else {
    // Only the last extension goes: "My.Tool.app" becomes "My.Tool". A name that is not UTF-8 is
    // replaced, since the record's texts end up in JSON.
    std::string stem = std::filesystem::path(entry).stem().string();
    item.name = util::is_valid_utf8(stem) ? stem : "Unknown";
  }
  item.bundle_id = non_empty_string(dict, "CFBundleIdentifier");
  item.version = non_empty_string(dict, "CFBundleShortVersionString");
  item.build = non_empty_string(dict, "CFBundleVersion");
  item.min_os = non_empty_string(dict, "LSMinimumSystemVersion");
  item.path = util::utf8_lossy(bundle_path);
  return item;
}

}  // namespace

std::vector<std::string> default_app_dirs() {
  return {std::string(paths::kApplicationsDir), fmt::format("{}/Utilities", paths::kApplicationsDir),
          "/System/Applications"};
}

std::optional<SoftwareItem> parse_app(const std::string& bundle) {
  std::filesystem::path p(bundle);
  // With a trailing slash, "/Applications/Foo.app/" has no file name; its parent path is the same
  // bundle without the slash, which then splits into "/Applications" and "Foo.app".
  if (!p.has_filename()) p = p.parent_path();
  auto folder = Tree::open(p.has_parent_path() ? p.parent_path().string() : std::string("."));
  if (!folder) return std::nullopt;
  return parse_in(*folder, p.filename().string(), bundle);
}

std::vector<SoftwareItem> scan_dirs(const std::vector<std::string>& folders) {
  std::vector<SoftwareItem> items;
  std::set<std::string> seen;
  for (const auto& dir : folders) {
    auto folder = Tree::open(dir);
    if (!folder) continue;
    auto entries = folder->list("");
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (std::filesystem::path(entry).extension() != ".app") continue;
      auto item = parse_in(*folder, entry, folder->path_of(entry));
      if (!item) continue;
      // Paths are compared after the conversion to UTF-8. A folder given twice adds its bundles
      // once.
      if (!seen.insert(item->path).second) continue;
      items.push_back(std::move(*item));
    }
  }
  // Sorting small keys lower-cases each name once and moves each record once. Names that differ
  // only in case keep the order of the scan.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(util::to_lower(items[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SoftwareItem> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  return sorted;
}

}  // namespace velko::core::inventory::software
