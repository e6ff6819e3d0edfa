/*
 * Walks from each home through browser folder, profile and extension to a version folder, whose
 * manifest becomes one record. scan_homes drives the walk and passes one entry budget by reference
 * through profile_dirs_within and parse_extension_within, so work at one level reduces what is
 * left for the others. parse_extension_within picks the version folder through version_key, reads
 * it through parse_manifest and resolves a placeholder name through catalog_message. Failures
 * surface as an empty optional or a shorter list, which callers skip.
 */
#include "inventory/extensions.h"

#include <algorithm>
#include <set>
#include <utility>

#include "inventory/json_file.h"
#include "util/text.h"

namespace velko::core::inventory::extensions {

namespace {

using util::Json;

constexpr std::string_view kSupportDir = "Library/Application Support";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return util::ascii_lower(a) == util::ascii_lower(b);
}

// A piece of a version folder's name: decimal digits with an optional "+".
uint64_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + d would wrap. At v = 1844674407370955161 a final 5
    // still fits and gives UINT64_MAX, while a final 6 makes the whole piece count 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> string_elements(const Json& manifest, const char* key) {
  std::vector<std::string> out;
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A locale's folder name must stay one folder below "_locales".
bool acceptable_locale(std::string_view locale) {
  return locale.find('/') == std::string_view::npos && locale.find("..") == std::string_view::npos;
}

std::optional<std::string> localised(const Tree& home, const std::string& version_rel, const std::string& key,
                                     const std::string& locale) {
  if (!acceptable_locale(locale)) return std::nullopt;
  auto messages = home.read(join_rel(version_rel, "_locales/" + locale + "/messages.json"), kMaxMessagesBytes);
  if (!messages) return std::nullopt;
  return catalog_message(*messages, key);
}

}  // namespace

const std::vector<Browser>& browsers() {
  static const std::vector<Browser> kBrowsers = {
      {"Chrome", "Google/Chrome"},   {"Chrome Beta", "Google/Chrome Beta"},
      {"Edge", "Microsoft Edge"},    {"Brave", "BraveSoftware/Brave-Browser"},
      {"Chromium", "Chromium"},      {"Vivaldi", "Vivaldi"},
      {"Opera", "com.operasoftware.Opera"}, {"Arc", "Arc/User Data"},
  };
  return kBrowsers;
}

// "1.10.2_0" gives {1, 10, 2, 0}. Vectors compare element by element as numbers, so 1.10 ranks
// above 1.9, and a longer key ranks above its own prefix. The key is never empty: an empty name
// gives {0}.
std::vector<uint64_t> version_key(std::string_view name) {
  std::vector<uint64_t> key;
  size_t pos = 0;
  while (true) {
    size_t end = name.find_first_of("._", pos);
    if (end == std::string_view::npos) {
      key.push_back(piece_value(name.substr(pos)));
      break;
    }
    key.push_back(piece_value(name.substr(pos, end - pos)));
    pos = end + 1;
  }
  return key;
}

namespace {

// Takes one entry from `budget`; false when it is spent.
bool spend(size_t& budget) {
  if (budget == 0) return false;
  --budget;
  return true;
}

// A record's texts are charged to the same budget, one entry for each
// KiB: links can turn one large manifest into many records.
bool spend_texts(size_t& budget, const BrowserExtension& ext) {
  size_t bytes = ext.name.size() + (ext.version ? ext.version->size() : 0);
  for (const auto& p : ext.permissions) bytes += p.size();
  for (const auto& p : ext.host_permissions) bytes += p.size();
  // Rounds down, so a record with under 1024 bytes of text costs nothing here and one with 2048
  // bytes costs 2.
  const size_t units = bytes / 1024;
  if (units > budget) {
    budget = 0;
    return false;
  }
  budget -= units;
  return true;
}

std::vector<std::string> profile_dirs_within(const Tree& home, const std::string& browser_rel, size_t& budget) {
  std::vector<std::string> out;
  auto entries = home.list(browser_rel);
  if (!entries) return out;
  for (const auto& name : *entries) {
    // Charged before the filters, so names that are skipped count too. When the budget ends, the
    // profiles found so far are still returned.
    if (!spend(budget)) break;
    if (!util::is_valid_utf8(name)) continue;
    if (name != "Default" && !name.starts_with("Profile ")) continue;
    const std::string rel = join_rel(browser_rel, name);
    if (home.is_dir(rel)) out.push_back(rel);
  }
  return out;
}

std::optional<BrowserExtension> parse_extension_within(const Tree& home, const std::string& extension_rel,
                                                       std::string_view browser, const std::string& ext_id,
                                                       size_t& budget) {
  auto entries = home.list(extension_rel);
  if (!entries) return std::nullopt;
  std::optional<std::string> chosen;
  std::vector<uint64_t> chosen_key;
  for (const auto& name : *entries) {
    // Gives up instead of settling for the best folder so far, because a newer version could be
    // among the entries not yet looked at.
    if (!spend(budget)) return std::nullopt;
    const std::string rel = join_rel(extension_rel, name);
    if (!home.is_dir(rel)) continue;
    auto key = version_key(name);
    // On equal keys the folder listed later wins: "1.0_0" and "1.0_x" both give {1, 0, 0}.
    if (!chosen || key >= chosen_key) {
      chosen = rel;
      chosen_key = std::move(key);
    }
  }
  if (!chosen) return std::nullopt;
  // Only the chosen folder is tried. If its manifest cannot be read or parsed, the extension gives
  // no record, even when an older version folder is intact.
  auto text = home.read(join_rel(*chosen, "manifest.json"), kMaxManifestBytes);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;

  BrowserExtension ext;
  ext.browser = std::string(browser);
  ext.ext_id = ext_id;
  ext.name = manifest->name.value_or(ext_id);
  ext.version = std::move(manifest->version);
  const std::string& name = ext.name;
  // The prefix takes 6 characters and the suffix 2, so "__MSG_appName__" yields "appName". The
  // length test is needed because "__MSG__" passes both other tests with overlapping underscores,
  // and its 7 - 8 would wrap around.
  if (name.size() >= 8 && name.starts_with("__MSG_") && name.ends_with("__")) {
    const std::string key = name.substr(6, name.size() - 8);
    const std::string first = manifest->default_locale.value_or("en");
    // The manifest's own locale goes first, then the two English fallbacks. If none has the
    // message, the record keeps the raw placeholder as its name.
    for (const std::string& locale : {first, std::string("en"), std::string("en_US")}) {
      if (auto resolved = localised(home, *chosen, key, locale)) {
        ext.name = *resolved;
        break;
      }
    }
  }
  ext.permissions = std::move(manifest->permissions);
  ext.host_permissions = std::move(manifest->host_permissions);
  // Charged only now so that the resolved name is what counts, not the placeholder.
  if (!spend_texts(budget, ext)) return std::nullopt;
  return ext;
}

}  // namespace

std::optional<ManifestFields> parse_manifest(std::string_view text) {
  auto manifest = parse_json_text(text);
  if (!manifest) return std::nullopt;
  ManifestFields out;
  // An engaged but empty result still makes a record in parse_extension_within, named by its
  // extension id and without a version.
  if (!manifest->is_object()) return out;
  if (auto v = manifest->find("version"); v != manifest->end() && v->is_string()) out.version = v->get<std::string>();
  if (auto n = manifest->find("name"); n != manifest->end() && n->is_string()) out.name = n->get<std::string>();
  if (auto d = manifest->find("default_locale"); d != manifest->end() && d->is_string()) {
    out.default_locale = d->get<std::string>();
  }
  out.permissions = string_elements(*manifest, "permissions");
  out.host_permissions = string_elements(*manifest, "host_permissions");
  return out;
}

std::optional<std::string> catalog_message(std::string_view messages_text, std::string_view key) {
  auto messages = parse_json_text(messages_text);
  if (!messages || !messages->is_object()) return std::nullopt;
  for (const auto& member : messages->items()) {
    const std::string& k = member.key();
    const Json& v = member.value();
    // A matching key without a string "message" does not end the search, so a later key that
    // differs only in case can still answer.
    if (!ascii_iequal(k, key) || !v.is_object()) continue;
    auto m = v.find("message");
    if (m != v.end() && m->is_string()) return m->get<std::string>();
  }
  return std::nullopt;
}

// Starts with a full budget on each call, whereas scan_homes shares one budget across all the
// browsers of a home.
std::vector<std::string> profile_dirs(const Tree& home, const std::string& browser_rel) {
  size_t budget = kMaxEntriesPerHome;
  return profile_dirs_within(home, browser_rel, budget);
}

std::optional<BrowserExtension> parse_extension(const Tree& home, const std::string& extension_rel,
                                                std::string_view browser, const std::string& ext_id) {
  size_t budget = kMaxEntriesPerHome;
  return parse_extension_within(home, extension_rel, browser, ext_id, budget);
}

std::vector<BrowserExtension> scan_homes(const std::vector<std::string>& homes) {
  std::vector<BrowserExtension> list;
  // Lives outside the home loop, so an extension found in several profiles or homes is reported
  // once, from the first place that gives a record.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& home_dir : homes) {
    auto home = Tree::open(home_dir);
    if (!home) continue;
    size_t budget = kMaxEntriesPerHome;
    for (const auto& browser : browsers()) {
      const std::string browser_rel = join_rel(kSupportDir, browser.data_dir);
      for (const auto& profile : profile_dirs_within(*home, browser_rel, budget)) {
        const std::string ext_root = join_rel(profile, "Extensions");
        auto entries = home->list(ext_root);
        if (!entries) continue;
        for (const auto& entry : *entries) {
          // Leaves only this folder's loop, but the budget stays at zero, so every later spend for
          // this home fails as well.
          if (!spend(budget)) break;
          // The id is made valid UTF-8 for the record, while the path below keeps the entry's
          // original bytes so that the lookup still finds the folder.
          const std::string ext_id = util::utf8_lossy(entry);
          if (util::ascii_lower(ext_id) == "temp") continue;
          const std::string rel = join_rel(ext_root, entry);
          if (!home->is_dir(rel)) continue;
          auto ext = parse_extension_within(*home, rel, browser.name, ext_id, budget);
          if (!ext) continue;
          // Marked as seen only after a successful parse, so an unreadable copy in one profile
          // does not hide a readable one found later.
          if (!seen.emplace(ext->browser, ext->ext_id).second) continue;
          list.push_back(std::move(*ext));
        }
      }
    }
  }
  if (list.size() > 1) {
    // Each name is lower-cased once here instead of at every comparison. The comparator reads
    // browsers from list by index, so the records must stay in place until the sort is done and
    // are moved out only afterwards.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(util::to_lower(list[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&list](const auto& a, const auto& b) {
      const auto& ba = list[a.second].browser;
      const auto& bb = list[b.second].browser;
      if (ba != bb) return ba < bb;
      return a.first < b.first;
    });
    std::vector<BrowserExtension> sorted;
    sorted.reserve(list.size());
    for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
    list = std::move(sorted);
  }
  return list;
}

// Both lists are checked because older manifests put host patterns among the permissions. The
// match is exact, so a pattern limited to one domain does not count, while one covering only http
// or only https does.
bool reads_all_sites(const BrowserExtension& ext) {
  auto broad = [](const std::string& p) {
    return p == "<all_urls>" || p == "*://*/*" || p == "http://*/*" || p == "https://*/*";
  };
  return std::any_of(ext.host_permissions.begin(), ext.host_permissions.end(), broad) ||
         std::any_of(ext.permissions.begin(), ext.permissions.end(), broad);
}

}  // namespace velko::core::inventory::extensions
