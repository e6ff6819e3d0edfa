// The loaded Sigma content: every rule of one folder in load order, an index
// by log-source category, and a cooldown table that keeps a rule from
// raising the same verdict for the same process or file again within the
// cooldown period.
//
// Thread-safety: a rule set is shared read-only between threads; matching
// takes no lock. Only the cooldown table changes, under its own mutex, taken
// by `admit` for one check-and-record. Movable, not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/sigma/cooldown_table.h"
#include "detect/sigma/literal_index.h"
#include "detect/sigma/matcher.h"
#include "detect/sigma/rule.h"
#include "events/event.h"
#include "events/verdict.h"
#include "util/datetime.h"

namespace velko::core::detect::sigma {

// Largest rule file read; larger files fail to load.
inline constexpr size_t kMaxRuleFileBytes = kMaxYamlBytes;

// One rule file that did not load: its path and why ("field: ...",
// "read: not a regular file", ...).
struct LoadFailure {
  std::string path;
  std::string error;
};

struct LoadedRuleSet;

class RuleSet {
 public:
  // Builds the category index; the cooldown table starts empty.
  RuleSet(std::vector<Rule> rules, uint64_t cooldown_secs);

  // Loads every "*.yml" and "*.yaml" file of `dir` (not its subfolders) in
  // ascending byte order of the file name. Never fails as a whole: an
  // unlistable folder gives an empty set and no failures; each unreadable
  // or unparsable file is skipped and reported in `failures`. Logs nothing.
  static LoadedRuleSet load_dir(const std::filesystem::path& dir, uint64_t cooldown_secs);

  // Verdicts of the rules that match `event` and pass the cooldown, in load
  // order; `now` is both the verdict time and the cooldown clock. Control
  // events give none. Cannot fail.
  std::vector<events::Verdict> evaluate(const events::Event& event, util::DateTime now) const;
  // The matching rules, without cooldown and verdicts.
  std::vector<const Rule*> matches(const events::Event& event) const;
  std::vector<const Rule*> matches_in(Category category, const FieldSource& source) const;
  // The cooldown check; records `key` when it admits.
  bool admit(const std::string& key, util::DateTime now) const;
  // The cooldown key under which rule `rule_id` matched `event` (empty for
  // a control event).
  std::string cooldown_key(std::string_view rule_id, const events::Event& event) const;
  // Gives back the cooldown taken under `key` at `admitted_at` (the
  // verdict's time), when nothing took it again since: for a verdict whose
  // alert could not be stored, so that the same detection is raised again.
  void release(const std::string& key, util::DateTime admitted_at) const;

  // Checks the content against a synthetic "csrutil disable" execution
  // (must match a rule whose title mentions "system integrity" or
  // "protection") and an "ls /tmp" execution (must match nothing). Nothing
  // when it passes, else the failure text. Does not touch the cooldown.
  std::optional<std::string> self_test() const;

  const std::vector<Rule>& rules() const { return rules_; }
  size_t size() const { return rules_.size(); }
  uint64_t cooldown_secs() const { return recent_->cooldown_secs(); }
  size_t cooldown_entries() const { return recent_->size(); }

 private:
  std::vector<events::Verdict> eval_process(const events::ProcessExec& exec, util::DateTime now) const;
  std::vector<events::Verdict> eval_file(const events::FileEvent& file, util::DateTime now) const;

  // A plain value whose hit (with `flag`) may make a gated rule match.
  struct Trigger {
    uint8_t flag;
    uint32_t rule;  // index into the category's `by_category_` list
  };
  // How the rules of one category are matched fast: the plain values of all
  // its rules are found in one scan per event (`literals`). A rule is gated
  // when its condition cannot hold unless one of its trigger values is hit;
  // only gated rules that were triggered, and every rule that is not gated,
  // are evaluated. The result is the same as evaluating every rule.
  struct Plan {
    LiteralIndex literals;
    std::vector<std::vector<Trigger>> triggers;  // by slot
    std::vector<uint32_t> ungated;               // rules evaluated for every event, ascending
  };
  void build_plan(size_t category);

  std::vector<Rule> rules_;
  std::array<std::vector<size_t>, kCategoryCount> by_category_;
  std::array<Plan, kCategoryCount> plans_;
  std::unique_ptr<CooldownTable> recent_;  // never null; held by pointer so the set can move
};

struct LoadedRuleSet {
  RuleSet rules;
  std::vector<LoadFailure> failures;
};

}  // namespace velko::core::detect::sigma
