/*
 * Turns the four inventory records into JSON and back. One constexpr field table per record drives
 * both its writer and its key list, whereas each reader names its keys by hand, so a new field has
 * to go into the struct, the table and the reader together. JSON text takes a strict parse first
 * and then the same `*_from_value` reader that serves values parsed elsewhere. A reader gives up
 * at the first key that fails and returns that error, not a half-filled record.
 */
#include "inventory/records.h"

#include <tuple>
#include <utility>

#include "inventory/record_fields.h"

namespace velko::core::inventory {

namespace {

using fields::field;
using util::Fields;
using util::Json;
using util::JsonWriter;

// A list that may be absent (empty) but not null or of another kind.
Result<std::vector<std::string>> list_field(const Fields& f, std::string_view key) {
  const Json* v = f.find(key);
  // Absence has to read as empty because the writer leaves empty lists out: an extension without
  // permissions would otherwise not survive being written and read back.
  if (!v) return std::vector<std::string>{};
  return util::as_str_list(*v);
}

// The call to `write_record` is resolved by the type of `v`. The overloads are declared in the
// header, so this template can stand above their definitions.
template <typename T>
std::string one_to_json(const T& v) {
  JsonWriter w;
  write_record(w, v);
  return std::move(w).text();
}

// `T` appears only in the return type and must be named by the caller; `F` is deduced from the
// reader passed in.
template <typename T, typename F>
Result<T> from_text(std::string_view text, F from_value) {
  // `v` lives only in this frame. That is enough, since the records own their strings and keep
  // nothing that points into the parsed value.
  VELKO_ASSIGN_OR_RETURN(auto v, util::parse_strict(text));
  return from_value(v);
}

// Each record's keys in written order.
constexpr auto kSoftwareItemFields = std::tuple{
    field("name", &SoftwareItem::name),
    field("bundle_id", &SoftwareItem::bundle_id),
    field("version", &SoftwareItem::version),
    field("build", &SoftwareItem::build),
    field("min_os", &SoftwareItem::min_os),
    field("path", &SoftwareItem::path),
};
// `kev` is a plain bool with no absent state, so false is written out, while an empty optional
// drops its key. A finding without severity and fix gives
// {"bundle_id":"a","cve_id":"b","kev":false}.
constexpr auto kVulnFindingFields = std::tuple{
    field("bundle_id", &VulnFinding::bundle_id),
    field("cve_id", &VulnFinding::cve_id),
    field("severity", &VulnFinding::severity),
    field("kev", &VulnFinding::kev),
    field("fixed_in", &VulnFinding::fixed_in),
};
// The order of the lines matters beyond looks: it is the order of the output and of the key list
// used for positional records.
constexpr auto kBrowserExtensionFields = std::tuple{
    field("browser", &BrowserExtension::browser),
    field("name", &BrowserExtension::name),
    field("ext_id", &BrowserExtension::ext_id),
    field("version", &BrowserExtension::version),
    field("permissions", &BrowserExtension::permissions),
    field("host_permissions", &BrowserExtension::host_permissions),
};
constexpr auto kStartupItemFields = std::tuple{
    field("kind", &StartupItem::kind),
    field("scope", &StartupItem::scope),
    field("label", &StartupItem::label),
    field("program", &StartupItem::program),
    field("path", &StartupItem::path),
    field("run_at_load", &StartupItem::run_at_load),
    field("disabled", &StartupItem::disabled),
};

}  // namespace

// The four writers must share this one name, because `one_to_json` here and `records_to_json` in
// the header call it for whatever record type they are given.
void write_record(JsonWriter& w, const SoftwareItem& v) { fields::write_object(w, v, kSoftwareItemFields); }
void write_record(JsonWriter& w, const VulnFinding& v) { fields::write_object(w, v, kVulnFindingFields); }
void write_record(JsonWriter& w, const BrowserExtension& v) { fields::write_object(w, v, kBrowserExtensionFields); }
void write_record(JsonWriter& w, const StartupItem& v) { fields::write_object(w, v, kStartupItemFields); }

// The list is built on the first call and then kept, so the returned reference stays valid; C++
// makes the initialisation of a local static thread-safe.
const std::vector<std::string_view>& software_item_keys() {
  static const auto keys = fields::keys_of(kSoftwareItemFields);
  return keys;
}
// Positions count from the table: 0 is `bundle_id` and 3 is `kev`. A field inserted in the middle
// shifts the meaning of each later value in a positional record.
const std::vector<std::string_view>& vuln_finding_keys() {
  static const auto keys = fields::keys_of(kVulnFindingFields);
  return keys;
}
const std::vector<std::string_view>& browser_extension_keys() {
  static const auto keys = fields::keys_of(kBrowserExtensionFields);
  return keys;
}
const std::vector<std::string_view>& startup_item_keys() {
  static const auto keys = fields::keys_of(kStartupItemFields);
  return keys;
}

std::string software_item_to_json(const SoftwareItem& v) { return one_to_json(v); }
std::string vuln_finding_to_json(const VulnFinding& v) { return one_to_json(v); }
std::string browser_extension_to_json(const BrowserExtension& v) { return one_to_json(v); }
std::string startup_item_to_json(const StartupItem& v) { return one_to_json(v); }

Result<SoftwareItem> software_item_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(v, "struct SoftwareItem"));
  SoftwareItem out;
  VELKO_ASSIGN_OR_RETURN(out.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(out.bundle_id, f.opt_str("bundle_id"));
  VELKO_ASSIGN_OR_RETURN(out.version, f.opt_str("version"));
  VELKO_ASSIGN_OR_RETURN(out.build, f.opt_str("build"));
  VELKO_ASSIGN_OR_RETURN(out.min_os, f.opt_str("min_os"));
  VELKO_ASSIGN_OR_RETURN(out.path, f.str("path"));
  return out;
}

Result<VulnFinding> vuln_finding_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(v, "struct VulnFinding"));
  VulnFinding out;
  VELKO_ASSIGN_OR_RETURN(out.bundle_id, f.str("bundle_id"));
  VELKO_ASSIGN_OR_RETURN(out.cve_id, f.str("cve_id"));
  VELKO_ASSIGN_OR_RETURN(out.severity, f.opt_str("severity"));
  // A missing key leaves the struct's default of false. A key that is present must hold a bool, so
  // null is an error and does not quietly read as false.
  if (const Json* kev = f.find("kev")) {
    VELKO_ASSIGN_OR_RETURN(out.kev, util::as_bool(*kev));
  }
  VELKO_ASSIGN_OR_RETURN(out.fixed_in, f.opt_str("fixed_in"));
  return out;
}

Result<BrowserExtension> browser_extension_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(v, "struct BrowserExtension"));
  BrowserExtension out;
  VELKO_ASSIGN_OR_RETURN(out.browser, f.str("browser"));
  VELKO_ASSIGN_OR_RETURN(out.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(out.ext_id, f.str("ext_id"));
  VELKO_ASSIGN_OR_RETURN(out.version, f.opt_str("version"));
  VELKO_ASSIGN_OR_RETURN(out.permissions, list_field(f, "permissions"));
  VELKO_ASSIGN_OR_RETURN(out.host_permissions, list_field(f, "host_permissions"));
  return out;
}

// `kind` and `scope` are accepted as any text; the values listed at the struct are not checked
// here, so code that compares them has to cope with others.
Result<StartupItem> startup_item_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, Fields::of(v, "struct StartupItem"));
  StartupItem out;
  VELKO_ASSIGN_OR_RETURN(out.kind, f.str("kind"));
  VELKO_ASSIGN_OR_RETURN(out.scope, f.str("scope"));
  VELKO_ASSIGN_OR_RETURN(out.label, f.opt_str("label"));
  VELKO_ASSIGN_OR_RETURN(out.program, f.opt_str("program"));
  VELKO_ASSIGN_OR_RETURN(out.path, f.str("path"));
  VELKO_ASSIGN_OR_RETURN(out.run_at_load, f.boolean("run_at_load"));
  VELKO_ASSIGN_OR_RETURN(out.disabled, f.boolean("disabled"));
  return out;
}

// Repeated keys are caught by the strict parse, before the field reader runs. A caller of
// `software_item_from_value` depends on its own parser for that check.
Result<SoftwareItem> software_item_from_json(std::string_view text) {
  return from_text<SoftwareItem>(text, software_item_from_value);
}
Result<VulnFinding> vuln_finding_from_json(std::string_view text) {
  return from_text<VulnFinding>(text, vuln_finding_from_value);
}
Result<BrowserExtension> browser_extension_from_json(std::string_view text) {
  return from_text<BrowserExtension>(text, browser_extension_from_value);
}
Result<StartupItem> startup_item_from_json(std::string_view text) {
  return from_text<StartupItem>(text, startup_item_from_value);
}

}  // namespace velko::core::inventory
