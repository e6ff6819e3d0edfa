// The inventory records: installed applications, the vulnerability findings
// the backend matched against them, browser extensions and startup items.
//
// These are plain values shared by the scanners that produce them, the state
// store that keeps them, the backend channel and the control socket. Each has
// one compact JSON form, keys in declaration order:
//   SoftwareItem      name, bundle_id?, version?, build?, min_os?, path
//   VulnFinding       bundle_id, cve_id, severity?, kev, fixed_in?
//   BrowserExtension  browser, name, ext_id, version?, permissions*, host_permissions*
//   StartupItem       kind, scope, label?, program?, path, run_at_load, disabled
// "?" keys are left out when absent, "*" lists are left out when empty. The
// writers and the key lists below follow one field table per record
// (records.cpp).
//
// Readers accept keys in any order, ignore unknown keys, read an absent or
// null optional text as absent, refuse a value of the wrong kind (Json error
// with the serde-style texts of util/json.h) and, through `*_from_json`, a key
// given twice. `kev` absent reads false; a permission list absent reads empty;
// null for either is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace velko::core::inventory {

// One application bundle.
struct SoftwareItem {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::optional<std::string> min_os;
  std::string path;  // the bundle's path; unique per machine

  bool operator==(const SoftwareItem&) const = default;
};

// One vulnerability the backend matched against an installed application.
struct VulnFinding {
  std::string bundle_id;
  std::string cve_id;
  std::optional<std::string> severity;  // as the backend names it
  bool kev = false;                     // listed as known exploited
  std::optional<std::string> fixed_in;  // first version that fixes it

  bool operator==(const VulnFinding&) const = default;
};

// One extension of one browser.
struct BrowserExtension {
  std::string browser;
  std::string name;
  std::string ext_id;  // the extension's id within its browser
  std::optional<std::string> version;
  std::vector<std::string> permissions;
  std::vector<std::string> host_permissions;

  bool operator==(const BrowserExtension&) const = default;
};

// One launch agent, launch daemon or cron line.
struct StartupItem {
  std::string kind;   // "launch_agent", "launch_daemon" or "cron"
  std::string scope;  // "system" or "user"
  std::optional<std::string> label;
  std::optional<std::string> program;
  std::string path;  // the file the item came from
  bool run_at_load = false;
  bool disabled = false;

  bool operator==(const StartupItem&) const = default;
};

// Writers: one object into an open writer position, or the whole text.
void write_record(util::JsonWriter& w, const SoftwareItem& v);
void write_record(util::JsonWriter& w, const VulnFinding& v);
void write_record(util::JsonWriter& w, const BrowserExtension& v);
void write_record(util::JsonWriter& w, const StartupItem& v);

// Each record's keys in written order, against which a record given
// positionally (a JSON array, one value per key) is read.
const std::vector<std::string_view>& software_item_keys();
const std::vector<std::string_view>& vuln_finding_keys();
const std::vector<std::string_view>& browser_extension_keys();
const std::vector<std::string_view>& startup_item_keys();

std::string software_item_to_json(const SoftwareItem& v);
std::string vuln_finding_to_json(const VulnFinding& v);
std::string browser_extension_to_json(const BrowserExtension& v);
std::string startup_item_to_json(const StartupItem& v);

// A JSON array of records, each as above.
template <typename T>
std::string records_to_json(const std::vector<T>& items) {
  util::JsonWriter w;
  w.begin_array();
  for (const auto& item : items) write_record(w, item);
  w.end_array();
  return std::move(w).text();
}

// Readers of one parsed value (an object).
Result<SoftwareItem> software_item_from_value(const util::Json& v);
Result<VulnFinding> vuln_finding_from_value(const util::Json& v);
Result<BrowserExtension> browser_extension_from_value(const util::Json& v);
Result<StartupItem> startup_item_from_value(const util::Json& v);

// Readers of one JSON text (strict: one value, repeated keys refused).
Result<SoftwareItem> software_item_from_json(std::string_view text);
Result<VulnFinding> vuln_finding_from_json(std::string_view text);
Result<BrowserExtension> browser_extension_from_json(std::string_view text);
Result<StartupItem> startup_item_from_json(std::string_view text);

}  // namespace velko::core::inventory
