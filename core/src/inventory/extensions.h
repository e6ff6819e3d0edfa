// The browser extensions inventory: the extensions installed in the
// Chromium-family browsers of every home, one `BrowserExtension` per
// (browser, extension id), read from the newest version folder's manifest
// with localised names resolved. Files are read without following links out
// of the home. A scan never fails and logs nothing: whatever cannot be read is
// left out. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "inventory/tree.h"

namespace velko::core::inventory::extensions {

// Extension manifests are small; anything larger is not read.
inline constexpr size_t kMaxManifestBytes = 1u << 20;
// A locale's messages file may list many strings, but not more than this.
inline constexpr size_t kMaxMessagesBytes = 4u << 20;
// Folder entries looked at in one home (profiles, extension folders and
// their version folders together). Links inside the home let a few entries
// name the same folders over and over, so the walk is bounded by what it
// does, not by what the home holds; once spent, the rest of that home is
// left out. Each KiB of a record's texts (name, version, permissions) counts
// as one entry too, so the records of one home hold about 16 MiB of text at
// most.
inline constexpr size_t kMaxEntriesPerHome = 1u << 14;

struct Browser {
  std::string_view name;      // the record's `browser`
  std::string_view data_dir;  // below "Library/Application Support"
};

// The browsers in scan order.
const std::vector<Browser>& browsers();

// Every extension of every browser of every home; at most one record per
// (browser, ext_id), the first found; sorted stably by browser and then by
// lower-cased name.
std::vector<BrowserExtension> scan_homes(const std::vector<std::string>& homes);

// What one manifest.json gives a record. `name` may be a "__MSG_key__"
// reference into the locale catalogues.
struct ManifestFields {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> default_locale;
  std::vector<std::string> permissions;       // the string elements only
  std::vector<std::string> host_permissions;  // the string elements only
};

// The fields of a manifest's text; every field empty for a JSON value that is
// no object; nothing when the text is not UTF-8 or not exactly one JSON value.
std::optional<ManifestFields> parse_manifest(std::string_view text);

// The "message" of `key` (ASCII case ignored, the first that has one) in a
// locale's messages.json text; nothing when there is none or the text does
// not parse.
std::optional<std::string> catalog_message(std::string_view messages_text, std::string_view key);

// The profile folders of the browser folder `browser_rel` inside `home`
// ("Default" and "Profile ..."), as paths relative to the home.
std::vector<std::string> profile_dirs(const Tree& home, const std::string& browser_rel);

// One extension folder (relative to the home) into a record, or nothing.
std::optional<BrowserExtension> parse_extension(const Tree& home, const std::string& extension_rel,
                                                std::string_view browser, const std::string& ext_id);

// The sort key of a version folder's name: its pieces between "." and "_"
// as numbers (a piece that is no number counts 0).
std::vector<uint64_t> version_key(std::string_view folder_name);

// True when a permission grants every web site.
bool reads_all_sites(const BrowserExtension& ext);

}  // namespace velko::core::inventory::extensions
