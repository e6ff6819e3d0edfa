// One Sigma rule: the accepted subset of the public rule format and its
// parser.
//
// A rule file holds exactly one YAML document whose top level is a mapping.
// Read keys: title (required text), id (text or non-negative integer, else
// the title), level (text, default "medium"), tags (ATT&CK technique ids),
// logsource.category ("process_creation" or "file_event"), detection (a
// mapping of selections plus one text "condition"). Every other key is
// ignored. Anything outside the subset (other categories, modifiers, field
// forms, keyword lists, timeframes, aggregations) fails the file with a
// `RuleError` naming the reason.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/sigma/condition.h"
#include "detect/sigma/expected.h"
#include "detect/sigma/matcher.h"
#include "detect/sigma/rule_error.h"
#include "events/verdict.h"
#include "util/datetime.h"
#include "util/json.h"

namespace velko::core::detect::sigma {

enum class Category { ProcessCreation = 0, FileEvent = 1 };
inline constexpr size_t kCategoryCount = 2;
// "process_creation", "file_event".
std::string_view category_text(Category c);

// Sigma level to severity: ASCII-case-insensitive "low", "medium", "high",
// "critical"; every other text (also "informational" and "") is info.
events::Severity severity_from_level(std::string_view level);

// Immutable after parsing; safe to match from any number of threads.
class Rule {
 public:
  // Parses the whole text of one rule file. Pure.
  static Expected<Rule, RuleError> parse(std::string_view text);

  // Whether the condition holds for the event behind `source`.
  // `hits`, when given, is the literal index's scan of the same event.
  bool matches(const FieldSource& source, const LiteralHits* hits = nullptr) const;
  // The verdict of this rule for one matched event (detector sigma,
  // confidence by severity).
  events::Verdict verdict(events::Subject subject, util::Json details, util::DateTime now) const;

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  const std::vector<std::string>& mitre() const { return mitre_; }
  Category category() const { return category_; }
  events::Severity severity() const { return severity_; }
  const condition::Cond& condition() const { return condition_; }
  // Selections by name, in ascending byte order of the name.
  const std::vector<std::pair<std::string, Selection>>& selections() const { return selections_; }

 private:
  friend class RuleSet;  // assigns literal-index slots when it takes the rules
  explicit Rule(condition::Cond c) : condition_(std::move(c)) {}

  condition::Cond condition_;
  std::string id_;
  std::string title_;
  std::vector<std::string> mitre_;
  std::vector<std::pair<std::string, Selection>> selections_;
  Category category_ = Category::ProcessCreation;
  events::Severity severity_ = events::Severity::Medium;
};

}  // namespace velko::core::detect::sigma
