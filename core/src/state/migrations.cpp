/*
 * Brings a state database to the current schema by comparing the version number stored in the file
 * with a fixed table of steps and running those above it in ascending order. Each step's SQL and
 * its new version number are committed together, so the number tells which steps are complete and
 * an interrupted upgrade resumes at the first one missing. The run must come before any use of the
 * tables, and the connection must have no transaction open, because each step begins its own.
 */
#include "state/migrations.h"

#include <array>
#include <vector>

namespace velko::core::state::migrations {

namespace {

// One upgrade. `version` decides whether the step runs, while the number written to the file is
// the literal in its last statement, so the two must agree. The newest step's version must also
// equal `kSchemaVersion`.
struct Step {
  int64_t version;
  std::vector<const char*> statements;  // in order; the last sets user_version
};

// Constant SQL only. The user_version assignment cannot take a parameter,
// so each step carries its own literal.
const std::array<Step, 11> kSteps = {{
    {1,
     {"CREATE TABLE alerts (id TEXT PRIMARY KEY, ts TEXT NOT NULL, severity TEXT NOT NULL, "
      "detector TEXT NOT NULL, rule_id TEXT NOT NULL, action TEXT NOT NULL, body TEXT NOT NULL)",
      "CREATE INDEX alerts_ts ON alerts (ts DESC)",
      "CREATE INDEX alerts_rule ON alerts (rule_id, ts DESC)",
      "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
      "ref_id TEXT NOT NULL, ts TEXT NOT NULL, body TEXT NOT NULL, delivered TEXT)",
      "CREATE INDEX outbox_pending ON outbox (seq) WHERE delivered IS NULL",
      "CREATE TABLE control_state (control TEXT PRIMARY KEY, value TEXT NOT NULL, "
      "compliant INTEGER NOT NULL, since TEXT NOT NULL, checked TEXT NOT NULL)",
      "CREATE TABLE control_history (id INTEGER PRIMARY KEY AUTOINCREMENT, control TEXT NOT NULL, "
      "value TEXT NOT NULL, compliant INTEGER NOT NULL, ts TEXT NOT NULL)",
      "CREATE INDEX control_history_ctl ON control_history (control, ts DESC)",
      "PRAGMA user_version = 1"}},
    {2,
     {"CREATE TABLE hash_cache (sha256 BLOB PRIMARY KEY, status TEXT NOT NULL, family TEXT, "
      "content_version INTEGER NOT NULL, ts INTEGER NOT NULL) WITHOUT ROWID",
      "CREATE INDEX hash_cache_ts ON hash_cache (ts)",
      "PRAGMA user_version = 2"}},
    {3,
     {"CREATE TABLE quarantine (id TEXT PRIMARY KEY, quarantined_at TEXT NOT NULL, status TEXT NOT NULL, "
      "sha256 TEXT, body TEXT NOT NULL)",
      "CREATE INDEX quarantine_at ON quarantine (quarantined_at DESC)",
      "PRAGMA user_version = 3"}},
    {4,
     {"CREATE TABLE cis_baseline (rule_id TEXT PRIMARY KEY, value TEXT NOT NULL, captured_at TEXT NOT NULL)",
      "PRAGMA user_version = 4"}},
    {5,
     {"CREATE TABLE agent_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "PRAGMA user_version = 5"}},
    {6,
     {"CREATE TABLE ai_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, agent TEXT NOT NULL, "
      "tool TEXT NOT NULL, summary TEXT NOT NULL, cwd TEXT, session TEXT)",
      "CREATE INDEX ai_actions_ts ON ai_actions (ts DESC)",
      "PRAGMA user_version = 6"}},
    {7,
     {"ALTER TABLE ai_actions ADD COLUMN phase TEXT NOT NULL DEFAULT 'completed'",
      "PRAGMA user_version = 7"}},
    {8,
     {"CREATE TABLE software (path TEXT PRIMARY KEY, name TEXT NOT NULL, bundle_id TEXT, version TEXT, "
      "build TEXT, min_os TEXT, scanned_at INTEGER NOT NULL)",
      "PRAGMA user_version = 8"}},
    {9,
     {"CREATE TABLE vulnerabilities (bundle_id TEXT NOT NULL, cve_id TEXT NOT NULL, severity TEXT, "
      "kev INTEGER NOT NULL DEFAULT 0, fixed_in TEXT, PRIMARY KEY (bundle_id, cve_id))",
      "PRAGMA user_version = 9"}},
    {10,
     {"CREATE TABLE browser_extensions (browser TEXT NOT NULL, ext_id TEXT NOT NULL, name TEXT NOT NULL, "
      "version TEXT, permissions TEXT, host_permissions TEXT, scanned_at INTEGER NOT NULL, "
      "PRIMARY KEY (browser, ext_id))",
      "PRAGMA user_version = 10"}},
    {11,
     {"CREATE TABLE startup_items (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, kind TEXT NOT NULL, "
      "scope TEXT NOT NULL, label TEXT, program TEXT, run_at_load INTEGER NOT NULL DEFAULT 0, "
      "disabled INTEGER NOT NULL DEFAULT 0, scanned_at INTEGER NOT NULL)",
      "PRAGMA user_version = 11"}},
}};

// `user_version` lives in the database header and takes part in the transaction, so a failure at
// any statement undoes the tables and the number together when `tx` is destroyed.
Status run_step(Connection& conn, const Step& step) {
  VELKO_ASSIGN_OR_RETURN(auto tx, Transaction::begin(conn));
  for (const char* sql : step.statements) {
    VELKO_TRY(conn.execute(sql));
  }
  return tx.commit();
}

}  // namespace

// A newly created database reads 0 here, which is below every step.
Result<int64_t> user_version(Connection& conn) { return conn.query_i64("PRAGMA user_version"); }

Status run(Connection& conn) {
  VELKO_ASSIGN_OR_RETURN(int64_t found, user_version(conn));
  // Checked before any step, so a file written with a newer schema is refused untouched.
  if (found > kSchemaVersion) return Error::schema_too_new(found, kSchemaVersion);
  for (const Step& step : kSteps) {
    // With `found` at 8, steps 1 to 8 are skipped and 9, 10 and 11 run. `found` is not read again,
    // which is why `kSteps` must stay in ascending order.
    if (step.version <= found) continue;
    VELKO_TRY(run_step(conn, step));
  }
  return {};
}

}  // namespace velko::core::state::migrations
