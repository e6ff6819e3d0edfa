// The daemon's persistent state: one SQLite database behind one lock.
//
// `State` holds a single connection and the mutex that serialises every use
// of it. Each operation takes the lock for all of its statements and the
// reading of all of its rows, so operations never interleave; components
// that run statements of their own (the hash-verdict cache, the quarantine
// index, the CIS baselines) borrow the connection through `conn()` under the
// same lock. The lock is a leaf: no operation here takes another lock.
//
// The database is opened at schema version `kSchemaVersion` (see
// migrations.h for the tables), in WAL mode with synchronous NORMAL, foreign
// keys on and a 5000 ms busy timeout; a file store checkpoints its WAL from
// a thread of its own (checkpointer.h). Its file and its -wal and -shm files
// are readable and writable by the owner only.
//
// Moments are stored as the state database's date-time text
// (util::to_stored_text, always UTC, byte order = time order); Unix-second
// columns hold whole seconds. Every failure is an `Error` value; statement
// failures are `Error::Db`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "events/verdict.h"
#include "inventory/records.h"
#include "state/ai_action.h"
#include "state/checkpointer.h"
#include "state/sqlite.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::state {

// One pending outbox row as read back.
struct OutboxRow {
  int64_t seq = 0;
  std::string kind;
  std::string ref_id;
  util::DateTime ts;  // UTC
  std::string body;
  // Set, with the reason, when a column of the row did not read back (a time
  // that does not parse, a value of the wrong type); the other fields then
  // hold what could be read. Delivery still sends such a row when its body
  // reads as an alert, and otherwise retires it with `outbox_ack_seq`
  // instead of stalling on it.
  std::optional<std::string> unreadable;

  bool operator==(const OutboxRow&) const = default;
};

// The latest observation of one watched control.
struct ControlState {
  std::string control;
  std::string value;
  bool compliant = false;
  util::DateTime since;    // when the value last changed, UTC
  util::DateTime checked;  // when the control was last observed, UTC

  bool operator==(const ControlState&) const = default;
};

// Size of the application inventory and the time of its latest scan.
struct SoftwareSummary {
  uint64_t count = 0;
  std::optional<int64_t> scanned_at;  // Unix seconds; absent when empty

  bool operator==(const SoftwareSummary&) const = default;
};

class State {
 public:
  // The connection lent for the length of one operation; the store's lock is
  // held until this value is destroyed. Never keep it across operations.
  class Lease {
   public:
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    friend class State;
    Lease(std::unique_lock<std::mutex> lock, Connection* conn) : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    Connection* conn_;
  };

  // Opens or creates the database file at `path` (mode 0600), applies the
  // connection settings and brings the schema to version 11. A database of
  // a newer version fails with `Error::SchemaTooNew` and is left unchanged.
  static Result<std::shared_ptr<State>> open(const std::string& path);
  // The same store over a private in-memory database (tests, tools).
  static Result<std::shared_ptr<State>> open_in_memory();
  // Applies the settings and the migrations to an open connection.
  static Status init(Connection& conn);

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Takes the lock and lends the connection.
  Result<Lease> conn();
  // The `user_version` of the database.
  Result<int64_t> schema_version();

  // ---- Alerts and outbox ----

  // Writes the alert into `alerts` and, in the same transaction, a pending
  // "alert" row into `outbox`: both rows or neither. An id already stored
  // fails on the primary key.
  Status insert_alert(const events::Alert& alert);
  // `insert_alert` for several alerts in one transaction: every alert with
  // its outbox row, in the given order, or nothing at all (one failing row
  // rolls the whole group back).
  Status insert_alerts(const std::vector<const events::Alert*>& alerts);
  // Queues the alert for the backend only (one outbox row, no alerts row).
  Status enqueue_alert(const events::Alert& alert);
  // The newest `limit` alerts, newest first. A row whose body does not read
  // back is logged and skipped, so one damaged row never hides the others.
  Result<std::vector<events::Alert>> recent_alerts(uint32_t limit);
  // Replaces the stored action of an alert; false when the id is unknown.
  // The outbox is not touched.
  Result<bool> set_alert_action(const util::Uuid& id, events::Action action);
  // Deletes alerts older than `cutoff`, then all but the `keep` newest.
  // Returns the number deleted; the outbox is not touched.
  Result<uint64_t> alerts_prune(const util::DateTime& cutoff, uint64_t keep);
  // The oldest `limit` pending outbox rows in queue order. A row that does
  // not read back is returned with `unreadable` set.
  Result<std::vector<OutboxRow>> outbox_pending(uint32_t limit);
  // Mark pending rows delivered now: the row `seq`; every row of `ref_id`;
  // every row up to and including `seq`. Each returns the rows marked.
  Result<uint64_t> outbox_ack_seq(int64_t seq);
  Result<uint64_t> outbox_ack_ref(std::string_view ref_id);
  Result<uint64_t> outbox_ack(int64_t seq);
  // Drops the oldest pending rows beyond the `max_pending` newest.
  Result<uint64_t> outbox_cap(uint32_t max_pending);
  // Deletes delivered rows delivered before `cutoff`.
  Result<uint64_t> outbox_prune(const util::DateTime& cutoff);

  // ---- Settings ----

  Result<std::optional<std::string>> config_get(std::string_view key);
  Status config_set(std::string_view key, std::string_view value);
  // Deleting an absent key is not an error.
  Status config_delete(std::string_view key);

  // ---- Control states ----

  // Records one observation. A new control or a changed value (compared byte
  // for byte) sets `since` and `checked` to `at`, writes a history row and
  // returns true; the state row and the history row are written together or
  // not at all. The same value only updates `compliant` and `checked` and
  // returns false.
  Result<bool> observe_control(std::string_view control, std::string_view value, bool compliant,
                               const util::DateTime& at);
  // Every control in byte order of its name. A row that does not read back
  // is logged and skipped.
  Result<std::vector<ControlState>> controls();
  // Removes the controls whose name matches `prefix` (SQL LIKE, so ASCII
  // case is ignored) and is not exactly one of `keep`. History stays.
  // Returns the number removed.
  Result<uint64_t> prune_controls(std::string_view prefix, const std::vector<std::string>& keep);

  // ---- Inventories ----
  // Each replacement swaps the whole table in one transaction; a failure
  // leaves the previous content. Listings fail whole on an unreadable row.

  Status replace_software(const std::vector<inventory::SoftwareItem>& items, const util::DateTime& scanned_at);
  // Ordered by name, ASCII case ignored.
  Result<std::vector<inventory::SoftwareItem>> software();
  Result<SoftwareSummary> software_summary();

  Status replace_vulnerabilities(const std::vector<inventory::VulnFinding>& findings);
  // Known-exploited first, then by bundle id and CVE id.
  Result<std::vector<inventory::VulnFinding>> vulnerabilities();

  Status replace_extensions(const std::vector<inventory::BrowserExtension>& items, const util::DateTime& scanned_at);
  // Ordered by browser, then by name with ASCII case ignored. A permission
  // column that is not a JSON array of strings reads as an empty list.
  Result<std::vector<inventory::BrowserExtension>> extensions();
  Result<uint64_t> extension_count();

  Status replace_startup_items(const std::vector<inventory::StartupItem>& items, const util::DateTime& scanned_at);
  // Ordered by kind, then by label with ASCII case ignored (no label first).
  Result<std::vector<inventory::StartupItem>> startup_items();
  Result<uint64_t> startup_count();

  // ---- AI-assistant tool calls ----

  // Inserts the action, then keeps only the newest 2000 rows.
  Status record_ai_action(const AiAction& action);
  // Completes the newest "attempted" row of the same tool, summary and
  // session (an absent session matches only a row without one), taking the
  // action's time; without such a row inserts a "completed" row.
  Status complete_ai_action(const AiAction& action);
  // The phase of the newest row of that tool, summary and session.
  Result<std::optional<std::string>> latest_ai_action_phase(std::string_view tool, std::string_view summary,
                                                            const std::optional<std::string>& session);
  // Newest first (by time, then by insertion).
  Result<std::vector<AiAction>> recent_ai_actions(uint32_t limit);
  // Among the 10 newest "ai_agent" alerts of `rule_id`, sets "phase":
  // "completed" in the details of the newest whose details' "summary" equals
  // `summary`. True when an alert was changed; Json error for a body that is
  // not JSON.
  Result<bool> mark_ai_alert_completed(std::string_view rule_id, std::string_view summary);
  // True when the stored JSON of one of the 30 newest Sigma alerts contains
  // `text`, both lower-cased.
  Result<bool> recent_sigma_alert_like(std::string_view text);

 private:
  explicit State(Connection conn) : conn_(std::move(conn)) {}
  static Result<std::shared_ptr<State>> wrap(Connection conn);

  std::mutex mu_;
  Connection conn_;  // guarded by mu_
  // File stores only; declared after conn_ so that it stops first.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace velko::core::state
