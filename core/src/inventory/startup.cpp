/*
 * Collects startup items from launchd property lists and cron tables into one vector and sorts it.
 * System folders, homes and the cron folder are each opened as a `Tree`; property lists pass
 * through `launch_item`, cron text through `cron_items`, and both can also be called on bytes
 * already in memory. Sources that cannot be read add nothing and do not stop the rest. The order
 * in which the sources are visited decides ties, because the final sort is stable.
 */
#include "inventory/startup.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "inventory/plist.h"
#include "inventory/tree.h"
#include "paths.h"
#include "util/text.h"

namespace velko::core::inventory::startup {

namespace {

// `text` cut to at most kMaxStartupTextBytes, never inside a character.
std::optional<std::string> bounded(std::optional<std::string> text) {
  if (!text || text->size() <= kMaxStartupTextBytes) return text;
  // The byte at `end` is the first one dropped. If it is a UTF-8 continuation byte the cut would
  // split a character, so the loop backs up to the lead byte: a three-byte character at offsets
  // 1023 to 1025 moves the cut from 1024 to 1023.
  size_t end = kMaxStartupTextBytes;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  text->resize(end);
  return text;
}

// Items of the property lists in folder `rel` of `tree`.
void scan_launch_tree(const Tree& tree, const std::string& rel, const std::string& kind, const std::string& scope,
                      std::vector<StartupItem>& items) {
  auto entries = tree.list(rel);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (std::filesystem::path(entry).extension() != ".plist") continue;
    const std::string file = join_rel(rel, entry);
    auto bytes = tree.read(file, kMaxLaunchPlistBytes);
    if (!bytes) continue;
    auto item = launch_item(*bytes, kind, scope);
    if (!item) continue;
    // `launch_item` sees only bytes and leaves the path empty, so it must be filled in here.
    item->path = util::utf8_lossy(tree.path_of(file));
    items.push_back(std::move(*item));
  }
}

void scan_cron(const std::string& cron_dir, std::vector<StartupItem>& items) {
  auto tree = Tree::open(cron_dir);
  if (!tree) return;
  auto entries = tree->list("");
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto text = tree->read(entry, kMaxCronTableBytes);
    // One invalid byte drops the whole table, not just its line, because `cron_items` expects
    // UTF-8.
    if (!text || !util::is_valid_utf8(*text)) continue;
    // The table's file name becomes part of the label, so the table "root" gives "crontab: root"
    // for each of its lines.
    cron_items(*text, "crontab: " + util::utf8_lossy(entry), util::utf8_lossy(tree->path_of(entry)), items);
  }
}

}  // namespace

std::optional<StartupItem> launch_item(std::string_view plist, const std::string& kind, const std::string& scope) {
  auto parsed = Plist::parse(plist);
  if (!parsed || !parsed->root().is_dict()) return std::nullopt;
  const PlistValue dict = parsed->root();
  StartupItem item;
  item.kind = kind;
  item.scope = scope;
  item.label = dict.get("Label").as_string();
  item.program = dict.get("Program").as_string();
  if (!item.program) {
    // Without a Program key, the first argument names the executable.
    PlistValue args = dict.get("ProgramArguments");
    if (args.size() > 0) item.program = args.at(0).as_string();
  }
  // A missing key, or a value that does not read as a bool, counts as false.
  item.run_at_load = dict.get("RunAtLoad").as_bool().value_or(false);
  item.disabled = dict.get("Disabled").as_bool().value_or(false);
  item.label = bounded(std::move(item.label));
  item.program = bounded(std::move(item.program));
  // One non-empty text is enough to keep the item. Cutting beforehand does not change this test,
  // as a long UTF-8 text loses only its tail.
  const bool has_label = item.label && !item.label->empty();
  const bool has_program = item.program && !item.program->empty();
  if (!has_label && !has_program) return std::nullopt;
  return item;
}

void cron_items(std::string_view text, const std::string& label, const std::string& path,
                std::vector<StartupItem>& items) {
  util::TrimmedLines lines(text);
  for (std::string_view line; lines.next(line);) {
    // The emptiness test must come first, since `front()` on an empty view is undefined.
    if (line.empty() || line.front() == '#' || is_cron_environment_line(line)) continue;
    StartupItem item;
    item.kind = "cron";
    item.scope = "user";
    item.label = label;
    // The trimmed line is kept whole, time fields and command together.
    item.program = std::string(line);
    item.path = path;
    items.push_back(std::move(item));
  }
}

std::vector<std::pair<std::string, std::string>> system_dirs() {
  return {{fmt::format("{}/LaunchAgents", paths::kLibraryDir), "launch_agent"},
          {fmt::format("{}/LaunchDaemons", paths::kLibraryDir), "launch_daemon"}};
}

void scan_launch_dir(const std::string& folder, const std::string& kind, const std::string& scope,
                     std::vector<StartupItem>& items) {
  auto tree = Tree::open(folder);
  if (!tree) return;
  scan_launch_tree(*tree, "", kind, scope, items);
}

std::vector<StartupItem> scan(const std::vector<std::pair<std::string, std::string>>& system_folders,
                              const std::vector<std::string>& homes, const std::string& cron_dir) {
  std::vector<StartupItem> items;
  for (const auto& [folder, kind] : system_folders) scan_launch_dir(folder, kind, "system", items);
  for (const auto& home : homes) {
    // The root is the home and not its LaunchAgents folder, because `Tree::open` follows links in
    // the root path itself. Opened directly, a linked LaunchAgents could lead out of the home.
    auto tree = Tree::open(home);
    if (!tree) continue;
    scan_launch_tree(*tree, "Library/LaunchAgents", "launch_agent", "user", items);
  }
  scan_cron(cron_dir, items);

  struct Key {
    std::string kind;
    std::string label;
    size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // An item without a label sorts as empty text, ahead of the labelled ones of its kind.
    keys.push_back({items[i].kind, util::to_lower(items[i].label.value_or("")), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // Kinds compare as plain text, which puts "cron" before "launch_agent" and that before
    // "launch_daemon".
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.label < b.label;
  });
  std::vector<StartupItem> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.index]));
  return sorted;
}

bool unusual_location(const StartupItem& item) {
  if (!item.program) return false;
  const std::string_view p = *item.program;
  if (p.empty()) return false;
  // The closing slash keeps "/tmpfiles/x" from matching. On macOS /tmp is a link to /private/tmp,
  // so both spellings are tested.
  if (p.starts_with("/tmp/") || p.starts_with("/private/tmp/") || p.starts_with("/var/tmp/")) return true;
  if (p.find("/Downloads/") != std::string_view::npos || p.find("/.Trash/") != std::string_view::npos) return true;
  // A bare command name such as "python3" counts as relative too.
  return p.front() != '/';
}

bool is_cron_environment_line(std::string_view line) {
  // cron reads a line as a setting when it is NAME = VALUE, the name bare or
  // quoted; a schedule line starts with a time field (digit, "*" or "@").
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = util::trim_white_space(line.substr(0, eq));
  // The length test matters: a lone quote is both front and back, and stripping it would underflow
  // the length.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace velko::core::inventory::startup
