/*
 * Turns five record types into JSON and back, with one write_record overload and one reader for
 * each type. A reader passes its input through as_object, which uses a key table to give a
 * positional array the shape of an object, and then takes the fields out one by one; the first
 * field that fails ends the read, and its error is returned in place of a half-filled record. The
 * two larger records hold lists of the smaller ones and reuse their writers and readers for the
 * elements. A field name therefore stands in a key table, a writer and a reader, and the three
 * have to change together. The key tables are constant and nothing else is shared, so the calls
 * need no particular order.
 */
#include "status_records.h"

namespace velko::core {

namespace {

using util::Json;

// Reads a JSON array by handing its elements to `reader` in order. The first element that fails
// makes the whole list fail, so a caller never gets a shortened list. T appears in no parameter,
// so callers have to name it, as in list_of<AppIssue>(...); F is deduced.
template <typename T, typename F>
Result<std::vector<T>> list_of(const Json& v, F reader) {
  if (!v.is_array()) return util::invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    VELKO_ASSIGN_OR_RETURN(T t, reader(e));
    out.push_back(std::move(t));
  }
  return out;
}

// A list that may be absent (empty) but not null.
template <typename T, typename F>
Result<std::vector<T>> opt_list(const util::Fields& f, std::string_view key, F reader) {
  // lookup gives a null pointer for a missing key, which becomes the empty list. A key whose value
  // is JSON null gives a real pointer, goes on to list_of and is refused there because it is not
  // an array.
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  if (!v) return std::vector<T>{};
  return list_of<T>(*v, reader);
}
// The strict counterpart of opt_list: a missing key is an error here, while an empty array is
// still a valid, empty list.
template <typename T, typename F>
Result<std::vector<T>> req_list(const util::Fields& f, std::string_view key, F reader) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.require(key));
  return list_of<T>(*v, reader);
}

// A key that may be absent (default) but not null.
template <typename T, typename F>
Result<T> defaulted(const util::Fields& f, std::string_view key, T dflt, F conv) {
  // T is deduced from `dflt` as well, so the default must have the field's exact type: uint64_t(0)
  // and std::string() at the call sites, since a bare 0 would make T an int and "" a character
  // pointer. A value that is present but does not convert returns the error of `conv`, not the
  // default.
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup(key));
  if (!v) return dflt;
  return conv(*v);
}

// These helpers write just the value, so the caller must have written the key immediately before.
// The test is for presence, not for truth: a stored 0 or false is written as 0 or false, and null
// stands for an empty optional. The casts to void give both branches one type and drop the
// writer's return value.
void opt_u64(util::JsonWriter& w, const std::optional<uint64_t>& v) { v ? (void)w.u64(*v) : (void)w.null(); }
void opt_i64(util::JsonWriter& w, const std::optional<int64_t>& v) { v ? (void)w.i64(*v) : (void)w.null(); }
void opt_bool(util::JsonWriter& w, const std::optional<bool>& v) { v ? (void)w.boolean(*v) : (void)w.null(); }

// Brings both accepted input forms to one object. With kTrainingKeys, ["a", "b", "c", 5] is read
// as id "a", title "b", url "c" and due_at 5. Input that is still not an object afterwards is
// refused, and the error is built from the original value `v`, with `what` naming the expected
// type.
Result<Json> as_object(const Json& v, const std::vector<std::string_view>& keys, std::string_view what) {
  VELKO_ASSIGN_OR_RETURN(Json obj, util::positional_to_object(v, keys));
  if (!obj.is_object()) return util::invalid_type(v, what);
  return obj;
}

// The order in these tables is part of the format, because the index of an array element selects
// its key. It matches the order in which the write_record overloads emit the keys.
const std::vector<std::string_view> kTrainingKeys = {"id", "title", "url", "due_at"};
const std::vector<std::string_view> kProtectionKeys = {"control", "value", "compliant", "observed_at"};
const std::vector<std::string_view> kAppIssueKeys = {"name", "bundle_id", "level", "fixed_in"};
// A key inserted in the middle shifts the meaning of the array elements after it: one placed
// before "version" (index 8) would make an older array's version text land in the new field.
// Adding at the end leaves the existing positions alone.
const std::vector<std::string_view> kStatusKeys = {
    "realtime_protection", "security_profile", "signatures",     "yara_rules",        "sigma_rules",
    "sigma_self_test_ok",  "recent_alerts",    "full_disk_access", "version",         "build",
    "content_version",     "org_id",           "device_id",      "last_report_ok_at", "trainings",
    "org_name",            "protections",      "software_count", "software_scanned_at", "extension_count",
    "startup_count",       "needs_company"};
const std::vector<std::string_view> kFirstLookKeys = {
    "realtime_protection", "full_disk_access", "firewall",   "filevault",            "apps_checked",
    "app_check_done",      "app_issues",       "assistants", "assistants_connected", "external_tools"};

}  // namespace

void write_record(util::JsonWriter& w, const TrainingItem& v) {
  w.begin_object().key("id").str(v.id).key("title").str(v.title).key("url").str(v.url).key("due_at").i64(v.due_at);
  w.end_object();
}

void write_record(util::JsonWriter& w, const ProtectionState& v) {
  w.begin_object().key("control").str(v.control).key("value").str(v.value);
  w.key("compliant").boolean(v.compliant).key("observed_at").i64(v.observed_at).end_object();
}

void write_record(util::JsonWriter& w, const AppIssue& v) {
  w.begin_object().key("name").str(v.name).key("bundle_id").str(v.bundle_id).key("level").str(v.level);
  w.key("fixed_in").opt_str(v.fixed_in).end_object();
}

// Optional fields go out as null and empty lists as [], so the object has the same 22 keys
// whatever the record holds. The opt_ helpers return void, which is why the chain is broken after
// the keys that use them.
void write_record(util::JsonWriter& w, const AgentStatus& v) {
  w.begin_object();
  w.key("realtime_protection").boolean(v.realtime_protection);
  w.key("security_profile").str(v.security_profile);
  w.key("signatures");
  opt_u64(w, v.signatures);
  w.key("yara_rules").u64(v.yara_rules);
  w.key("sigma_rules").u64(v.sigma_rules);
  w.key("sigma_self_test_ok").boolean(v.sigma_self_test_ok);
  w.key("recent_alerts").boolean(v.recent_alerts);
  w.key("full_disk_access");
  opt_bool(w, v.full_disk_access);
  w.key("version").str(v.version);
  w.key("build").u64(v.build);
  w.key("content_version").u64(v.content_version);
  w.key("org_id").opt_str(v.org_id);
  w.key("device_id").opt_str(v.device_id);
  w.key("last_report_ok_at");
  opt_i64(w, v.last_report_ok_at);
  w.key("trainings").begin_array();
  // Overload resolution picks the writer for the element type; the elements become nested objects
  // inside the open array.
  for (const auto& t : v.trainings) write_record(w, t);
  w.end_array();
  w.key("org_name").opt_str(v.org_name);
  w.key("protections").begin_array();
  for (const auto& p : v.protections) write_record(w, p);
  w.end_array();
  w.key("software_count").u64(v.software_count);
  w.key("software_scanned_at");
  opt_i64(w, v.software_scanned_at);
  w.key("extension_count").u64(v.extension_count);
  w.key("startup_count").u64(v.startup_count);
  w.key("needs_company").boolean(v.needs_company);
  w.end_object();
}

void write_record(util::JsonWriter& w, const FirstLook& v) {
  w.begin_object();
  w.key("realtime_protection").boolean(v.realtime_protection);
  w.key("full_disk_access");
  opt_bool(w, v.full_disk_access);
  w.key("firewall");
  opt_bool(w, v.firewall);
  w.key("filevault");
  opt_bool(w, v.filevault);
  w.key("apps_checked").u64(v.apps_checked);
  w.key("app_check_done").boolean(v.app_check_done);
  w.key("app_issues").begin_array();
  for (const auto& a : v.app_issues) write_record(w, a);
  w.end_array();
  w.key("assistants").str_array(v.assistants);
  w.key("assistants_connected").str_array(v.assistants_connected);
  w.key("external_tools").u64(v.external_tools);
  w.end_object();
}

Result<TrainingItem> training_item_from_value(const Json& raw) {
  VELKO_ASSIGN_OR_RETURN(Json v, as_object(raw, kTrainingKeys, "struct TrainingItem"));
  // as_object has already refused anything but an object, so the result is unwrapped directly
  // instead of being passed on as an error.
  util::Fields f = util::Fields::of(v).value();
  TrainingItem t;
  VELKO_ASSIGN_OR_RETURN(t.id, f.str("id"));
  VELKO_ASSIGN_OR_RETURN(t.title, f.str("title"));
  VELKO_ASSIGN_OR_RETURN(t.url, f.str("url"));
  VELKO_ASSIGN_OR_RETURN(t.due_at, f.i64("due_at"));
  return t;
}

Result<ProtectionState> protection_state_from_value(const Json& raw) {
  VELKO_ASSIGN_OR_RETURN(Json v, as_object(raw, kProtectionKeys, "struct ProtectionState"));
  util::Fields f = util::Fields::of(v).value();
  ProtectionState p;
  VELKO_ASSIGN_OR_RETURN(p.control, f.str("control"));
  VELKO_ASSIGN_OR_RETURN(p.value, f.str("value"));
  VELKO_ASSIGN_OR_RETURN(p.compliant, f.boolean("compliant"));
  VELKO_ASSIGN_OR_RETURN(p.observed_at, f.i64("observed_at"));
  return p;
}

Result<AppIssue> app_issue_from_value(const Json& raw) {
  VELKO_ASSIGN_OR_RETURN(Json v, as_object(raw, kAppIssueKeys, "struct AppIssue"));
  util::Fields f = util::Fields::of(v).value();
  AppIssue a;
  VELKO_ASSIGN_OR_RETURN(a.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(a.bundle_id, f.str("bundle_id"));
  VELKO_ASSIGN_OR_RETURN(a.level, f.str("level"));
  // The writer emits null for an empty fixed_in, so this field is read with the optional accessor,
  // unlike the three names before it.
  VELKO_ASSIGN_OR_RETURN(a.fixed_in, f.opt_str("fixed_in"));
  return a;
}

// Accepts a shorter record than write_record produces. Keys read through `defaulted` or opt_list
// may be missing: without "build" and "trainings" the result has build 0 and no trainings. Giving
// one of those keys as null is still an error, so a new field that can be null needs an opt_
// accessor instead.
Result<AgentStatus> agent_status_from_value(const Json& raw) {
  VELKO_ASSIGN_OR_RETURN(Json v, as_object(raw, kStatusKeys, "struct AgentStatus"));
  util::Fields f = util::Fields::of(v).value();
  AgentStatus s;
  VELKO_ASSIGN_OR_RETURN(s.realtime_protection, f.boolean("realtime_protection"));
  VELKO_ASSIGN_OR_RETURN(s.security_profile, f.str("security_profile"));
  VELKO_ASSIGN_OR_RETURN(s.signatures, f.opt_u64("signatures"));
  VELKO_ASSIGN_OR_RETURN(s.yara_rules, f.u64("yara_rules"));
  VELKO_ASSIGN_OR_RETURN(s.sigma_rules, f.u64("sigma_rules"));
  VELKO_ASSIGN_OR_RETURN(s.sigma_self_test_ok, f.boolean("sigma_self_test_ok"));
  VELKO_ASSIGN_OR_RETURN(s.recent_alerts, f.boolean("recent_alerts"));
  VELKO_ASSIGN_OR_RETURN(s.full_disk_access, f.opt_boolean("full_disk_access"));
  VELKO_ASSIGN_OR_RETURN(s.version, defaulted(f, "version", std::string(), util::as_str));
  VELKO_ASSIGN_OR_RETURN(s.build, defaulted(f, "build", uint64_t(0), util::as_u64));
  VELKO_ASSIGN_OR_RETURN(s.content_version, defaulted(f, "content_version", uint64_t(0), util::as_u64));
  VELKO_ASSIGN_OR_RETURN(s.org_id, f.opt_str("org_id"));
  VELKO_ASSIGN_OR_RETURN(s.device_id, f.opt_str("device_id"));
  VELKO_ASSIGN_OR_RETURN(s.last_report_ok_at, f.opt_i64("last_report_ok_at"));
  // The element reader runs as_object again, so the entries of the list may themselves be objects
  // or positional arrays, independently of the form of the outer record.
  VELKO_ASSIGN_OR_RETURN(s.trainings, opt_list<TrainingItem>(f, "trainings", training_item_from_value));
  VELKO_ASSIGN_OR_RETURN(s.org_name, f.opt_str("org_name"));
  VELKO_ASSIGN_OR_RETURN(s.protections, opt_list<ProtectionState>(f, "protections", protection_state_from_value));
  VELKO_ASSIGN_OR_RETURN(s.software_count, defaulted(f, "software_count", uint64_t(0), util::as_u64));
  VELKO_ASSIGN_OR_RETURN(s.software_scanned_at, f.opt_i64("software_scanned_at"));
  VELKO_ASSIGN_OR_RETURN(s.extension_count, defaulted(f, "extension_count", uint64_t(0), util::as_u64));
  VELKO_ASSIGN_OR_RETURN(s.startup_count, defaulted(f, "startup_count", uint64_t(0), util::as_u64));
  VELKO_ASSIGN_OR_RETURN(s.needs_company, defaulted(f, "needs_company", false, util::as_bool));
  return s;
}

// Stricter than agent_status_from_value: no field goes through `defaulted`, and the three lists
// use req_list, so leaving out "assistants" fails the read while [] is accepted. The writer always
// emits these lists, so its own output meets this rule.
Result<FirstLook> first_look_from_value(const Json& raw) {
  VELKO_ASSIGN_OR_RETURN(Json v, as_object(raw, kFirstLookKeys, "struct FirstLook"));
  util::Fields f = util::Fields::of(v).value();
  FirstLook l;
  VELKO_ASSIGN_OR_RETURN(l.realtime_protection, f.boolean("realtime_protection"));
  VELKO_ASSIGN_OR_RETURN(l.full_disk_access, f.opt_boolean("full_disk_access"));
  VELKO_ASSIGN_OR_RETURN(l.firewall, f.opt_boolean("firewall"));
  VELKO_ASSIGN_OR_RETURN(l.filevault, f.opt_boolean("filevault"));
  VELKO_ASSIGN_OR_RETURN(l.apps_checked, f.u64("apps_checked"));
  VELKO_ASSIGN_OR_RETURN(l.app_check_done, f.boolean("app_check_done"));
  VELKO_ASSIGN_OR_RETURN(l.app_issues, req_list<AppIssue>(f, "app_issues", app_issue_from_value));
  VELKO_ASSIGN_OR_RETURN(l.assistants, req_list<std::string>(f, "assistants", util::as_str));
  VELKO_ASSIGN_OR_RETURN(l.assistants_connected, req_list<std::string>(f, "assistants_connected", util::as_str));
  VELKO_ASSIGN_OR_RETURN(l.external_tools, f.u64("external_tools"));
  return l;
}

}  // namespace velko::core
