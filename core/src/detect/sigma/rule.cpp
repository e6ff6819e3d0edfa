/*
 * Turns the text of one rule file into a Rule and evaluates that rule against events. Rule::parse
 * collects the metadata, builds the named selections and only then parses the condition, because
 * the condition is resolved against the complete list of names. The first problem met ends the
 * parse with a RuleError, so no partly filled rule gets out. The condition refers to selections by
 * position, so the sorted order made during parsing must stay intact for Rule::matches.
 */
#include "detect/sigma/rule.h"

#include <algorithm>
#include <map>

#include "util/text.h"

namespace velko::core::detect::sigma {
namespace {

// ATT&CK technique ids from the tags: "attack.t1059.004" gives "T1059.004";
// tactics ("attack.ta0002"), other namespaces and non-texts give nothing.
std::vector<std::string> techniques(const YamlValue* tags) {
  std::vector<std::string> out;
  if (!tags || !tags->is_list()) return out;
  constexpr std::string_view kPrefix = "attack.t";
  for (const auto& item : tags->items()) {
    if (!item.is_text()) continue;
    const std::string& t = item.as_text();
    // The strict size check drops a bare "attack.t" and makes the character after the prefix valid
    // to read below.
    if (t.size() <= kPrefix.size() || !t.starts_with(kPrefix)) continue;
    // Tactic tags share the prefix, so this digit test is what drops them: in "attack.ta0002" the
    // next character is 'a'.
    if (t[kPrefix.size()] < '0' || t[kPrefix.size()] > '9') continue;
    std::string id = "T";
    for (char c : std::string_view(t).substr(kPrefix.size())) id += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    out.push_back(std::move(id));
  }
  return out;
}

// A negative integer, like an id of another kind or none at all, falls back to the title.
std::string rule_id(const YamlValue* id, const std::string& title) {
  if (id && id->is_text()) return id->as_text();
  if (id && id->kind() == YamlValue::Kind::Int && !id->int_negative()) return id->number_text();
  return title;
}

}  // namespace

// Every value but ProcessCreation gives "file_event", so a new category needs its own branch here
// as well as in Rule::parse.
std::string_view category_text(Category c) {
  return c == Category::ProcessCreation ? "process_creation" : "file_event";
}

events::Severity severity_from_level(std::string_view level) {
  const std::string l = util::ascii_lower(level);
  if (l == "low") return events::Severity::Low;
  if (l == "medium") return events::Severity::Medium;
  if (l == "high") return events::Severity::High;
  if (l == "critical") return events::Severity::Critical;
  return events::Severity::Info;
}

Expected<Rule, RuleError> Rule::parse(std::string_view text) {
  // The reader works on UTF-8 text; a file that is not fails as unreadable.
  if (!util::is_valid_utf8(text)) return unexpected(RuleError::yaml("invalid UTF-8"));
  auto doc = read_yaml(text);
  if (!doc) return unexpected(RuleError::yaml(std::move(doc).error()));
  const YamlValue& top = doc.value();

  const YamlValue* title = top.find("title");
  if (!title || !title->is_text()) return unexpected(RuleError::missing("title"));

  // Needs the title check above, since the title is dereferenced as the fallback id.
  std::string id = rule_id(top.find("id"), title->as_text());
  const YamlValue* level = top.find("level");
  // A level that is absent or not text becomes Medium, while an unrecognised text such as
  // "informational" becomes Info.
  const events::Severity severity = severity_from_level(level && level->is_text() ? level->as_text() : "medium");
  std::vector<std::string> mitre = techniques(top.find("tags"));

  const YamlValue* logsource = top.find("logsource");
  const YamlValue* category = logsource ? logsource->find("category") : nullptr;
  if (!category || !category->is_text()) return unexpected(RuleError::missing("logsource.category"));
  // Left unset here because each branch below either assigns it or returns; the names are compared
  // case-sensitively.
  Category cat;
  if (category->as_text() == "process_creation") cat = Category::ProcessCreation;
  else if (category->as_text() == "file_event") cat = Category::FileEvent;
  else return unexpected(RuleError::unsupported_category(category->as_text()));

  const YamlValue* detection = top.find("detection");
  if (!detection || !detection->is_map()) return unexpected(RuleError::missing("detection"));

  // The map's sorted order fixes the positions the condition uses: "selection" and "filter" become
  // filter at 0 and selection at 1, whatever their order in the file.
  std::map<std::string, Selection> selections;
  // Points into the parsed document, which outlives its use; it stays null for a condition that is
  // not text, reported below as missing.
  const std::string* cond_text = nullptr;
  for (const auto& [key, value] : detection->entries()) {
    if (!key.is_text()) continue;
    const std::string& name = key.as_text();
    if (name == "condition") {
      // Keys are unique (the reader refuses repeats), so this is the only one.
      cond_text = value.is_text() ? &value.as_text() : nullptr;
      continue;
    }
    // A list gives one group per item, a mapping exactly one group.
    std::vector<Selection::Group> groups;
    if (value.is_list()) {
      if (value.items().empty()) return unexpected(RuleError::field("empty selection"));
      for (const auto& item : value.items()) {
        auto g = Selection::group(item);
        if (!g) return unexpected(std::move(g).error());
        groups.push_back(std::move(g).value());
      }
    } else if (value.is_map()) {
      auto g = Selection::group(value);
      if (!g) return unexpected(std::move(g).error());
      groups.push_back(std::move(g).value());
    } else {
      return unexpected(RuleError::field("selection must be a mapping or a list"));
    }
    selections.insert_or_assign(name, Selection(std::move(groups)));
  }
  // Checked after the loop because the condition may stand before, between or after the
  // selections.
  if (!cond_text) return unexpected(RuleError::missing("detection.condition"));

  std::vector<std::string> names;
  names.reserve(selections.size());
  for (const auto& [n, s] : selections) names.push_back(n);
  auto cond = condition::parse(*cond_text, names);
  if (!cond) return unexpected(RuleError::condition(std::move(cond).error()));

  Rule rule(std::move(cond).value());
  rule.id_ = std::move(id);
  rule.title_ = title->as_text();
  rule.mitre_ = std::move(mitre);
  rule.category_ = cat;
  rule.severity_ = severity;
  rule.selections_.reserve(selections.size());
  // Same iteration order as `names` above; a different order would make the condition's positions
  // pick the wrong selections.
  for (auto& [n, s] : selections) rule.selections_.emplace_back(n, std::move(s));
  return rule;
}

bool Rule::matches(const FieldSource& source, const LiteralHits* hits) const {
  return condition_.eval([&](const condition::SelectionRef& ref) {
    // Positions come from the sorted name list the condition was parsed
    // against, which is exactly `selections_`.
    if (ref.index >= selections_.size()) return false;
    return selections_[ref.index].second.matches(source, hits);
  });
}

// The rule's own fields are copied, not moved, since one rule can raise many verdicts.
events::Verdict Rule::verdict(events::Subject subject, util::Json details, util::DateTime now) const {
  events::Verdict v;
  v.detector = events::Detector::Sigma;
  v.rule_id = id_;
  v.title = title_;
  v.severity = severity_;
  v.confidence = events::confidence_for(severity_);
  v.subject = std::move(subject);
  v.mitre = mitre_;
  v.details = std::move(details);
  v.ts = now;
  return v;
}

}  // namespace velko::core::detect::sigma
