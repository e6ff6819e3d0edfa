// The agent: the one facade of the core. It owns or shares every long-lived
// member (state store, policy, loaded detection content, platform, bus, the
// detectors that keep state across events, a few small caches) and offers the
// core's operations as methods.
//
// Built once at daemon start-up (`with_layout`) and shared by reference count
// between the event loop, the control-socket connections, the backend task,
// scan threads and the C boundary. Nothing is replaced after construction
// except the content bundle with the content scan built over it (swapped
// whole by `reload_content`) and the two flags; all other change goes
// through the locks inside the members.
//
// Thread-safety: every operation may be called from any thread. Each
// changing member has its own lock, held only for its own map operation and
// never across a detector, platform or store call; the content lock is held
// only to copy or swap the shared bundle, so a handled event or a scan keeps
// the bundle it started with. The store's lock is a leaf; no agent lock is
// held while the store is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/control_tracker.h"
#include "agent/exec_args_cache.h"
#include "agent/signing_cache.h"
#include "agent/wake_signal.h"
#include "broadcast.h"
#include "bus.h"
#include "company.h"
#include "content/bundle.h"
#include "detect/own_files.h"
#include "detect/ransomware.h"
#include "detect/repeat_gate.h"
#include "detect/scan_handle.h"
#include "detect/self_identity.h"
#include "error.h"
#include "events/event.h"
#include "events/verdict.h"
#include "inventory/records.h"
#include "paths.h"
#include "platform.h"
#include "policy.h"
#include "process_runner.h"
#include "respond/entry.h"
#include "respond/isolation.h"
#include "respond/responder.h"
#include "state/ai_action.h"
#include "state/state.h"
#include "status_records.h"
#include "usage_queue.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::posture {
class CisEngine;
struct AuditReport;
class ScriptRunner;
}  // namespace velko::core::posture

namespace velko::core::agent {

// Where the host found the CIS content.
struct CisPaths {
  std::string manifest;  // the CIS manifest file
  std::string scripts;   // the directory of the CIS scripts
  bool operator==(const CisPaths&) const = default;
};

// Counts of the loaded content and the Sigma self-test outcome.
struct StartupReport {
  std::optional<uint64_t> signatures;      // entry count; absent without a database
  std::optional<std::string> self_test;    // absent: passed; else the failure text
  uint64_t yara_rules = 0;
  uint64_t sigma_rules = 0;
  bool self_test_passed() const { return !self_test.has_value(); }
  bool operator==(const StartupReport&) const = default;
};

// The result of one on-demand walk.
struct ScanReport {
  std::vector<events::Verdict> verdicts;  // in the order found
  uint64_t scanned = 0;
  uint64_t skipped = 0;
  uint64_t unreadable = 0;
  bool cancelled = false;
  bool operator==(const ScanReport&) const = default;
};

// Progress of the latest background scan.
struct ScanProgress {
  bool running = false;
  std::string profile;
  uint64_t scanned = 0;
  uint64_t detections = 0;
  uint64_t unreadable = 0;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  bool operator==(const ScanProgress&) const = default;
};

// The record of the latest background scan (`running_scan`).
struct RunningScan {
  std::optional<int64_t> finished_at;  // absent while the walk runs
  std::string profile;
  detect::scanner::ScanHandle handle;
  int64_t started_at = 0;
};

// Entry age beyond which the hash-verdict cache is not trusted.
inline constexpr uint64_t kHashCacheMaxAgeSeconds = 604'800;

// Alerts made by event handling that wait for their common transaction
// (`Agent::commit_alerts`). Nothing of an alert in a group has been
// published, remembered or answered yet; its action (a kill, a quarantine
// with its record) has been taken. Used by one thread.
class AlertGroup {
 public:
  struct Item {
    events::Alert alert;
    util::DateTime now;                   // the handling time of its event
    uint64_t event = 0;                   // which event of the group made it
    std::optional<std::string> repeat_key;  // remembered once stored
    std::string cooldown_key;             // Sigma: given back if not stored
    std::shared_ptr<const content::Bundle> bundle;  // whose rule set took the cooldown
  };
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  bool holds_key(const std::string& key) const;
  // Numbers the events whose alerts join the group.
  uint64_t next_event() { return ++events_; }

  // What the commits gave: the stored alerts (kept only when `collect`),
  // and, per event none of whose alerts was stored, its first error. The
  // owner takes them out.
  bool collect = false;
  std::vector<events::Alert> stored;
  std::vector<Error> errors;

 private:
  friend class Agent;
  std::vector<Item> items_;
  uint64_t events_ = 0;
};

// Alerts one group holds before it is committed, whatever the caller asks.
inline constexpr size_t kMaxAlertGroup = 256;

// What the host may set beyond the agent's constructor arguments; every
// default is the daemon's production value.
struct AgentOptions {
  // The quarantine store's directory.
  std::string quarantine_dir{paths::kQuarantineDir};
  // The state directory (isolation files, ODV files, markers).
  std::string state_dir{paths::kStateDir};
  // The state database's path, when it is not "state.db" in `state_dir`.
  // Its files and the agent log in `state_dir` are never scanned.
  std::string state_db;
  // Runs every external program; null: a PosixProcessRunner.
  std::shared_ptr<ProcessRunner> runner;
  // Runs the CIS scripts; null: one over `runner`.
  std::shared_ptr<posture::ScriptRunner> scripts;
  // The company gate's reply wait.
  std::chrono::nanoseconds enroll_reply_wait = company::kReplyWait;
  // The daemon's own pid and process group; absent: the calling process's.
  std::optional<uint32_t> own_pid;
  std::optional<uint32_t> own_pgid;
  // The protected database whose opening proves Full Disk Access.
  std::string tcc_db{paths::kTccDb};
  // The homes the per-person inventories walk; absent: inventory::default_homes().
  std::optional<std::vector<std::string>> homes;
  // Network isolation: the packet-filter tool, the system rules loaded again
  // when isolation is lifted, and the name resolver (empty: the system's).
  std::string pfctl{paths::kPfctl};
  std::string system_rules{paths::kPfConf};
  respond::isolation::Resolver resolver;
};

struct RoadContent;  // agent/road_content.h

class Agent {
 public:
  // The daemon's constructor: loads the content of `layout` (never fails;
  // what cannot be loaded is left out).
  static std::shared_ptr<Agent> with_layout(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
                                            content::Layout layout, std::shared_ptr<Platform> platform, Bus bus,
                                            std::optional<CisPaths> cis_paths, AgentOptions options = {});
  // An agent over content already loaded: installed content version 0, no
  // layout (it can never reload). `sigma` must not be null.
  static std::shared_ptr<Agent> make(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
                                     std::shared_ptr<const detect::SignatureDb> signatures,
                                     std::shared_ptr<const detect::YaraRules> yara,
                                     std::shared_ptr<const detect::sigma::RuleSet> sigma,
                                     std::shared_ptr<Platform> platform, Bus bus, std::optional<CisPaths> cis_paths,
                                     AgentOptions options = {});

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // ---- Facade: content, start-up, real-time flag ----

  // The current bundle (a shared copy; never null).
  std::shared_ptr<const content::Bundle> content() const;
  StartupReport startup_report() const;
  // Reloads the whole bundle from the layout and swaps it in; the new
  // installed content version, or nothing without a layout.
  std::optional<uint64_t> reload_content();
  // The layout's content root; nothing without a layout.
  std::optional<std::string> content_root() const;
  // A new subscription to the bus's event channel.
  Receiver<events::Event> subscribe() const;
  void set_es_active(bool active);
  // The policy's real-time flag and the host's monitoring both on.
  bool realtime_active() const;

  // ---- Event road ----

  // The event loop: takes every event of `events` in arrival order and runs
  // `handle_event` for it on `blocking` (one at a time, waiting for each), so
  // nothing blocking runs on the caller's executor. Ends when the channel is
  // closed. A lag is logged "event bus lagged; some events skipped".
  static boost::asio::awaitable<void> run_from(std::shared_ptr<Agent> agent, Receiver<events::Event> events,
                                               boost::asio::any_io_executor blocking);
  // Runs one event through the detectors, the signing assessment, the repeat
  // gate and the responder; the alerts recorded, or the first responder
  // error when no alert was recorded and a responder call failed. Blocking.
  Result<std::vector<events::Alert>> handle_event(const events::Event& event, const util::DateTime& now);
  // `handle_event` with the storing left to `commit_alerts`: the event's
  // alerts join `group` (committed first when it is full, or when one of
  // its alerts holds a repeat key this event needs answered).
  void handle_event_into(const events::Event& event, const util::DateTime& now, AlertGroup& group);
  // Stores every alert of `group` in one transaction (alone, each in its own,
  // when the group's fails), then for each stored alert in order: the
  // outbox cap, the alert's log line and notice, the repeat gate's record and
  // the publication. An alert that cannot be stored is logged "alert not
  // recorded", counted, and gives its Sigma cooldown back. The outcome goes
  // to the group's `stored` and `errors`; its pending alerts are gone.
  void commit_alerts(AlertGroup& group);
  // Queues the repeat summaries that are due into the outbox (only there).
  void flush_repeats(const util::DateTime& now);
  // Alerts whose write to the state store failed, since the start (event
  // handling and on-demand scans). Each failure is also logged at ERROR
  // "alert write failed" with the count so far.
  uint64_t alert_write_failures() const { return alert_write_failures_.load(std::memory_order_relaxed); }
  // Events the event loop lost because it fell behind the bus channel.
  uint64_t events_lagged() const { return events_lagged_.load(std::memory_order_relaxed); }
  // Counts one failed alert write and logs it; the count so far.
  uint64_t note_alert_write_failure(const Error& error);
  // Counts events the event loop lost to a lag.
  void note_lag(uint64_t missed) { events_lagged_.fetch_add(missed, std::memory_order_relaxed); }

  // ---- AI-assistant action intake ----

  Result<std::vector<events::Alert>> ingest_ai_action(const state::AiAction& action, const util::DateTime& now);
  std::optional<std::pair<events::Verdict, std::string>> deferred_ai_verdict(const state::AiAction& action,
                                                                            const util::DateTime& now);
  Result<events::Alert> emit_ai_alert(events::Verdict verdict);
  bool ai_action_completed(const std::string& tool, const std::string& summary,
                           const std::optional<std::string>& session);
  bool sigma_covered(const std::string& text);

  // ---- Status and first look ----

  AgentStatus status();
  FirstLook first_look();
  std::vector<TrainingItem> trainings();
  Status set_trainings(const std::vector<TrainingItem>& items);
  Status set_org_name(const std::string& name);
  Result<std::vector<events::Alert>> recent_alerts(uint32_t limit);

  // ---- On-demand scans ----

  // True when a background scan was started, false when one is running.
  static bool scan_start(const std::shared_ptr<Agent>& agent, const std::string& profile, const std::string& home);
  std::optional<ScanProgress> scan_progress();
  // Cancels the background scan, if one runs, and waits at most `limit` until
  // its thread has recorded its end, then joins that thread (after which
  // nothing of the scan runs any more). True when no background scan is left
  // running. For the core's stop: the host's callback context may go once it
  // returns true.
  bool end_background_scan(std::chrono::milliseconds limit);
  Result<ScanReport> scan_profile(const std::string& profile, const std::string& home,
                                  detect::scanner::ScanHandle handle);
  Result<ScanReport> scan_paths(const std::vector<std::string>& roots, detect::scanner::ScanHandle handle);

  // ---- Posture and organisation values ----

  Result<posture::CisEngine> cis_engine();
  std::optional<SecurityProfile> cis_profile();
  // (passing, total) over the stored CIS rule results.
  Result<std::pair<uint64_t, uint64_t>> cis_summary();
  Result<posture::AuditReport> cis_audit();
  Result<posture::AuditReport> cis_apply(SecurityProfile profile);
  Result<std::vector<std::string>> cis_repair(SecurityProfile profile);
  Status cis_scheduled_pass();
  Status set_odv(const std::string& key, const std::string& value);

  // ---- Protection controls and maintenance ----

  void record_protection_controls();
  void record_ai_inventory();
  void maintenance();

  // ---- Isolation, quarantine, inventories ----

  bool is_isolated();
  // `lift` true lifts isolation, false isolates.
  Status set_isolation(bool lift);
  void reapply_isolation();
  void refresh_isolation();
  Result<std::vector<respond::Entry>> quarantine_list(uint32_t limit);
  Status quarantine_delete(const util::Uuid& id);
  Status quarantine_restore(const util::Uuid& id);
  Result<uint64_t> refresh_software(const std::vector<std::string>& dirs, const util::DateTime& now);
  std::optional<uint64_t> refresh_software_default();
  uint64_t refresh_extensions_default();
  uint64_t refresh_startup_default();
  std::vector<inventory::SoftwareItem> software();
  std::vector<inventory::BrowserExtension> extensions();
  std::vector<inventory::StartupItem> startup_items();
  std::vector<inventory::VulnFinding> vulnerabilities();
  Status store_vulnerabilities(const std::vector<inventory::VulnFinding>& items);
  void request_software_report();
  // The homes the per-person inventories walk: `AgentOptions::homes`, or
  // inventory::default_homes() when that is absent.
  std::vector<std::string> inventory_homes() const;

  // ---- Members handed to the neighbours ----

  const std::shared_ptr<state::State>& state() const { return state_; }
  const Policy& policy() const { return *policy_; }
  Platform& platform() const { return *platform_; }
  const Bus& bus() const { return bus_; }
  const std::optional<CisPaths>& cis_paths() const { return cis_paths_; }
  const AgentOptions& options() const { return options_; }
  usage::UsageQueue& usage() { return usage_; }
  company::CompanyGate& company() { return company_; }
  // Raised when the backend channel should send the application list.
  WakeSignal& software_report() { return *software_report_; }
  const std::shared_ptr<WakeSignal>& software_report_signal() const { return software_report_; }
  // The latest state of every host-reported control, by name.
  std::vector<ProtectionState> protection_states() const;

 private:
  friend class AgentTestPeer;

  Agent(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
        std::shared_ptr<const content::Bundle> bundle, std::optional<content::Layout> layout,
        std::shared_ptr<Platform> platform, Bus bus, std::optional<CisPaths> cis_paths, AgentOptions options);

  // The content event handling works with; a shared copy, never null.
  std::shared_ptr<const RoadContent> road_content() const;
  // Stage 6 of the road (see handle_event.cpp): per verdict the repeat gate,
  // the publication and the response; each alert joins `group`.
  void respond_into(std::vector<events::Verdict> verdicts, const events::Event& event,
                    const events::ProcessInfo* process, const std::shared_ptr<const content::Bundle>& bundle,
                    const util::DateTime& now, AlertGroup& group);

  // Members, in the order they are released.
  std::shared_ptr<state::State> state_;
  std::shared_ptr<const Policy> policy_;
  mutable std::shared_mutex content_mu_;
  // Guarded by content_mu_; never null once constructed (made after
  // own_files_, which its content scan borrows).
  std::shared_ptr<const RoadContent> content_;
  std::optional<content::Layout> layout_;
  std::shared_ptr<Platform> platform_;
  Bus bus_;
  std::optional<CisPaths> cis_paths_;
  AgentOptions options_;
  detect::OwnFiles own_files_;  // the files of options_ that no scan opens
  respond::Responder responder_;  // shared by every thread that handles events
  detect::selfid::SelfIdentity self_identity_;
  detect::repeat::RepeatGate repeat_gate_;
  ControlTracker controls_;
  std::shared_ptr<WakeSignal> software_report_;
  SigningCache signing_cache_;
  detect::ransomware::RansomTracker ransomware_;
  ExecArgsCache exec_args_;
  std::mutex scan_mu_;
  std::optional<RunningScan> running_scan_;  // guarded by scan_mu_
  std::condition_variable scan_ended_;       // a background scan recorded its end
  // The background scan's thread, guarded by scan_mu_. It is joined once its
  // record is finished (by the next start, by end_background_scan or by the
  // destructor), so that no scan thread outlives the agent's users unseen.
  std::thread scan_thread_;
  usage::UsageQueue usage_;
  company::CompanyGate company_;
  std::atomic<bool> es_active_{true};
  std::atomic<uint64_t> alert_write_failures_{0};
  std::atomic<uint64_t> events_lagged_{0};
  std::atomic<bool> isolation_retry_{false};
  // Serialises isolate, lift, refresh and re-apply with what they record.
  respond::isolation::ChangeLock isolation_lock_;
  // Guards no data: serialises the posture operations that change the machine.
  std::mutex cis_lock_;
};

// The application issues of the first look: software joined with findings.
std::vector<AppIssue> app_issues(const std::vector<inventory::SoftwareItem>& software,
                                 const std::vector<inventory::VulnFinding>& findings);

}  // namespace velko::core::agent
