// The failure of one rule file: a kind and one text, printed as the kind's
// fixed prefix followed by the text.
#pragma once

#include <string>

namespace velko::core::detect::sigma {

struct RuleError {
  enum class Kind {
    Yaml,                 // "yaml: {}"  the reader's message
    Missing,              // "missing `{}`"  a required key
    UnsupportedCategory,  // "unsupported logsource.category `{}`"
    Condition,            // "condition: {}"  the condition parser's message
    Field,                // "field: {}"  a selection error
    Pattern,              // "regex: {}"  the expression engine's message
  };

  Kind kind = Kind::Yaml;
  std::string text;

  static RuleError yaml(std::string t) { return {Kind::Yaml, std::move(t)}; }
  static RuleError missing(std::string t) { return {Kind::Missing, std::move(t)}; }
  static RuleError unsupported_category(std::string t) { return {Kind::UnsupportedCategory, std::move(t)}; }
  static RuleError condition(std::string t) { return {Kind::Condition, std::move(t)}; }
  static RuleError field(std::string t) { return {Kind::Field, std::move(t)}; }
  static RuleError pattern(std::string t) { return {Kind::Pattern, std::move(t)}; }

  // Display form, e.g. "missing `title`", "field: empty selection".
  std::string to_string() const;

  bool operator==(const RuleError&) const = default;
};

}  // namespace velko::core::detect::sigma
