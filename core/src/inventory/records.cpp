#include "inventory/records.h"

#include <utility>

namespace velko::core::inventory {

namespace {

using util::Fields;
using util::Json;
using util::JsonWriter;

void opt_key(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).str(*v);
}

void list_key(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) w.key(key).str_array(v);
}

// A list that may be absent (empty) but not null or of another kind.
Result<std::vector<std::string>> list_field(const Fields& f, std::string_view key) {
  const Json* v = f.find(key);
  if (!v) return std::vector<std::string>{};
  return util::as_str_list(*v);
}

template <typename T>
std::string one_to_json(const T& v) {
  JsonWriter w;
  write_record(w, v);
  return std::move(w).text();
}

template <typename T, typename F>
Result<T> from_text(std::string_view text, F from_value) {
  VELKO_ASSIGN_OR_RETURN(auto v, util::parse_strict(text));
  return from_value(v);
}

}  // namespace

void write_record(JsonWriter& w, const SoftwareItem& v) {
  w.begin_object().key("name").str(v.name);
  opt_key(w, "bundle_id", v.bundle_id);
  opt_key(w, "version", v.version);
  opt_key(w, "build", v.build);
  opt_key(w, "min_os", v.min_os);
  w.key("path").str(v.path).end_object();
}

void write_record(JsonWriter& w, const VulnFinding& v) {
  w.begin_object().key("bundle_id").str(v.bundle_id).key("cve_id").str(v.cve_id);
  opt_key(w, "severity", v.severity);
  w.key("kev").boolean(v.kev);
  opt_key(w, "fixed_in", v.fixed_in);
  w.end_object();
}

void write_record(JsonWriter& w, const BrowserExtension& v) {
  w.begin_object().key("browser").str(v.browser).key("name").str(v.name).key("ext_id").str(v.ext_id);
  opt_key(w, "version", v.version);
  list_key(w, "permissions", v.permissions);
  list_key(w, "host_permissions", v.host_permissions);
  w.end_object();
}

void write_record(JsonWriter& w, const StartupItem& v) {
  w.begin_object().key("kind").str(v.kind).key("scope").str(v.scope);
  opt_key(w, "label", v.label);
  opt_key(w, "program", v.program);
  w.key("path").str(v.path).key("run_at_load").boolean(v.run_at_load).key("disabled").boolean(v.disabled);
  w.end_object();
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
