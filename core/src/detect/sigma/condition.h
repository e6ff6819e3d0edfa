// The condition language of a rule's detection section: selection names,
// "and", "or", "not", parentheses, and "1 of" / "all of" followed by a name,
// a name prefix ending in "*", or "them". Aggregations ("|") are refused.
//
// Precedence: "not" binds tightest, then "and", then "or"; "and" and "or"
// group to the left. Names are resolved against the rule's selection names
// when the text is parsed, so a parsed `Cond` only ever names selections that
// exist; each reference carries the selection's position in the sorted name
// list handed to `parse`.
//
// Parsing is pure; a parsed `Cond` is immutable and may be evaluated by any
// number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/sigma/expected.h"

namespace velko::core::detect::sigma::condition {

// One token of a condition text.
struct Tok {
  enum class Kind { Ident, And, Or, Not, Of, One, All, Them, LParen, RParen };
  Kind kind = Kind::Ident;
  std::string word;  // only for Ident

  bool operator==(const Tok&) const = default;
};

// Debug form of a token: `And`, `Ident("sel")`.
std::string tok_debug(const Tok& t);
// Debug form of an optional token: `None`, `Some(RParen)`.
std::string tok_debug(const std::optional<Tok>& t);

// A selection named by a condition: its name and its position in the sorted
// list of the rule's selection names.
struct SelectionRef {
  std::string name;
  size_t index = 0;

  bool operator==(const SelectionRef&) const = default;
};

// The parsed condition; owns its children.
class Cond {
 public:
  enum class Kind { Selection, AllOf, AnyOf, And, Or, Not };

  static Cond selection(SelectionRef ref);
  static Cond all_of(std::vector<SelectionRef> refs);
  static Cond any_of(std::vector<SelectionRef> refs);
  static Cond and_(Cond left, Cond right);
  static Cond or_(Cond left, Cond right);
  static Cond not_(Cond inner);

  Kind kind() const { return kind_; }
  // Selection: one entry; AllOf / AnyOf: the listed names in ascending order.
  const std::vector<SelectionRef>& refs() const { return refs_; }
  // And / Or: both; Not: left only. Null for the other kinds.
  const Cond* left() const { return left_.get(); }
  const Cond* right() const { return right_.get(); }

  // Evaluates the tree, short-circuiting at every level. `matches` is called
  // as `bool(const SelectionRef&)`, only for names of the rule, and is the
  // only side effect. AllOf and AnyOf over an empty list are false.
  template <typename F>
  bool eval(F&& matches) const;

  // Structural form for tests and logs: `And(Sel(a), Not(Sel(b)))`,
  // `AnyOf[a, b]`.
  std::string debug() const;

 private:
  explicit Cond(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<SelectionRef> refs_;
  std::unique_ptr<Cond> left_;
  std::unique_ptr<Cond> right_;
};

// Tokenises `text`, parses it against `names` (the rule's selection names in
// ascending byte order) and requires that every token was used. The error is
// one of the texts listed in condition.cpp.
Expected<Cond, std::string> parse(std::string_view text, const std::vector<std::string>& names);

template <typename F>
bool Cond::eval(F&& matches) const {
  switch (kind_) {
    case Kind::Selection:
      return matches(refs_.front());
    case Kind::AllOf:
      if (refs_.empty()) return false;
      for (const auto& r : refs_)
        if (!matches(r)) return false;
      return true;
    case Kind::AnyOf:
      for (const auto& r : refs_)
        if (matches(r)) return true;
      return false;
    case Kind::And:
      return left_->eval(matches) && right_->eval(matches);
    case Kind::Or:
      return left_->eval(matches) || right_->eval(matches);
    case Kind::Not:
      return !left_->eval(matches);
  }
  return false;
}

}  // namespace velko::core::detect::sigma::condition
