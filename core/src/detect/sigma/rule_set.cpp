#include "detect/sigma/rule_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "util/text.h"
#include "util/unique_fd.h"

namespace velko::core::detect::sigma {
namespace {

// "yml" or "yaml" after the last full stop of the name; a name whose only
// full stop is its first character has no extension.
bool has_rule_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "yml" || ext == "yaml";
}

// Reads a whole regular file of at most kMaxRuleFileBytes. Opened without
// blocking so that a FIFO placed among the rules cannot stall the load.
Expected<std::string, std::string> read_rule_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unexpected(fmt::format("read: {}", std::strerror(errno)));
  const util::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(fmt::format("read: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("read: not a regular file"));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fmt::format("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxRuleFileBytes)
      return unexpected(fmt::format("read: file larger than {} bytes", kMaxRuleFileBytes));
    out.append(buf, size_t(n));
  }
  if (!util::is_valid_utf8(out)) return unexpected(std::string("read: not valid UTF-8"));
  return out;
}

events::ProcessExec synthetic_exec(std::string path, std::vector<std::string> args) {
  events::ProcessExec e;
  e.target.path = std::move(path);
  e.target.args = std::move(args);
  e.target.pid = 4242;
  e.target.ppid = 1;
  e.target.euid = 0;
  e.target.pgid = 0;
  e.target.cs_flags = 0;
  e.target.platform_binary = false;
  e.ts = util::DateTime::from_unix(0);
  return e;
}

// The flag of a literal-index hit that satisfies a plain value under
// `modifier`.
uint8_t flag_for(Modifier modifier) {
  switch (modifier) {
    case Modifier::Equals: return LiteralIndex::kWhole;
    case Modifier::StartsWith: return LiteralIndex::kPrefix;
    case Modifier::EndsWith: return LiteralIndex::kSuffix;
    default: return LiteralIndex::kFound;
  }
}

enum class Tri { False, True, Unknown };

// The condition evaluated with every anchored selection false and every
// other selection unknown: False means the rule cannot match unless an
// anchor holds.
Tri gate_of(const condition::Cond& c, const std::vector<bool>& anchored) {
  using K = condition::Cond::Kind;
  auto sel = [&](const condition::SelectionRef& r) { return anchored[r.index] ? Tri::False : Tri::Unknown; };
  switch (c.kind()) {
    case K::Selection: return sel(c.refs().front());
    case K::AllOf: {
      if (c.refs().empty()) return Tri::False;
      for (const auto& r : c.refs())
        if (sel(r) == Tri::False) return Tri::False;
      return Tri::Unknown;
    }
    case K::AnyOf: {
      for (const auto& r : c.refs())
        if (sel(r) != Tri::False) return Tri::Unknown;
      return Tri::False;
    }
    case K::And: {
      const Tri a = gate_of(*c.left(), anchored), b = gate_of(*c.right(), anchored);
      if (a == Tri::False || b == Tri::False) return Tri::False;
      return a == Tri::True && b == Tri::True ? Tri::True : Tri::Unknown;
    }
    case K::Or: {
      const Tri a = gate_of(*c.left(), anchored), b = gate_of(*c.right(), anchored);
      if (a == Tri::True || b == Tri::True) return Tri::True;
      return a == Tri::False && b == Tri::False ? Tri::False : Tri::Unknown;
    }
    case K::Not: {
      const Tri a = gate_of(*c.left(), anchored);
      return a == Tri::False ? Tri::True : a == Tri::True ? Tri::False : Tri::Unknown;
    }
  }
  return Tri::Unknown;
}

}  // namespace

RuleSet::RuleSet(std::vector<Rule> rules, uint64_t cooldown_secs)
    : rules_(std::move(rules)), recent_(std::make_unique<CooldownTable>(cooldown_secs)) {
  for (size_t i = 0; i < rules_.size(); ++i) by_category_[static_cast<size_t>(rules_[i].category())].push_back(i);
  for (size_t cat = 0; cat < kCategoryCount; ++cat) build_plan(cat);
}

void RuleSet::build_plan(size_t cat) {
  Plan& plan = plans_[cat];
  const auto& positions = by_category_[cat];
  plan.ungated.clear();
  using Triggers = std::vector<std::pair<uint32_t, uint8_t>>;  // slot, flag
  // Every plain value of a field the engine offers is registered first; the
  // index then decides, within its memory budget, which of them it answers.
  // The others keep no slot and are compared one by one.
  for (size_t r : positions)
    for (auto& [name, selection] : rules_[r].selections_)
      for (auto& group : selection.groups_)
        for (auto& fm : group) {
          const bool usable = !fm.unsupported && !fm.expect_null;
          for (auto& v : fm.values)
            v.slot_ = usable && v.kind_ == ValueMatcher::Kind::Text && !v.text_.empty()
                          ? plan.literals.add(*fm.id, v.text_, fm.modifier)
                          : ValueMatcher::kNoSlot;
        }
  plan.literals.build();
  std::vector<Triggers> rule_triggers(positions.size());
  for (size_t r = 0; r < positions.size(); ++r) {
    Rule& rule = rules_[positions[r]];
    // Per selection: whether it can hold only when one of its triggers is
    // hit. That is so when each of its groups either has an anchor (a field
    // match that holds only when one of its plain values is hit; those
    // values are the group's triggers) or can never hold (it names a field
    // the engine does not offer).
    std::vector<bool> anchored(rule.selections_.size(), true);
    std::vector<Triggers> sel_triggers(rule.selections_.size());
    for (size_t s = 0; s < rule.selections_.size(); ++s) {
      for (auto& group : rule.selections_[s].second.groups_) {
        const FieldMatch* anchor = nullptr;
        size_t anchor_score = 0;
        bool never = false;
        for (auto& fm : group) {
          if (fm.unsupported) never = true;
          const bool usable = !fm.unsupported && !fm.expect_null;
          bool all_plain = usable && !fm.values.empty();
          size_t shortest = SIZE_MAX, longest = 0;
          for (auto& v : fm.values) {
            if (v.slot_ != ValueMatcher::kNoSlot && !plan.literals.indexed(v.slot_)) v.slot_ = ValueMatcher::kNoSlot;
            if (usable && v.slot_ != ValueMatcher::kNoSlot) {
              shortest = std::min(shortest, v.text_.size());
              longest = std::max(longest, v.text_.size());
            } else {
              all_plain = false;
            }
          }
          if (!all_plain) continue;
          // The anchor hit least often is the best guess: the one with the
          // longest texts ("all" needs only its longest value to be hit).
          const size_t score = fm.all ? longest : shortest;
          if (!anchor || score > anchor_score) {
            anchor = &fm;
            anchor_score = score;
          }
        }
        if (never) continue;  // contributes no match, so needs no trigger
        if (!anchor) {
          anchored[s] = false;
          continue;
        }
        const uint8_t flag = flag_for(anchor->modifier);
        if (anchor->all) {
          const ValueMatcher* best = &anchor->values.front();
          for (const auto& v : anchor->values)
            if (v.text_.size() > best->text_.size()) best = &v;
          sel_triggers[s].emplace_back(best->slot_, flag);
        } else {
          for (const auto& v : anchor->values) sel_triggers[s].emplace_back(v.slot_, flag);
        }
      }
    }
    if (gate_of(rule.condition_, anchored) != Tri::False) {
      plan.ungated.push_back(uint32_t(r));
      rule_triggers[r].clear();
      continue;
    }
    // Only the anchored selections the gate needs contribute triggers: one
    // by one, a selection whose falsity the condition does not need (such as
    // a filter under "not") is let go.
    std::vector<bool> needed = anchored;
    for (size_t s = 0; s < needed.size(); ++s) {
      if (!needed[s]) continue;
      needed[s] = false;
      if (gate_of(rule.condition_, needed) != Tri::False) needed[s] = true;
    }
    for (size_t s = 0; s < needed.size(); ++s)
      if (needed[s]) rule_triggers[r].insert(rule_triggers[r].end(), sel_triggers[s].begin(), sel_triggers[s].end());
  }
  plan.triggers.assign(plan.literals.slot_count(), {});
  for (size_t r = 0; r < positions.size(); ++r) {
    for (const auto& [slot, flag] : rule_triggers[r]) plan.triggers[slot].push_back({flag, uint32_t(r)});
  }
}

LoadedRuleSet RuleSet::load_dir(const std::filesystem::path& dir, uint64_t cooldown_secs) {
  std::vector<std::string> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (has_rule_extension(name)) paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());

  std::vector<Rule> rules;
  std::vector<LoadFailure> failures;
  for (const auto& p : paths) {
    auto text = read_rule_file(p);
    if (!text) {
      failures.push_back({p, std::move(text).error()});
      continue;
    }
    auto rule = Rule::parse(text.value());
    if (!rule) {
      failures.push_back({p, rule.error().to_string()});
      continue;
    }
    rules.push_back(std::move(rule).value());
  }
  return LoadedRuleSet{RuleSet(std::move(rules), cooldown_secs), std::move(failures)};
}

namespace {

// The buffers of one rule-set match, reused across the calls on a thread so
// that a warm match allocates nothing for them. `hits` is all zero between
// uses: the guard clears exactly the entries the scan set, also when a match
// is left early.
struct MatchScratch {
  LiteralHits hits;
  std::vector<uint32_t> found;
  std::vector<uint8_t> marked;       // by rule; all zero between uses
  std::vector<uint32_t> candidates;  // the marked rules
  bool busy = false;
};

class ScratchLease {
 public:
  ScratchLease() {
    thread_local MatchScratch shared;
    // A nested match on the same thread (none exists today) gets buffers of
    // its own instead of clobbering the outer one's.
    if (shared.busy) {
      own_ = std::make_unique<MatchScratch>();
      s_ = own_.get();
    } else {
      s_ = &shared;
    }
    s_->busy = true;
  }
  ~ScratchLease() {
    for (uint32_t slot : s_->found) s_->hits[slot] = 0;
    s_->found.clear();
    for (uint32_t r : s_->candidates) s_->marked[r] = 0;
    s_->candidates.clear();
    s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  MatchScratch& operator*() const { return *s_; }

 private:
  std::unique_ptr<MatchScratch> own_;
  MatchScratch* s_;
};

}  // namespace

std::vector<const Rule*> RuleSet::matches_in(Category category, const FieldSource& source) const {
  std::vector<const Rule*> out;
  const auto cat = static_cast<size_t>(category);
  const auto& positions = by_category_[cat];
  if (positions.empty()) return out;
  const Plan& plan = plans_[cat];
  const ScratchLease lease;
  MatchScratch& s = *lease;
  plan.literals.scan(source, s.hits, s.found);
  if (s.marked.size() < positions.size()) s.marked.resize(positions.size(), 0);
  auto mark = [&](uint32_t r) {
    if (s.marked[r]) return;
    s.marked[r] = 1;
    s.candidates.push_back(r);
  };
  for (uint32_t r : plan.ungated) mark(r);
  for (uint32_t slot : s.found)
    for (const Trigger& t : plan.triggers[slot])
      if (s.hits[slot] & t.flag) mark(t.rule);
  // Few rules are candidates; sorting them keeps the load order.
  std::sort(s.candidates.begin(), s.candidates.end());
  for (uint32_t r : s.candidates)
    if (rules_[positions[r]].matches(source, &s.hits)) out.push_back(&rules_[positions[r]]);
  return out;
}

std::vector<const Rule*> RuleSet::matches(const events::Event& event) const {
  if (const auto* exec = std::get_if<events::ProcessExec>(&event))
    return matches_in(Category::ProcessCreation, ProcessView(*exec));
  if (const auto* file = std::get_if<events::FileEvent>(&event))
    return matches_in(Category::FileEvent, FileView(*file));
  return {};
}

bool RuleSet::admit(const std::string& key, util::DateTime now) const { return recent_->admit(key, now); }

namespace {

// The cooldown keys: the rule, the executable and the command line of an
// execution; the rule, the actor and the file of a file operation.
std::string exec_key(std::string_view rule_id, const events::ProcessExec& exec, std::string_view command_line) {
  return fmt::format("{}|{}|{}", rule_id, exec.target.path, command_line);
}
std::string file_key(std::string_view rule_id, const events::FileEvent& file) {
  return fmt::format("{}|{}|{}", rule_id, file.actor.path, file.path);
}

}  // namespace

std::string RuleSet::cooldown_key(std::string_view rule_id, const events::Event& event) const {
  if (const auto* exec = std::get_if<events::ProcessExec>(&event)) {
    const ProcessView view(*exec);
    return exec_key(rule_id, *exec, *view.field(FieldId::CommandLine));
  }
  if (const auto* file = std::get_if<events::FileEvent>(&event)) return file_key(rule_id, *file);
  return {};
}

void RuleSet::release(const std::string& key, util::DateTime admitted_at) const { recent_->release(key, admitted_at); }

std::vector<events::Verdict> RuleSet::evaluate(const events::Event& event, util::DateTime now) const {
  if (const auto* exec = std::get_if<events::ProcessExec>(&event)) return eval_process(*exec, now);
  if (const auto* file = std::get_if<events::FileEvent>(&event)) return eval_file(*file, now);
  return {};
}

std::vector<events::Verdict> RuleSet::eval_process(const events::ProcessExec& exec, util::DateTime now) const {
  const ProcessView view(exec);
  std::vector<events::Verdict> out;
  const auto matched = matches_in(Category::ProcessCreation, view);
  if (matched.empty()) return out;
  const std::string_view command_line = *view.field(FieldId::CommandLine);
  for (const Rule* rule : matched) {
    if (!admit(exec_key(rule->id(), exec, command_line), now)) continue;
    util::Json details = util::Json::object();
    details["command_line"] = util::utf8_lossy(exec.target.command_line_redacted());
    details["parent"] = exec.instigator ? util::Json(util::utf8_lossy(exec.instigator->path)) : util::Json(nullptr);
    details["uid"] = exec.target.euid;
    out.push_back(rule->verdict(events::ProcessSubject{exec.target.pid, exec.target.path}, std::move(details), now));
  }
  return out;
}

std::vector<events::Verdict> RuleSet::eval_file(const events::FileEvent& file, util::DateTime now) const {
  const FileView view(file);
  std::vector<events::Verdict> out;
  const auto matched = matches_in(Category::FileEvent, view);
  for (const Rule* rule : matched) {
    if (!admit(file_key(rule->id(), file), now)) continue;
    util::Json details = util::Json::object();
    details["actor"] = util::utf8_lossy(file.actor.path);
    details["actor_pid"] = file.actor.pid;
    details["operation"] = std::string(events::event_kind_name(file.kind));
    out.push_back(rule->verdict(events::FileSubject{file.path, std::nullopt}, std::move(details), now));
  }
  return out;
}

std::optional<std::string> RuleSet::self_test() const {
  const events::Event disable = synthetic_exec("/usr/bin/csrutil", {"csrutil", "disable"});
  bool protected_hit = false;
  for (const Rule* r : matches(disable)) {
    const std::string title = util::to_lower(r->title());
    if (title.find("system integrity") != std::string::npos || title.find("protection") != std::string::npos) {
      protected_hit = true;
      break;
    }
  }
  if (!protected_hit) return std::string("csrutil disable did not match a protection rule");
  const events::Event ls = synthetic_exec("/bin/ls", {"ls", "/tmp"});
  const auto hits = matches(ls);
  if (!hits.empty()) return fmt::format("`ls /tmp` matched {}", hits.front()->title());
  return std::nullopt;
}

}  // namespace velko::core::detect::sigma
