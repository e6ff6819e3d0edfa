// The schema of the state database and its numbered upgrade steps.
//
// Version n of the database (SQLite's `user_version`) holds exactly the
// objects of steps 1 to n:
//   1 alerts, outbox, control_state, control_history   7 ai_actions.phase
//   2 hash_cache                                        8 software
//   3 quarantine                                        9 vulnerabilities
//   4 cis_baseline                                     10 browser_extensions
//   5 agent_config                                     11 startup_items
//   6 ai_actions
// Table and column names, types, constraints, defaults and index names are
// the persisted format; a step is never changed once released, only added.
#pragma once

#include <cstdint>

#include "error.h"
#include "state/sqlite.h"

namespace velko::core::state {

inline constexpr int64_t kSchemaVersion = 11;

namespace migrations {

// Reads `user_version`.
Result<int64_t> user_version(Connection& conn);

// Brings the schema up to kSchemaVersion. The version is read once; a
// version above kSchemaVersion fails with `Error::SchemaTooNew` and changes
// nothing. Each remaining step runs in its own transaction that also sets
// `user_version`, so a failing step leaves the database at the step before.
Status run(Connection& conn);

}  // namespace migrations
}  // namespace velko::core::state
