// A fake `AgentApi` for dispatch tests: canned answers, recorded calls.
// The deferred AI verdict comes from the real deferred rules.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "detect/ai_agent.h"
#include "ipc/agent_api.h"

namespace velko::core::ipc::testing {

// Each canned field feeds one answer and is read without a lock, so it must not be changed while a
// request or deferred check is running. Recording goes through mu because calls arrive from pool
// and runtime threads. Methods without a canned field return a fixed success or an empty list.
class FakeAgent final : public AgentApi {
 public:
  // Canned answers (set before the calls).
  AgentStatus status_value;
  data::ScanProgress progress;
  bool scan_start_result = true;
  // A function rather than a value, so that a test can make the scan throw as well as return a
  // result.
  std::function<Result<data::Scan>()> scan_result = [] { return Result<data::Scan>(data::Scan{7, 2}); };
  std::function<FirstLook()> first_look_result = [] { return FirstLook{}; };
  Result<std::optional<std::string>> self_update_result = std::optional<std::string>();
  std::vector<inventory::SoftwareItem> software_list;
  std::vector<inventory::SoftwareItem> software_after_refresh;
  // An outcome is empty on success and holds a failure otherwise, so enrolment fails unless a test
  // clears this.
  company::Outcome enroll_outcome = company::Failure::NotWaiting;
  bool usage_result = true;
  std::optional<Error> ingest_error;
  bool completed_answer = false;
  bool covered_answer = false;

  // Recorded calls (read after the calls; guarded by mu for the deferred
  // check's thread).
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<util::Uuid> ids;
  std::vector<SecurityProfile> applied;
  std::vector<state::AiAction> ingested;
  std::vector<std::pair<std::string, std::optional<std::string>>> enrolled;
  std::vector<std::string> usage_names;
  // Atomic because tests read it without taking mu.
  std::atomic<int> emitted{0};

  // The text is the command and, where there is one, its argument, as in "alerts 50". Tests match
  // it exactly, so a changed wording here breaks them.
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Takes mu itself, as note does. The mutex is not recursive, so neither may be called while mu
  // is held.
  bool called(const std::string& c) {
    std::lock_guard lock(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  AgentStatus status() override { return status_value; }
  Result<std::vector<events::Alert>> recent_alerts(uint32_t limit) override {
    note("alerts " + std::to_string(limit));
    return std::vector<events::Alert>{};
  }
  data::ScanProgress scan_progress() override { return progress; }
  Result<data::Scan> scan_profile(const std::string& profile, const std::string&) override {
    // Noted before the canned function runs, so the call is on record even when that function
    // throws.
    note("scan " + profile);
    return scan_result();
  }
  bool scan_start(const std::string& profile, const std::string&) override {
    note("scan_start " + profile);
    return scan_start_result;
  }
  FirstLook first_look() override { return first_look_result(); }
  Result<std::vector<respond::Entry>> quarantine_list(uint32_t) override { return std::vector<respond::Entry>{}; }
  Status quarantine_restore(const util::Uuid& id) override {
    std::lock_guard lock(mu);
    ids.push_back(id);
    return {};
  }
  // Passes through restore, so both commands add to ids in the order of the calls; restore takes
  // the lock.
  Status quarantine_delete(const util::Uuid& id) override { return quarantine_restore(id); }
  Result<std::optional<std::string>> self_update() override { return self_update_result; }
  boost::asio::awaitable<Result<bool>> unenroll() override { co_return false; }
  Status set_isolation(bool) override { return {}; }
  bool is_isolated() override { return false; }
  // Summary, audit and apply return 3, 4 and 5 of 5, so the reply alone shows which of them was
  // called.
  Result<data::Cis> cis_summary() override { return data::Cis{3, 5}; }
  Result<data::Cis> cis_audit() override { return data::Cis{4, 5}; }
  Result<data::Cis> cis_apply(SecurityProfile p) override {
    std::lock_guard lock(mu);
    applied.push_back(p);
    return data::Cis{5, 5};
  }
  inventory::AiInventory ai_inventory() override { return {}; }
  std::vector<inventory::SoftwareItem> software() override {
    // The switch depends on the call log: after one recorded refresh, this object keeps returning
    // the refreshed list.
    return called("refresh_software") ? software_after_refresh : software_list;
  }
  std::vector<inventory::BrowserExtension> extensions() override { return {}; }
  std::vector<inventory::StartupItem> startup_items() override { return {}; }
  std::vector<inventory::VulnFinding> vulnerabilities() override { return {}; }
  Status refresh_software() override {
    note("refresh_software");
    return {};
  }
  void refresh_extensions() override { note("refresh_extensions"); }
  void refresh_startup() override { note("refresh_startup"); }
  void request_software_report() override { note("software_report"); }
  Result<std::vector<events::Alert>> ingest_ai_action(const state::AiAction& a, const util::DateTime&) override {
    {
      std::lock_guard lock(mu);
      // Stored before the error is returned, so ingested also holds actions whose storing is
      // reported as failed.
      ingested.push_back(a);
    }
    if (ingest_error) return *ingest_error;
    return std::vector<events::Alert>{};
  }
  std::optional<std::pair<events::Verdict, std::string>> deferred_ai_verdict(const state::AiAction& a,
                                                                            const util::DateTime& now) override {
    // Other phases end here with no verdict, before the real rules are asked; the comparison is
    // exact, capitals included.
    if (a.phase != state::kPhaseAttempted) return std::nullopt;
    return detect::ai_agent::evaluate_deferred(a, now);
  }
  bool ai_action_completed(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return completed_answer;
  }
  bool sigma_covered(const std::string&) override { return covered_answer; }
  Result<events::Alert> emit_ai_alert(events::Verdict v) override {
    // Must come before the move below, which would leave rule_id unspecified. Counting after the
    // note also means that a test which sees the count finds the note in place.
    note("emit " + v.rule_id);
    emitted.fetch_add(1);
    events::Alert a;
    a.verdict = std::move(v);
    return a;
  }
  Result<std::vector<state::AiAction>> recent_ai_actions(uint32_t limit) override {
    note("ai_activity " + std::to_string(limit));
    return std::vector<state::AiAction>{};
  }
  // The arguments are taken by value, so the coroutine owns them however long it is suspended. The
  // inner block releases mu before co_return.
  boost::asio::awaitable<company::Outcome> enroll(std::string token, std::optional<std::string> owner) override {
    {
      std::lock_guard lock(mu);
      enrolled.emplace_back(std::move(token), std::move(owner));
    }
    co_return enroll_outcome;
  }
  bool record_usage(const std::string& name, const std::string&, const std::string&, const std::string&, int64_t,
                    int64_t) override {
    std::lock_guard lock(mu);
    // The name is recorded even when usage_result makes the call report false.
    usage_names.push_back(name);
    return usage_result;
  }
};

}  // namespace velko::core::ipc::testing
