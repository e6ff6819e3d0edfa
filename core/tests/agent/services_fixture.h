// Fixture of the agent service tests: an agent over a temporary state
// database with content given directly (an EICAR signature database, Sigma
// rules of the test's choice), the recording platform and process runner,
// a fake CIS script runner, and every fixed path pointed into a temporary
// folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "agent_fixture.h"
#include "posture/script_runner.h"
#include "recording_runner.h"

namespace velko::core::agent::test {

// A platform whose `prepare_scan_thread` waits until the test opens the
// gate, so a background scan is known to be running meanwhile.
class GatedPlatform : public core::testing::RecordingPlatform {
 public:
  void prepare_scan_thread() override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Records every script run; "scan" answers compliant.
class FakeScripts : public posture::ScriptRunner {
 public:
  posture::ScriptOutcome run(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                             std::chrono::nanoseconds limit) override {
    return run_env(script, mode, arg, limit, {});
  }
  posture::ScriptOutcome run_env(const std::string& script, std::string_view mode, const std::optional<std::string>&,
                                 std::chrono::nanoseconds, const posture::EnvPairs&) override {
    std::lock_guard lock(mu_);
    runs_.push_back(std::string(mode) + " " + std::filesystem::path(script).filename().string());
    return {mode == "scan" ? posture::kCompliant : 0, ""};
  }
  std::vector<std::string> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> runs_of(std::string_view mode) const {
    std::vector<std::string> out;
    for (const auto& r : runs()) {
      if (r.starts_with(std::string(mode) + " ")) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> runs_;
};

class ServicesFixture {
 public:
  explicit ServicesFixture(std::shared_ptr<const detect::sigma::RuleSet> rules = nullptr, bool with_cis = false,
                           Policy policy = Policy::make_default(), std::vector<std::string> homes = {}) {
    state = state::State::open(dir.file("state.db")).value();
    auto db = dir.write("content/signatures.csig", eicar_db());
    sigs = std::make_shared<const detect::SignatureDb>(detect::SignatureDb::open(db).value());
    if (!rules) rules = std::make_shared<const detect::sigma::RuleSet>(std::vector<detect::sigma::Rule>{}, 600);
    AgentOptions o;
    o.quarantine_dir = dir.file("quarantine");
    o.state_dir = dir.file("db");
    std::filesystem::create_directories(o.state_dir);
    o.runner = runner;
    o.scripts = scripts;
    o.tcc_db = dir.file("TCC.db");
    o.homes = std::move(homes);
    o.pfctl = "/sbin/pfctl";
    o.system_rules = dir.file("pf.conf");
    o.resolver = [](const std::string&, uint16_t) {
      return std::vector<respond::isolation::IpAddress>{*respond::isolation::IpAddress::parse("192.0.2.10")};
    };
    std::optional<CisPaths> cis;
    if (with_cis) cis = CisPaths{dir.file("cis/manifest.json"), dir.file("cis/scripts")};
    agent = Agent::make(state, std::make_shared<const Policy>(std::move(policy)), sigs, nullptr, rules, platform, bus,
                        cis, o);
  }

  // A background scan a test started is ended, and its thread joined, before
  // the fixture's folders and fakes go.
  ~ServicesFixture() {
    if (agent) (void)agent->end_background_scan(std::chrono::seconds(30));
  }

  std::vector<std::string> controls() const {
    std::vector<std::string> out;
    const auto all = state->controls().value();
    for (const auto& c : all) {
      out.push_back(c.control + "=" + c.value + (c.compliant ? "" : " (not compliant)"));
    }
    return out;
  }
  std::optional<state::ControlState> control(std::string_view name) const {
    const auto all = state->controls().value();
    for (const auto& c : all) {
      if (c.control == name) return c;
    }
    return std::nullopt;
  }

  TempDir dir;
  Bus bus = Bus::make_default();
  std::shared_ptr<state::State> state;
  std::shared_ptr<const detect::SignatureDb> sigs;
  std::shared_ptr<GatedPlatform> platform = std::make_shared<GatedPlatform>();
  std::shared_ptr<core::testing::RecordingRunner> runner = std::make_shared<core::testing::RecordingRunner>();
  std::shared_ptr<FakeScripts> scripts = std::make_shared<FakeScripts>();
  std::shared_ptr<Agent> agent;
};

}  // namespace velko::core::agent::test
