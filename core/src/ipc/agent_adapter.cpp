#include "ipc/agent_adapter.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "detect/scan_handle.h"
#include "inventory/ai.h"
#include "inventory/software.h"
#include "posture/cis_engine.h"

namespace velko::core::ipc {

namespace {

class AgentAdapter final : public AgentApi {
 public:
  AgentAdapter(std::shared_ptr<agent::Agent> agent, AgentAdapterOptions options)
      : agent_(std::move(agent)), options_(std::move(options)) {}

  AgentStatus status() override { return agent_->status(); }
  Result<std::vector<events::Alert>> recent_alerts(uint32_t limit) override { return agent_->recent_alerts(limit); }

  data::ScanProgress scan_progress() override {
    data::ScanProgress out;
    auto p = agent_->scan_progress();
    if (!p) return out;
    out.running = p->running;
    out.profile = p->profile;
    out.scanned = p->scanned;
    out.detections = p->detections;
    out.unreadable = p->unreadable;
    out.started_at = p->started_at;
    out.finished_at = p->finished_at;
    return out;
  }
  Result<data::Scan> scan_profile(const std::string& profile, const std::string& home) override {
    detect::scanner::ScanHandle handle;
    VELKO_ASSIGN_OR_RETURN(auto report, agent_->scan_profile(profile, home, handle));
    return data::Scan{report.scanned, static_cast<uint64_t>(report.verdicts.size())};
  }
  bool scan_start(const std::string& profile, const std::string& home) override {
    return agent::Agent::scan_start(agent_, profile, home);
  }
  FirstLook first_look() override { return agent_->first_look(); }

  Result<std::vector<respond::Entry>> quarantine_list(uint32_t limit) override {
    return agent_->quarantine_list(limit);
  }
  Status quarantine_restore(const util::Uuid& id) override { return agent_->quarantine_restore(id); }
  Status quarantine_delete(const util::Uuid& id) override { return agent_->quarantine_delete(id); }

  Result<std::optional<std::string>> self_update() override {
    std::shared_ptr<ProcessRunner> runner = agent_->options().runner;
    PosixProcessRunner posix;
    ProcessRunner& r = runner ? *runner : static_cast<ProcessRunner&>(posix);
    VELKO_ASSIGN_OR_RETURN(auto installed, update::check_and_install_inner(update::staging_dir(options_.state_db), r,
                                                                            options_.self_update));
    if (!installed) return std::optional<std::string>();
    return std::optional<std::string>(installed->version);
  }
  boost::asio::awaitable<Result<bool>> unenroll() override {
    if (!options_.unenroll) co_return Error::platform("unenroll: the backend channel is not running");
    co_return co_await options_.unenroll(agent_);
  }

  Status set_isolation(bool lift) override { return agent_->set_isolation(lift); }
  bool is_isolated() override { return agent_->is_isolated(); }

  Result<data::Cis> cis_summary() override {
    VELKO_ASSIGN_OR_RETURN(auto s, agent_->cis_summary());
    return data::Cis{s.first, s.second};
  }
  Result<data::Cis> cis_audit() override {
    VELKO_ASSIGN_OR_RETURN(auto report, agent_->cis_audit());
    return data::Cis{report.passing, report.total};
  }
  Result<data::Cis> cis_apply(SecurityProfile profile) override {
    VELKO_ASSIGN_OR_RETURN(auto report, agent_->cis_apply(profile));
    return data::Cis{report.passing, report.total};
  }

  inventory::AiInventory ai_inventory() override { return inventory::scan(agent_->inventory_homes()); }

  std::vector<inventory::SoftwareItem> software() override { return agent_->software(); }
  std::vector<inventory::BrowserExtension> extensions() override { return agent_->extensions(); }
  std::vector<inventory::StartupItem> startup_items() override { return agent_->startup_items(); }
  std::vector<inventory::VulnFinding> vulnerabilities() override { return agent_->vulnerabilities(); }
  Status refresh_software() override {
    VELKO_TRY(agent_->refresh_software(inventory::software::default_app_dirs(), util::DateTime::now_utc()));
    return {};
  }
  void refresh_extensions() override { agent_->refresh_extensions_default(); }
  void refresh_startup() override { agent_->refresh_startup_default(); }
  void request_software_report() override { agent_->request_software_report(); }

  Result<std::vector<events::Alert>> ingest_ai_action(const state::AiAction& action,
                                                     const util::DateTime& now) override {
    return agent_->ingest_ai_action(action, now);
  }
  std::optional<std::pair<events::Verdict, std::string>> deferred_ai_verdict(const state::AiAction& action,
                                                                            const util::DateTime& now) override {
    return agent_->deferred_ai_verdict(action, now);
  }
  bool ai_action_completed(const std::string& tool, const std::string& summary,
                           const std::optional<std::string>& session) override {
    return agent_->ai_action_completed(tool, summary, session);
  }
  bool sigma_covered(const std::string& keyword) override { return agent_->sigma_covered(keyword); }
  Result<events::Alert> emit_ai_alert(events::Verdict verdict) override {
    return agent_->emit_ai_alert(std::move(verdict));
  }
  Result<std::vector<state::AiAction>> recent_ai_actions(uint32_t limit) override {
    return agent_->state()->recent_ai_actions(limit);
  }

  boost::asio::awaitable<company::Outcome> enroll(std::string token, std::optional<std::string> owner) override {
    co_return co_await agent_->company().enroll(std::move(token), std::move(owner));
  }
  bool record_usage(const std::string& name, const std::string& item, const std::string& outcome,
                    const std::string& reason, int64_t value, int64_t now) override {
    return agent_->usage().record(name, item, outcome, reason, value, now);
  }

 private:
  std::shared_ptr<agent::Agent> agent_;
  AgentAdapterOptions options_;
};

}  // namespace

std::shared_ptr<AgentApi> make_agent_api(std::shared_ptr<agent::Agent> agent, AgentAdapterOptions options) {
  return std::make_shared<AgentAdapter>(std::move(agent), std::move(options));
}

}  // namespace velko::core::ipc
