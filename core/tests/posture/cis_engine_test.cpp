/*
 * Tests the engine that scans, hardens and reverts machine settings by running one script per
 * rule. Most tests use a fake runner, which records calls and gives prepared answers, and an
 * in-memory state behind a store that can be told to fail. They check the order of script runs,
 * the controls and baselines left in the state, and which failures stop the work. The last tests
 * run real bash scripts from a temporary content tree, so exit codes, arguments and time limits go
 * through real processes.
 */
#include "posture/cis_engine.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "posture/state_cis_store.h"
#include "posture_fixture.h"
#include "state/state.h"

namespace velko::core::posture {
namespace {

using testing::LogCapture;
using testing::ScriptTree;

// Fixed times keep the tests free of the real clock.
util::DateTime at(int64_t secs) { return util::DateTime::from_unix(secs); }

// Records every run and answers from a table keyed by "<script> <mode>".
class FakeScripts : public ScriptRunner {
 public:
  struct Call {
    std::string script;  // file name only
    std::string mode;
    std::optional<std::string> arg;
    EnvPairs env;
  };
  using Answer = std::function<ScriptOutcome(const Call&)>;

  // A later answer for the same script and mode replaces the earlier one. A pair with no answer
  // gives code 0 and empty output, which a scan counts as unknown.
  void answer(const std::string& script, const std::string& mode, ScriptOutcome outcome) {
    std::lock_guard l(mu_);
    table_[script + " " + mode] = std::move(outcome);
  }
  void set_hook(Answer hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  // Returns a copy taken under the lock, because an audit calls the runner from several threads.
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // "<script> <mode>[ <arg>]" of each call, in order.
  std::vector<std::string> lines(const std::string& mode_filter = "") const {
    // The order is that of arrival. Scans run in parallel, so a test that compares them has to
    // sort the lines first.
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (!mode_filter.empty() && c.mode != mode_filter) continue;
      out.push_back(c.script + " " + c.mode + (c.arg ? " " + *c.arg : ""));
    }
    return out;
  }
  // Forgets the calls but keeps the answers and the hook, so a test can clear between steps and go
  // on with the same setup.
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

  ScriptOutcome run(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                    std::chrono::nanoseconds limit) override {
    // Both entry points end in run_env, so a call without variables is recorded with an empty env.
    return run_env(script, mode, arg, limit, {});
  }
  ScriptOutcome run_env(const std::string& script, std::string_view mode, const std::optional<std::string>& arg,
                        std::chrono::nanoseconds, const EnvPairs& env) override {
    // Cuts the path down to the file name, so "/content/cis/scripts/a.sh" is looked up as "a.sh
    // scan".
    Call call{std::filesystem::path(script).filename().string(), std::string(mode), arg, env};
    Answer hook;
    ScriptOutcome outcome{0, ""};
    {
      std::lock_guard l(mu_);
      calls_.push_back(call);
      // The hook is copied here and called after the lock is released. A hook may block until
      // other runs arrive, and those need this lock to record themselves.
      hook = hook_;
      auto it = table_.find(call.script + " " + call.mode);
      if (it != table_.end()) outcome = it->second;
    }
    // A hook, when set, wins over the table.
    if (hook) return hook(call);
    return outcome;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, ScriptOutcome> table_;
  Answer hook_;
};

// A store that fails chosen operations, over a real one.
class FailingStore : public CisStore {
 public:
  explicit FailingStore(std::shared_ptr<CisStore> inner) : inner_(std::move(inner)) {}
  bool fail_observe = false;
  std::string fail_observe_of;  // only this control, when set
  bool fail_prune = false;
  bool fail_count = false;
  bool fail_put = false;

  Status observe_control(std::string_view control, std::string_view value, bool compliant,
                         const util::DateTime& when) override {
    // With no control named, each write fails; with "cis.b" named, writes of other controls still
    // get through. The error returns before the inner store is reached, so nothing is written.
    if (fail_observe && (fail_observe_of.empty() || control == fail_observe_of)) return Error::db("disk I/O error");
    return inner_->observe_control(control, value, compliant, when);
  }
  Result<uint64_t> prune_controls(std::string_view prefix, const std::vector<std::string>& keep) override {
    if (fail_prune) return Error::db("disk I/O error");
    return inner_->prune_controls(prefix, keep);
  }
  Result<std::optional<std::string>> control_value(std::string_view control) override {
    return inner_->control_value(control);
  }
  Result<std::optional<std::string>> cis_baseline(std::string_view rule_id) override {
    return inner_->cis_baseline(rule_id);
  }
  Status put_cis_baseline(std::string_view rule_id, std::string_view value, const util::DateTime& when) override {
    if (fail_put) return Error::db("disk I/O error");
    return inner_->put_cis_baseline(rule_id, value, when);
  }
  Result<int64_t> cis_baseline_count() override {
    if (fail_count) return Error::db("disk I/O error");
    return inner_->cis_baseline_count();
  }

 private:
  std::shared_ptr<CisStore> inner_;
};

// Takes pairs of rule id and script name, in the order the manifest keeps.
Manifest make_manifest(const std::vector<std::pair<std::string, std::string>>& rules,
                       std::map<std::string, Profile> profiles = {}) {
  Manifest m;
  m.benchmark = "test";
  m.version = "1";
  for (const auto& [id, script] : rules) m.rules.push_back(Rule{id, "Title " + id, script, "1"});
  m.profiles = std::move(profiles);
  return m;
}

// Four rules: b1 and b2 in balanced, all but "x" in fortress; "x" lies
// outside both.
Manifest profile_manifest() {
  return make_manifest({{"b1", "b1.sh"}, {"b2", "b2.sh"}, {"f1", "f1.sh"}, {"x", "x.sh"}},
                       {{"balanced", Profile{"b", {"b1", "b2"}}}, {"fortress", Profile{"f", {"b1", "b2", "f1"}}}});
}

// The engine writes through store_, which can fail, while the checks read state_ directly and so
// see what was really stored whatever flags are set. The engine shares store_ and scripts_ with
// the test, so a flag or answer set after it was built still takes effect.
class CisEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = state::State::open_in_memory();
    ASSERT_TRUE(st.ok()) << st.error().text();
    state_ = *st;
    store_ = std::make_shared<FailingStore>(std::make_shared<StateCisStore>(state_));
  }
  // The folder need not exist, since the fake runner never opens a script.
  CisEngine engine(Manifest m) { return CisEngine(std::move(m), "/content/cis/scripts", store_, scripts_); }

  std::map<std::string, std::pair<std::string, bool>> controls() {
    std::map<std::string, std::pair<std::string, bool>> out;
    auto all = state_->controls();
    EXPECT_TRUE(all.ok());
    for (const auto& c : *all) out[c.control] = {c.value, c.compliant};
    return out;
  }
  std::optional<std::string> baseline(const std::string& id) {
    auto b = StateCisStore(state_).cis_baseline(id);
    EXPECT_TRUE(b.ok());
    return *b;
  }

  std::shared_ptr<state::State> state_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<FakeScripts> scripts_ = std::make_shared<FakeScripts>();
};

TEST_F(CisEngineTest, AuditRecordsOneControlPerRuleAndPrunesStaleOnes) {
  // Three controls from before the audit: "cis.dropped" has no rule and must go, "cis.profile" has
  // the same prefix but must stay, and "protection.firewall" lies outside the prefix.
  ASSERT_TRUE(state_->observe_control("cis.dropped", "pass", true, at(1)).ok());
  ASSERT_TRUE(state_->observe_control("cis.profile", "balanced", true, at(1)).ok());
  ASSERT_TRUE(state_->observe_control("protection.firewall", "on", true, at(1)).ok());
  // Exit code 101 means pass and 102 means fail. A time-out or a refused script gives unknown, as
  // does the rule whose script name leads out of the folder.
  scripts_->answer("a.sh", "scan", {101, ""});
  scripts_->answer("b.sh", "scan", {102, ""});
  scripts_->answer("c.sh", "scan", {kTimedOut, "timeout"});
  scripts_->answer("d.sh", "scan", {kRefused, ""});
  auto e = engine(make_manifest({{"a", "a.sh"}, {"b", "b.sh"}, {"c", "c.sh"}, {"d", "d.sh"}, {"u", "../u.sh"}}));

  auto report = e.audit(at(100));
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->passing, 1u);
  EXPECT_EQ(report->total, 5u);
  // The results follow the manifest order, whatever order the parallel scans finish in.
  EXPECT_EQ(report->results, (std::vector<RuleResult>{{"a", "Title a", Compliance::Pass},
                                                      {"b", "Title b", Compliance::Fail},
                                                      {"c", "Title c", Compliance::Unknown},
                                                      {"d", "Title d", Compliance::Unknown},
                                                      {"u", "Title u", Compliance::Unknown}}));
  using C = std::map<std::string, std::pair<std::string, bool>>;
  // Unknown is stored as not compliant, so a check that could not run never looks like a pass.
  EXPECT_EQ(controls(), (C{{"cis.a", {"pass", true}},
                           {"cis.b", {"fail", false}},
                           {"cis.c", {"unknown", false}},
                           {"cis.d", {"unknown", false}},
                           {"cis.profile", {"balanced", true}},
                           {"cis.u", {"unknown", false}},
                           {"protection.firewall", {"on", true}}}));
  // The unsafe name never reached the runner; every other rule ran once.
  auto lines = scripts_->lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a.sh scan", "b.sh scan", "c.sh scan", "d.sh scan"}));
}

TEST_F(CisEngineTest, AuditRunsAtMostEightScansAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool released = false;
  // The hook holds references to locals of this test and stays in scripts_ after they are gone, so
  // nothing may run a script once the audit is over.
  scripts_->set_hook([&](const FakeScripts::Call&) {
    std::unique_lock l(mu);
    peak = std::max(peak, ++running);
    // Once set, released stays true, so the other twelve scans pass without waiting. With fewer
    // than eight at once it stays false, the wait runs out and the check below fails.
    if (running == int(kMaxAuditWorkers)) released = true;
    cv.notify_all();
    // Hold the first scans until eight run together; the bound only keeps a
    // faulty engine from hanging the test.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
    --running;
    return ScriptOutcome{101, ""};
  });
  std::vector<std::pair<std::string, std::string>> rules;
  for (int i = 0; i < 20; ++i) rules.emplace_back("r" + std::to_string(i), "r" + std::to_string(i) + ".sh");
  auto report = engine(make_manifest(rules)).audit(at(5));
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(released);
  // Equality covers both sides: a lower peak means too little runs in parallel, a higher one that
  // the limit is broken.
  EXPECT_EQ(peak, int(kMaxAuditWorkers));
  EXPECT_EQ(report->passing, 20u);
  auto lines = scripts_->lines();
  std::sort(lines.begin(), lines.end());
  // On a sorted list, unique returns the end only when nothing repeats. With the size check this
  // proves that each of the 20 rules was scanned once.
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines.size(), 20u);
}

// A failed prune does not fail the audit, but a control that cannot be written does, and the
// caller gets the store's error.
TEST_F(CisEngineTest, AuditStoreErrors) {
  auto e = engine(make_manifest({{"a", "a.sh"}, {"b", "b.sh"}}));
  store_->fail_prune = true;
  EXPECT_TRUE(e.audit(at(1)).ok());

  store_->fail_observe = true;
  store_->fail_observe_of = "cis.b";
  auto failed = e.audit(at(2));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::Db);
  EXPECT_EQ(controls().count("cis.a"), 1u);
}

TEST_F(CisEngineTest, BalancedFromScratchCapturesEveryBaselineBeforeApplying) {
  // The value is what follows the marker, with blanks trimmed: "BASELINE: 0" gives "0", and the
  // line before it is ignored. Output with no marker stores nothing, as b2 shows.
  scripts_->answer("b1.sh", "baseline", {0, "reading\nBASELINE: 0"});
  scripts_->answer("b2.sh", "baseline", {0, "no marker"});
  scripts_->answer("f1.sh", "baseline", {0, "BASELINE:off"});
  scripts_->answer("x.sh", "baseline", {0, "BASELINE:x0"});
  scripts_->answer("b1.sh", "scan", {101, ""});
  auto e = engine(profile_manifest());

  auto report = e.apply_profile(SecurityProfile::Balanced, at(10));
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->passing, 1u);
  auto lines = scripts_->lines();
  // Four baseline runs and two applies make the first six calls, in a fixed order. The scans after
  // them run in parallel and are left out. Baselines are taken for all four rules, even those
  // outside balanced, so that a later move to fortress still has the original values.
  std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"b1.sh baseline", "b2.sh baseline", "f1.sh baseline", "x.sh baseline",
                                            "b1.sh apply", "b2.sh apply"}));
  for (const auto& c : scripts_->calls()) {
    if (c.mode == "apply") {
      EXPECT_EQ(c.env, (EnvPairs{{"VELKO_PROFILE", "balanced"}}));
    }
  }
  EXPECT_EQ(baseline("b1"), "0");
  EXPECT_EQ(baseline("b2"), std::nullopt);
  EXPECT_EQ(baseline("f1"), "off");
  EXPECT_EQ(controls().at("cis.profile"), std::make_pair(std::string("balanced"), true));
  EXPECT_EQ(e.current_profile(), SecurityProfile::Balanced);
}

// The rows depend on each other: each starts from the profile that the row before it left behind.
TEST_F(CisEngineTest, ProfileTransitionsApplyAndRevertTheRightRules) {
  scripts_->answer("b1.sh", "baseline", {0, "BASELINE:b1-orig"});
  // A baseline of blanks counts as none, so b2 has nothing to go back to and is captured again in
  // the last row.
  scripts_->answer("b2.sh", "baseline", {0, "BASELINE:   "});
  scripts_->answer("f1.sh", "baseline", {0, "BASELINE:f1-orig"});
  scripts_->answer("x.sh", "baseline", {0, "BASELINE:x-orig"});
  auto e = engine(profile_manifest());
  ASSERT_TRUE(e.apply_profile(SecurityProfile::Balanced, at(10)).ok());

  struct Row {
    const char* name;
    SecurityProfile to;
    std::vector<std::string> changes;  // apply and revert runs, in order
    std::vector<std::string> baseline_runs;
  };
  // Going to essential reverts what fortress had applied: b1 and f1 with their stored values, but
  // not b2, which has none, nor x, which fortress does not list. The last row starts from
  // essential, where settings are no longer hardened, so the missing baseline is tried again.
  const Row rows[] = {
      {"balanced to fortress applies fortress, captures and reverts nothing",
       SecurityProfile::Fortress,
       {"b1.sh apply", "b2.sh apply", "f1.sh apply"},
       {}},
      {"fortress to essential reverts the fortress rules that have a baseline",
       SecurityProfile::Essential,
       {"b1.sh revert b1-orig", "f1.sh revert f1-orig"},
       {}},
      {"essential to essential captures the missing baselines only and changes nothing",
       SecurityProfile::Essential,
       {},
       {"b2.sh baseline"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scripts_->clear();
    auto report = e.apply_profile(row.to, at(20));
    ASSERT_TRUE(report.ok()) << report.error().text();
    // Applies are put before reverts here, so the order between the two kinds is not checked; no
    // row expects both.
    std::vector<std::string> changes = scripts_->lines("apply"), reverts = scripts_->lines("revert");
    changes.insert(changes.end(), reverts.begin(), reverts.end());
    EXPECT_EQ(changes, row.changes);
    EXPECT_EQ(scripts_->lines("baseline"), row.baseline_runs);
    for (const auto& c : scripts_->calls()) {
      if (c.mode == "apply" || c.mode == "revert") {
        // The variable names the profile being entered, so a revert on the way to essential sees
        // "essential".
        EXPECT_EQ(c.env, (EnvPairs{{"VELKO_PROFILE", std::string(profile_lower_name(row.to))}}));
      }
    }
    EXPECT_EQ(controls().at("cis.profile").first, profile_lower_name(row.to));
  }
}

TEST_F(CisEngineTest, CurrentProfileNeedsTheExactName) {
  auto e = engine(profile_manifest());
  struct Row {
    const char* value;
    std::optional<SecurityProfile> expected;
  };
  const Row rows[] = {{"balanced", SecurityProfile::Balanced},
                      {"fortress", SecurityProfile::Fortress},
                      {"essential", SecurityProfile::Essential},
                      {"Balanced", std::nullopt},
                      {"balanced ", std::nullopt},
                      {"", std::nullopt}};
  EXPECT_EQ(e.current_profile(), std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    // Each row overwrites the same control, so the stored text is read afresh on each call.
    // Another case or a trailing blank gives no profile rather than a near match.
    ASSERT_TRUE(state_->observe_control("cis.profile", row.value, true, at(1)).ok());
    EXPECT_EQ(e.current_profile(), row.expected);
  }
}

TEST_F(CisEngineTest, ApplyProfileFailuresBeforeAnyChangeLeaveTheMachineAlone) {
  // b1 needs a real value here: without one there would be no baseline to write, and the failing
  // write would not be reached.
  scripts_->answer("b1.sh", "baseline", {0, "BASELINE:1"});
  auto e = engine(profile_manifest());
  struct Row {
    const char* name;
    // A pointer to the member lets one loop body switch on a different failure for each row.
    bool FailingStore::*flag;
  };
  const Row rows[] = {{"baseline count fails", &FailingStore::fail_count},
                      {"baseline write fails", &FailingStore::fail_put}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scripts_->clear();
    (*store_).*row.flag = true;
    // The flag is on for this one call and cleared before the checks, so an early return cannot
    // leave it set.
    auto r = e.apply_profile(SecurityProfile::Fortress, at(3));
    (*store_).*row.flag = false;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Db);
    // Without complete baselines there would be no way back, so no script may have applied
    // anything and no profile may be recorded.
    EXPECT_TRUE(scripts_->lines("apply").empty());
    EXPECT_EQ(controls().count("cis.profile"), 0u);
  }
}

TEST_F(CisEngineTest, ProfileIsRecordedEvenWhenTheClosingAuditFails) {
  auto e = engine(profile_manifest());
  store_->fail_observe = true;
  // Naming one rule's control lets the write of "cis.profile" through. With no name set, that
  // write would fail too and the test would show nothing about the order.
  store_->fail_observe_of = "cis.b1";
  auto r = e.apply_profile(SecurityProfile::Fortress, at(3));
  ASSERT_FALSE(r.ok());
  // The profile is stored after the applies and before the audit. The machine has already changed
  // by then, so the record has to match it even though the call returns an error.
  EXPECT_EQ(controls().at("cis.profile").first, "fortress");
  EXPECT_EQ(scripts_->lines("apply"), (std::vector<std::string>{"b1.sh apply", "b2.sh apply", "f1.sh apply"}));
}

TEST_F(CisEngineTest, RepairReappliesOnlyFailingRulesOfTheProfile) {
  scripts_->answer("b1.sh", "scan", {102, ""});   // failing, in balanced: repaired
  scripts_->answer("b2.sh", "scan", {kTimedOut, "timeout"});  // unknown: left alone
  scripts_->answer("f1.sh", "scan", {102, ""});   // failing, fortress only: left alone
  scripts_->answer("x.sh", "scan", {102, ""});    // failing, in no profile
  scripts_->answer("b1.sh", "apply", {0, "MANUAL_REQUIRED"});
  auto e = engine(profile_manifest());

  LogCapture log;
  auto repaired = e.repair_drift(SecurityProfile::Balanced, at(7));
  ASSERT_TRUE(repaired.ok()) << repaired.error().text();
  // The list holds the rules that were applied again, not those that pass now: the fake still
  // answers 102 for b1 in the second audit.
  EXPECT_EQ(*repaired, (std::vector<std::string>{"b1"}));
  EXPECT_EQ(scripts_->lines("apply"), (std::vector<std::string>{"b1.sh apply"}));
  EXPECT_EQ(scripts_->calls().size(), 4u + 1u + 4u);  // audit, repair, audit again
  // The script exits with 0 but prints MANUAL_REQUIRED, and that output is enough to log the
  // action as a warning.
  EXPECT_NE(log.text().find("warning cis action rule=\"b1\" action=\"repair\" code=0 out=\"MANUAL_REQUIRED\""),
            std::string::npos)
      << log.text();

  // Essential has no rules to repair, so not even an audit runs.
  scripts_->clear();
  auto none = e.repair_drift(SecurityProfile::Essential, at(8));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(scripts_->calls().empty());
}

TEST_F(CisEngineTest, ApplyRulesRunsOnlyListedRulesOfTheProfile) {
  auto e = engine(profile_manifest());
  struct Row {
    const char* name;
    SecurityProfile profile;
    std::vector<std::string> ids;
    std::vector<std::string> applied;
    size_t scans;  // of the audit that follows any application
  };
  // The second row asks for f1, b2, b1: f1 is not in balanced and drops out, and the other two run
  // in manifest order as b1, b2. The audit afterwards scans all four rules of the manifest, hence
  // 4.
  const Row rows[] = {
      {"essential runs nothing", SecurityProfile::Essential, {"b1", "b2"}, {}, 0},
      {"only ids the profile lists, in manifest order", SecurityProfile::Balanced, {"f1", "b2", "b1"}, {"b1", "b2"}, 4},
      {"nothing applicable, no audit", SecurityProfile::Balanced, {"f1", "x", "nope"}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scripts_->clear();
    auto r = e.apply_rules(row.profile, row.ids, at(9));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, row.applied);
    EXPECT_EQ(scripts_->lines("apply").size(), row.applied.size());
    EXPECT_EQ(scripts_->lines("scan").size(), row.scans);
  }
}

TEST_F(CisEngineTest, MissingBaselinesAreTakenOnlyOutsideHardeningProfiles) {
  auto e = engine(profile_manifest());
  StateCisStore direct(state_);
  // Written straight to the state, so one rule starts with a usable baseline and one with a blank.
  ASSERT_TRUE(direct.put_cis_baseline("b1", "kept", at(1)).ok());
  ASSERT_TRUE(direct.put_cis_baseline("b2", "  ", at(1)).ok());  // blank counts as missing
  for (auto s : {"b1.sh", "b2.sh", "f1.sh", "x.sh"}) scripts_->answer(s, "baseline", {0, "BASELINE:new"});

  ASSERT_TRUE(state_->observe_control("cis.profile", "fortress", true, at(1)).ok());
  // The value 99 stands for an error and matches no expected count. Under fortress a script would
  // read the hardened value, and storing that as the baseline would make a later revert useless,
  // so nothing is captured.
  EXPECT_EQ(e.capture_missing_baselines(at(2)).value_or(99), 0u);
  EXPECT_TRUE(scripts_->calls().empty());

  ASSERT_TRUE(state_->observe_control("cis.profile", "essential", true, at(1)).ok());
  // The three are b2, whose value is blank, and f1 and x, which have none. b1 keeps its value and
  // its script is not run.
  EXPECT_EQ(e.capture_missing_baselines(at(2)).value_or(99), 3u);
  EXPECT_EQ(scripts_->lines("baseline"), (std::vector<std::string>{"b2.sh baseline", "f1.sh baseline", "x.sh baseline"}));
  EXPECT_EQ(baseline("b1"), "kept");
  EXPECT_EQ(baseline("b2"), "new");

  // A full capture replaces what is there.
  EXPECT_EQ(e.capture_baseline(at(3)).value_or(99), 4u);
  EXPECT_EQ(baseline("b1"), "new");
  auto conn = state_->conn();
  ASSERT_TRUE(conn.ok());
  // Reads the time column directly: the full capture has to replace the time at(1) along with the
  // value.
  auto captured = (*conn)->prepare("SELECT captured_at FROM cis_baseline WHERE rule_id = 'b1'");
  ASSERT_TRUE(captured.ok());
  // An error and an empty result both turn into false here, so the text below is read only from a
  // real row.
  ASSERT_TRUE(captured->step().value_or(false));
  EXPECT_EQ(captured->text(0).value_or(""), util::to_stored_text(at(3)));
}

TEST_F(CisEngineTest, UnsafeScriptNamesAreNeverRun) {
  // Four kinds of name are refused: one that climbs out of the folder, one with a subfolder, one
  // with two dots inside a plain name, and one with a zero byte. The last needs its length given,
  // or the string would end after "a".
  Manifest m = make_manifest({{"up", "../evil.sh"}, {"sub", "dir/evil.sh"}, {"dots", "a..b"}, {"nul", std::string("a\0b", 3)}},
                             {{"balanced", Profile{"b", {"up", "sub", "dots", "nul"}}}});
  auto e = engine(m);
  for (const auto& rule : m.rules) {
    SCOPED_TRACE(rule.id);
    auto p = e.script_path(rule);
    ASSERT_FALSE(p.ok());
    // The message repeats the script name unchanged, the zero byte included.
    EXPECT_EQ(p.error(), Error::content("unsafe script name: " + rule.script));
  }
  EXPECT_EQ(e.script_path(Rule{"ok", "t", "ok.sh", "1"}).value_or(""), "/content/cis/scripts/ok.sh");

  auto report = e.apply_profile(SecurityProfile::Balanced, at(1));
  // Rules with refused names are skipped and do not fail the call. The audit reports them as
  // unknown, so none passes.
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->passing, 0u);
  EXPECT_TRUE(e.repair_drift(SecurityProfile::Balanced, at(2)).ok());
  // The fallback list is not empty, so an error fails this check instead of looking like an empty
  // result.
  EXPECT_TRUE(e.apply_rules(SecurityProfile::Balanced, {"up", "sub"}, at(3)).value_or(std::vector<std::string>{"x"}).empty());
  EXPECT_TRUE(scripts_->calls().empty());
  EXPECT_EQ(controls().at("cis.up").first, "unknown");
}

TEST_F(CisEngineTest, OpenLoadsTheManifestOrReturnsItsError) {
  auto missing = CisEngine::open("/nonexistent/manifest.json", "/nonexistent", state_, scripts_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

// ---- with real bash scripts in a trusted content tree ----

class CisEngineScripts : public CisEngineTest {
 protected:
  void SetUp() override {
    CisEngineTest::SetUp();
    // The base setup comes first because open() needs state_. A skip in SetUp also keeps the test
    // body from running.
    if (!tree_.ok()) GTEST_SKIP() << "no trusted folder for scripts: " << tree_.why();
  }
  // Uses the real runner and real processes; a test can pass a shorter limit than the default.
  Result<CisEngine> open(std::chrono::nanoseconds limit = kScriptTimeLimit) {
    return CisEngine::open(tree_.manifest().string(), tree_.scripts().string(), state_,
                           std::make_shared<SubprocessRunner>(std::make_shared<PosixProcessRunner>()), limit);
  }
  ScriptTree tree_;
};

TEST_F(CisEngineScripts, AuditOfThreeRulesGivesPassFailUnknown) {
  tree_.write_manifest(R"({"benchmark": "t", "version": "1", "profiles": {}, "rules": [
    {"id": "ok", "title": "Compliant", "script": "ok.sh", "level": "1"},
    {"id": "bad", "title": "Not compliant", "script": "bad.sh", "level": "1"},
    {"id": "odd", "title": "Other status", "script": "odd.sh", "level": "1"}]})");
  // Passes only if the first argument is "scan" and otherwise exits with 1, so a pass shows that
  // the mode reached the script.
  tree_.script("ok.sh", "[ \"$1\" = scan ] && exit 101; exit 1\n");
  tree_.script("bad.sh", "exit 102\n");
  tree_.script("odd.sh", "exit 3\n");
  // No rule in this manifest has this id, so the audit has to remove the control.
  ASSERT_TRUE(state_->observe_control("cis.removed_rule", "fail", false, at(1)).ok());
  ASSERT_TRUE(state_->observe_control("cis.profile", "essential", true, at(1)).ok());

  auto e = open();
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto report = e->audit(at(50));
  ASSERT_TRUE(report.ok()) << report.error().text();
  EXPECT_EQ(report->passing, 1u);
  EXPECT_EQ(report->total, 3u);
  using C = std::map<std::string, std::pair<std::string, bool>>;
  EXPECT_EQ(controls(), (C{{"cis.bad", {"fail", false}},
                           {"cis.odd", {"unknown", false}},
                           {"cis.ok", {"pass", true}},
                           {"cis.profile", {"essential", true}}}));
}

// One setting kept in a file: "baseline" prints it, "apply" hardens it,
// "revert" writes the value it is given, "scan" passes when hardened.
constexpr const char* kSettingScript = R"SH(setting="$(dirname "$0")/../../setting"
case "$1" in
  scan) [ "$(cat "$setting")" = "hardened-$VELKO_PROFILE_SEEN" ] && exit 101; exit 102 ;;
  baseline) echo "reading"; echo "BASELINE: $(cat "$setting")" ;;
  apply) echo "hardened-$VELKO_PROFILE" > "$setting"; echo "applied" ;;
  revert) printf '%s\n' "$2" > "$setting" ;;
esac
exit 0
)SH";

TEST_F(CisEngineScripts, ApplyRevertAndRepairWithBaselines) {
  tree_.write_manifest(R"({"benchmark": "t", "version": "1",
    "profiles": {"balanced": {"desc": "b", "apply": ["setting"]}},
    "rules": [{"id": "setting", "title": "Setting", "script": "setting.sh", "level": "1"}]})");
  // The script finds its setting file from its own path, two folders up, which has to be the same
  // file as the one named below.
  tree_.script("setting.sh", kSettingScript);
  const auto setting = tree_.root() / "setting";
  auto read_setting = [&] {
    std::ifstream in(setting);
    std::string s;
    std::getline(in, s);
    return s;
  };
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // script reads it.
  std::ofstream(setting) << "original value\n";
  ::setenv("VELKO_PROFILE_SEEN", "balanced", 1);

  // A scan compares the file with "hardened-" plus VELKO_PROFILE_SEEN, so the passes below rely on
  // the script seeing the variable set above.
  auto e = open();
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto applied = e->apply_profile(SecurityProfile::Balanced, at(100));
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  // The apply wrote "hardened-" plus the profile name it was given; the scan then finds the same
  // text and exits with 101, which makes one pass.
  EXPECT_EQ(read_setting(), "hardened-balanced");
  EXPECT_EQ(applied->passing, 1u);
  // Captured before the apply overwrote the file. The space inside the value is kept; only the
  // blank after the marker is trimmed.
  EXPECT_EQ(baseline("setting"), "original value");

  // Drift: someone changes the setting; the repair re-applies it.
  std::ofstream(setting) << "drifted\n";
  auto repaired = e->repair_drift(SecurityProfile::Balanced, at(200));
  ASSERT_TRUE(repaired.ok()) << repaired.error().text();
  EXPECT_EQ(*repaired, (std::vector<std::string>{"setting"}));
  EXPECT_EQ(read_setting(), "hardened-balanced");
  // The state holds the result of the audit after the repair, not of the one that found the drift.
  EXPECT_EQ(controls().at("cis.setting").first, "pass");

  // Back to essential: the baseline is handed to the script as data.
  auto reverted = e->apply_profile(SecurityProfile::Essential, at(300));
  ASSERT_TRUE(reverted.ok()) << reverted.error().text();
  // The stored value arrives as one argument, so its space does not split it.
  EXPECT_EQ(read_setting(), "original value");
  EXPECT_EQ(controls().at("cis.profile").first, "essential");
  // The closing audit runs for essential too. The original value is not the hardened one, so the
  // rule is recorded as failing even though the revert worked.
  EXPECT_EQ(controls().at("cis.setting").first, "fail");
  ::unsetenv("VELKO_PROFILE_SEEN");
}

TEST_F(CisEngineScripts, HangingScriptsEndWithinTheLimitPlusAShortGrace) {
  tree_.write_manifest(R"({"benchmark": "t", "version": "1", "profiles": {}, "rules": [
    {"id": "sleeper", "title": "Sleeps", "script": "sleeper.sh", "level": "1"},
    {"id": "leaver", "title": "Leaves a child", "script": "leaver.sh", "level": "1"}]})");
  tree_.script("sleeper.sh", "sleep 600\nexit 101\n");
  // This script exits at once but leaves a child that keeps its output open. A runner that waited
  // for the end of that output would hang for as long as the child sleeps.
  tree_.script("leaver.sh", "sleep 600 &\nexit 101\n");
  auto e = open(std::chrono::seconds(1));
  ASSERT_TRUE(e.ok()) << e.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto report = e->audit(at(1));
  // A bound only: a hang would last the scripts' ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_TRUE(report.ok());
  // The sleeper is cut off after one second and never reaches its exit 101, so the result is
  // unknown. The leaver's own exit code still counts, although its child was running when it
  // ended.
  EXPECT_EQ(report->results[0].compliance, Compliance::Unknown);
  EXPECT_EQ(report->results[1].compliance, Compliance::Pass);
}

}  // namespace
}  // namespace velko::core::posture
