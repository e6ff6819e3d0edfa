// The inventory tables: applications, vulnerability findings, browser
// extensions and startup items, each replaced whole by one scan.
#include "state/state.h"

namespace velko::core::state {

namespace {

using inventory::BrowserExtension;
using inventory::SoftwareItem;
using inventory::StartupItem;
using inventory::VulnFinding;

// The result is bound as text, so even an extension with no permissions stores a string here
// rather than NULL. `State::extensions` relies on this: it reads both permission columns with
// `st.text`, which fails on NULL.
std::string json_array(const std::vector<std::string>& v) {
  util::JsonWriter w;
  w.str_array(v);
  return std::move(w).text();
}

// A permission column: a JSON array of strings, anything else reads empty.
std::vector<std::string> parse_list(const std::string& text) {
  // Text that is not valid JSON and JSON that is not a list of strings both end as an empty list,
  // so one damaged permission value does not fail the whole listing.
  auto v = util::parse_strict(text);
  if (!v.ok()) return {};
  auto list = util::as_str_list(*v);
  return list.ok() ? std::move(*list) : std::vector<std::string>{};
}

// Runs `insert_all` between deleting the table's rows and committing, all in
// one transaction; any failure rolls back to the previous content.
template <typename F>
Status replace_table(State::Lease& c, const char* delete_sql, F insert_all) {
  // `tx` comes before the other steps so that each early return below destroys it while still
  // open, and its destructor then issues the ROLLBACK. The transaction is deferred, so the write
  // lock is first asked for by the DELETE.
  VELKO_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*c));
  VELKO_TRY(c->execute(delete_sql));
  // The callers' lambdas prepare their INSERT inside this call and finalise it on return, before
  // COMMIT runs. With an empty input they insert nothing and the commit leaves the table empty, so
  // an empty scan clears the old rows.
  VELKO_TRY(insert_all());
  return tx.commit();
}

// Steps through every row of `st`, reading each with `read`.
template <typename T, typename F>
Result<std::vector<T>> read_all(Statement& st, F read) {
  // An error at any row discards the rows gathered so far: the caller gets the complete list or an
  // error, never a part of it.
  std::vector<T> out;
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    // `read` takes no argument because the callers' lambdas capture the same `st` that is stepped
    // here. It may only run after `step` has returned true, when the column readers have a current
    // row.
    VELKO_ASSIGN_OR_RETURN(auto item, read());
    out.push_back(std::move(item));
  }
}

// `bind_all` stores a bool as 0 or 1; here any nonzero integer reads as true, while NULL or text
// fails in `i64`.
Result<bool> flag(const Statement& st, int col) {
  VELKO_ASSIGN_OR_RETURN(int64_t v, st.i64(col));
  return v != 0;
}

Result<uint64_t> count(State::Lease& c, const char* sql) {
  // COUNT(*) yields one row even for an empty table, so `query_i64` finds its row, and the value
  // is never negative, so the cast below keeps it.
  VELKO_ASSIGN_OR_RETURN(int64_t n, c->query_i64(sql));
  return static_cast<uint64_t>(n);
}

}  // namespace

// ---- software ----

Status State::replace_software(const std::vector<SoftwareItem>& items, const util::DateTime& scanned_at) {
  // Taken once, so all rows of one scan carry the same second.
  const int64_t at = scanned_at.unix_seconds();
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return replace_table(c, "DELETE FROM software", [&]() -> Status {
    // `path` is the primary key, so of two items with the same path the later one stays: three
    // items of which two share a path leave two rows.
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("INSERT OR REPLACE INTO software "
                                               "(path, name, bundle_id, version, build, min_os, scanned_at) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    for (const auto& it : items) {
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
      // precedes the binding; on the first pass it has nothing to undo. All seven parameters are
      // bound again each time, so no value of the previous item carries over.
      VELKO_TRY(st.reset());
      VELKO_TRY(st.bind_all(it.path, it.name, it.bundle_id, it.version, it.build, it.min_os, at));
      VELKO_TRY(st.run());
    }
    return {};
  });
}

Result<std::vector<SoftwareItem>> State::software() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // The readers below go by position in this list, where `path` is last although the INSERT has it
  // first. NOCASE folds ASCII letters only.
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT name, bundle_id, version, build, min_os, path FROM software "
                                             "ORDER BY name COLLATE NOCASE"));
  return read_all<SoftwareItem>(st, [&]() -> Result<SoftwareItem> {
    SoftwareItem it;
    VELKO_ASSIGN_OR_RETURN(it.name, st.text(0));
    VELKO_ASSIGN_OR_RETURN(it.bundle_id, st.opt_text(1));
    VELKO_ASSIGN_OR_RETURN(it.version, st.opt_text(2));
    VELKO_ASSIGN_OR_RETURN(it.build, st.opt_text(3));
    VELKO_ASSIGN_OR_RETURN(it.min_os, st.opt_text(4));
    VELKO_ASSIGN_OR_RETURN(it.path, st.text(5));
    return it;
  });
}

Result<SoftwareSummary> State::software_summary() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  SoftwareSummary s;
  VELKO_ASSIGN_OR_RETURN(s.count, count(c, "SELECT COUNT(*) FROM software"));
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT MAX(scanned_at) FROM software"));
  VELKO_ASSIGN_OR_RETURN(bool row, st.step());
  // MAX over an empty table still yields one row, holding NULL, which `opt_i64` turns into an
  // empty optional. A scan that found nothing therefore looks the same as no scan at all.
  if (row) {
    VELKO_ASSIGN_OR_RETURN(s.scanned_at, st.opt_i64(0));
  }
  return s;
}

// ---- vulnerabilities ----

Status State::replace_vulnerabilities(const std::vector<VulnFinding>& findings) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return replace_table(c, "DELETE FROM vulnerabilities", [&]() -> Status {
    // The key is the pair (bundle_id, cve_id): one CVE may appear under several bundles, and a
    // repeated pair keeps the later finding.
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("INSERT OR REPLACE INTO vulnerabilities "
                                               "(bundle_id, cve_id, severity, kev, fixed_in) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (const auto& f : findings) {
      VELKO_TRY(st.reset());
      VELKO_TRY(st.bind_all(f.bundle_id, f.cve_id, f.severity, f.kev, f.fixed_in));
      VELKO_TRY(st.run());
    }
    return {};
  });
}

Result<std::vector<VulnFinding>> State::vulnerabilities() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // `kev` is stored as 0 or 1, so descending order puts the flagged findings first. The ids
  // compare as text: CVE-2024-10000 comes before CVE-2024-9999.
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT bundle_id, cve_id, severity, kev, fixed_in FROM vulnerabilities "
                                             "ORDER BY kev DESC, bundle_id, cve_id"));
  return read_all<VulnFinding>(st, [&]() -> Result<VulnFinding> {
    VulnFinding f;
    VELKO_ASSIGN_OR_RETURN(f.bundle_id, st.text(0));
    VELKO_ASSIGN_OR_RETURN(f.cve_id, st.text(1));
    VELKO_ASSIGN_OR_RETURN(f.severity, st.opt_text(2));
    VELKO_ASSIGN_OR_RETURN(f.kev, flag(st, 3));
    VELKO_ASSIGN_OR_RETURN(f.fixed_in, st.opt_text(4));
    return f;
  });
}

// ---- browser extensions ----

Status State::replace_extensions(const std::vector<BrowserExtension>& items, const util::DateTime& scanned_at) {
  const int64_t at = scanned_at.unix_seconds();
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return replace_table(c, "DELETE FROM browser_extensions", [&]() -> Status {
    // The key is (browser, ext_id), so the same extension in two browsers keeps a row for each.
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("INSERT OR REPLACE INTO browser_extensions "
                                               "(browser, ext_id, name, version, permissions, host_permissions, "
                                               "scanned_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    for (const auto& it : items) {
      VELKO_TRY(st.reset());
      VELKO_TRY(st.bind_all(it.browser, it.ext_id, it.name, it.version, json_array(it.permissions),
                            json_array(it.host_permissions), at));
      VELKO_TRY(st.run());
    }
    return {};
  });
}

Result<std::vector<BrowserExtension>> State::extensions() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT browser, ext_id, name, version, permissions, host_permissions "
                                             "FROM browser_extensions ORDER BY browser, name COLLATE NOCASE"));
  return read_all<BrowserExtension>(st, [&]() -> Result<BrowserExtension> {
    BrowserExtension it;
    VELKO_ASSIGN_OR_RETURN(it.browser, st.text(0));
    VELKO_ASSIGN_OR_RETURN(it.ext_id, st.text(1));
    VELKO_ASSIGN_OR_RETURN(it.name, st.text(2));
    VELKO_ASSIGN_OR_RETURN(it.version, st.opt_text(3));
    VELKO_ASSIGN_OR_RETURN(auto perms, st.text(4));
    VELKO_ASSIGN_OR_RETURN(auto host_perms, st.text(5));
    it.permissions = parse_list(perms);
    it.host_permissions = parse_list(host_perms);
    return it;
  });
}

Result<uint64_t> State::extension_count() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return count(c, "SELECT COUNT(*) FROM browser_extensions");
}

// ---- startup items ----

Status State::replace_startup_items(const std::vector<StartupItem>& items, const util::DateTime& scanned_at) {
  const int64_t at = scanned_at.unix_seconds();
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  return replace_table(c, "DELETE FROM startup_items", [&]() -> Status {
    // A plain INSERT, unlike the other tables: the key is a generated id and `path` is not unique,
    // so items sharing a path all stay. The ids are AUTOINCREMENT and are not reused after the
    // DELETE, so an item gets a new id with each scan.
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("INSERT INTO startup_items "
                                               "(path, kind, scope, label, program, run_at_load, disabled, "
                                               "scanned_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    for (const auto& it : items) {
      VELKO_TRY(st.reset());
      VELKO_TRY(st.bind_all(it.path, it.kind, it.scope, it.label, it.program, it.run_at_load, it.disabled, at));
      VELKO_TRY(st.run());
    }
    return {};
  });
}

Result<std::vector<StartupItem>> State::startup_items() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // Within one kind, items without a label come first, since SQLite sorts NULL before text.
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT kind, scope, label, program, path, run_at_load, disabled "
                                             "FROM startup_items ORDER BY kind, label COLLATE NOCASE"));
  return read_all<StartupItem>(st, [&]() -> Result<StartupItem> {
    StartupItem it;
    VELKO_ASSIGN_OR_RETURN(it.kind, st.text(0));
    VELKO_ASSIGN_OR_RETURN(it.scope, st.text(1));
    VELKO_ASSIGN_OR_RETURN(it.label, st.opt_text(2));
    VELKO_ASSIGN_OR_RETURN(it.program, st.opt_text(3));
    VELKO_ASSIGN_OR_RETURN(it.path, st.text(4));
    VELKO_ASSIGN_OR_RETURN(it.run_at_load, flag(st, 5));
    VELKO_ASSIGN_OR_RETURN(it.disabled, flag(st, 6));
    return it;
  });
}

Result<uint64_t> State::startup_count() {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  // Counts rows, so items that share a path count separately.
  return count(c, "SELECT COUNT(*) FROM startup_items");
}

}  // namespace velko::core::state
