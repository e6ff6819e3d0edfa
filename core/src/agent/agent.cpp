// Construction of the agent, the content accessors, the start-up report and
// the real-time flag.
#include "agent/agent.h"

#include <unistd.h>

#include <mutex>

#include <spdlog/spdlog.h>

#include "agent/road_content.h"

namespace velko::core::agent {

namespace {

// A process id given in the options wins over the real one, so the agent can be built with a
// chosen identity. The group id below works the same way.
uint32_t own_pid_of(const AgentOptions& o) { return o.own_pid.value_or(static_cast<uint32_t>(::getpid())); }
uint32_t own_pgid_of(const AgentOptions& o) { return o.own_pgid.value_or(static_cast<uint32_t>(::getpgrp())); }

// Takes the options by value and fills in the POSIX runner only when none was given, so options_
// holds a runner from the moment it is set.
AgentOptions with_runner(AgentOptions o) {
  if (!o.runner) o.runner = std::make_shared<PosixProcessRunner>();
  return o;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order listed here.
// Several read options_, policy_, platform_ or state_, so those must be declared before
// own_files_, responder_ and the others that use them. The policy, platform and state pointers are
// dereferenced here and must not be null.
Agent::Agent(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
             std::shared_ptr<const content::Bundle> bundle, std::optional<content::Layout> layout,
             std::shared_ptr<Platform> platform, Bus bus, std::optional<CisPaths> cis_paths, AgentOptions options)
    : state_(std::move(state)),
      policy_(std::move(policy)),
      layout_(std::move(layout)),
      platform_(std::move(platform)),
      bus_(std::move(bus)),
      cis_paths_(std::move(cis_paths)),
      options_(with_runner(std::move(options))),
      own_files_(options_.state_dir, options_.state_db, options_.quarantine_dir),
      responder_(*policy_, *platform_, *state_, options_.quarantine_dir),
      self_identity_(own_pid_of(options_), own_pgid_of(options_), detect::selfid::process_spawn_registry(),
                     detect::selfid::process_maintenance_window()),
      software_report_(std::make_shared<WakeSignal>()),
      company_(options_.enroll_reply_wait, company::CompanyGate::Clock{}) {
  // Built in the body because it needs the finished policy, state and own-files members. No lock
  // is taken, as no other thread can have the agent yet.
  content_ = std::make_shared<const RoadContent>(std::move(bundle), *policy_, *state_, own_files_);
  // The daemon itself is the root of its own lineage.
  self_identity_.insert(own_pid_of(options_), 0, true);
}

Agent::~Agent() {
  // The scan thread holds the agent alive while it walks, so here it has at
  // most its own tail left, or it is the thread dropping the last reference.
  if (!scan_thread_.joinable()) return;
  // A thread cannot join itself, so when the scan thread drops the last reference it is detached.
  // Leaving it joinable would end the process when the std::thread member is destroyed.
  if (scan_thread_.get_id() == std::this_thread::get_id()) {
    scan_thread_.detach();
  } else {
    // Waits for the thread to end before the members it may still use are destroyed.
    scan_thread_.join();
  }
}

std::shared_ptr<Agent> Agent::with_layout(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
                                          content::Layout layout, std::shared_ptr<Platform> platform, Bus bus,
                                          std::optional<CisPaths> cis_paths, AgentOptions options) {
  // The load must come before the next statement, which moves the layout into the agent. Keeping
  // the layout is what lets reload_content() load again later.
  auto bundle = std::make_shared<const content::Bundle>(layout.load());
  return std::shared_ptr<Agent>(new Agent(std::move(state), std::move(policy), std::move(bundle), std::move(layout),
                                          std::move(platform), std::move(bus), std::move(cis_paths),
                                          std::move(options)));
}

// Builds an agent from content already in memory. It has no layout, so reload_content() and
// content_root() return nothing and the content stays at version 0.
std::shared_ptr<Agent> Agent::make(std::shared_ptr<state::State> state, std::shared_ptr<const Policy> policy,
                                   std::shared_ptr<const detect::SignatureDb> signatures,
                                   std::shared_ptr<const detect::YaraRules> yara,
                                   std::shared_ptr<const detect::sigma::RuleSet> sigma,
                                   std::shared_ptr<Platform> platform, Bus bus, std::optional<CisPaths> cis_paths,
                                   AgentOptions options) {
  content::Bundle b;
  b.rules = std::move(sigma);
  b.sigs = std::move(signatures);
  b.yara = std::move(yara);
  b.version = 0;
  auto bundle = std::make_shared<const content::Bundle>(std::move(b));
  return std::shared_ptr<Agent>(new Agent(std::move(state), std::move(policy), std::move(bundle), std::nullopt,
                                          std::move(platform), std::move(bus), std::move(cis_paths),
                                          std::move(options)));
}

// The lock covers only the copy of the pointer. The caller then holds a snapshot that stays valid
// and unchanged even if a reload swaps the content meanwhile.
std::shared_ptr<const content::Bundle> Agent::content() const {
  std::shared_lock lock(content_mu_);
  return content_->bundle;
}

std::shared_ptr<const RoadContent> Agent::road_content() const {
  std::shared_lock lock(content_mu_);
  return content_;
}

StartupReport Agent::startup_report() const {
  // One snapshot serves the whole report, so the counts and the self-test describe the same bundle
  // even during a reload. Parts the bundle lacks are tolerated.
  const auto bundle = content();
  StartupReport r;
  if (bundle->sigs) r.signatures = bundle->sigs->count();
  r.yara_rules = bundle->yara ? bundle->yara->rule_count() : 0;
  r.sigma_rules = bundle->rules ? bundle->rules->size() : 0;
  if (bundle->rules) {
    r.self_test = bundle->rules->self_test();
  } else {
    r.self_test = "no Sigma rules loaded";
  }
  return r;
}

// Returns the version just loaded, or nothing when the agent was built without a layout.
std::optional<uint64_t> Agent::reload_content() {
  if (!layout_) return std::nullopt;
  // Loading, and building the content scan over it, happen outside the
  // lock: events and scans go on meanwhile.
  auto bundle = std::make_shared<const content::Bundle>(layout_->load());
  // Read now because the next line moves the bundle away.
  const uint64_t version = bundle->version;
  auto fresh = std::make_shared<const RoadContent>(std::move(bundle), *policy_, *state_, own_files_);
  std::shared_ptr<const RoadContent> previous;  // released after the lock
  {
    std::unique_lock lock(content_mu_);
    // The swap keeps the old content alive in previous. If this was its last reference, its
    // destruction happens after the lock is gone and does not hold up readers.
    previous = std::exchange(content_, std::move(fresh));
  }
  previous.reset();
  const auto current = content();
  spdlog::info("content reloaded version={} sigma={}", version, current->rules ? current->rules->size() : 0);
  return version;
}

std::optional<std::string> Agent::content_root() const {
  if (!layout_) return std::nullopt;
  return layout_->root();
}

Receiver<events::Event> Agent::subscribe() const { return bus_.events(); }

void Agent::set_es_active(bool active) { es_active_.store(active); }

// Both conditions must hold: with the policy switch off, set_es_active(true) changes nothing here.
// The flag is read afresh on each call.
bool Agent::realtime_active() const { return policy_->realtime_protection && es_active_.load(); }

std::vector<ProtectionState> Agent::protection_states() const { return controls_.states(); }

}  // namespace velko::core::agent
