// Tokeniser and recursive-descent parser of rule conditions.
//
// Error texts (each returned alone, without a prefix):
//   "aggregation expressions (`|`) are not supported"
//   "unexpected character `{c}`"
//   "unexpected token {None | Some(Kind)}"
//   "unknown selection `{word}`"
//   "expected `of`"
//   "expected selection pattern after `of`"
//   "pattern `{word}` matches no selection"
//   "expected `)`"
//   "trailing tokens"
//   "condition has more than 4096 tokens"            (bound, see kMaxTokens)
//   "condition nests deeper than 64 levels"          (bound, see kMaxNesting)
#include "detect/sigma/condition.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "util/text.h"

namespace velko::core::detect::sigma::condition {
namespace {

// A condition comes from a rule file; real conditions have a few dozen
// tokens. The bound keeps the left-deep and/or chains (and so the recursion
// of evaluation and destruction) shallow.
constexpr size_t kMaxTokens = 4096;
// "not" and "(" recurse in the parser; the bound keeps a hostile
// "((((..." or "not not not ..." from exhausting the stack.
constexpr int kMaxNesting = 64;

// Decides what may stand in a selection name or pattern: four ASCII signs plus letters and digits
// of any script. `*` is accepted at every position, so `sel*x` is one word; only quantified()
// gives a `*` meaning, and only at the end of the word.
bool is_word_char(char32_t c) {
  if (c == U'_' || c == U'-' || c == U'.' || c == U'*') return true;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Keywords match by whole word and exact case, so `AND`, `android` and `10` become Ident. Because
// keywords are tested first, a selection named `them` or `all` cannot be referred to by its own
// name, only through a pattern such as `the*`.
Tok keyword_or_ident(std::string word) {
  using K = Tok::Kind;
  if (word == "and") return {K::And, {}};
  if (word == "or") return {K::Or, {}};
  if (word == "not") return {K::Not, {}};
  if (word == "of") return {K::Of, {}};
  if (word == "1") return {K::One, {}};
  if (word == "all") return {K::All, {}};
  if (word == "them") return {K::Them, {}};
  return {K::Ident, std::move(word)};
}

std::string kind_name(Tok::Kind k) {
  switch (k) {
    case Tok::Kind::Ident: return "Ident";
    case Tok::Kind::And: return "And";
    case Tok::Kind::Or: return "Or";
    case Tok::Kind::Not: return "Not";
    case Tok::Kind::Of: return "Of";
    case Tok::Kind::One: return "One";
    case Tok::Kind::All: return "All";
    case Tok::Kind::Them: return "Them";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
  }
  return "?";
}

// Makes one pass from left to right and stops at the first error. `1 of sel*` gives One, Of,
// Ident("sel*"), while `1of` without the space is a single Ident. Empty or blank text yields an
// empty list without an error; the parser then rejects it with "unexpected token None".
Expected<std::vector<Tok>, std::string> tokenize(std::string_view text) {
  // Condition texts come from the rule reader, which only yields valid UTF-8;
  // anything else is repaired here so that decoding stays in bounds.
  std::string repaired;
  if (!util::is_valid_utf8(text)) {
    repaired = util::utf8_lossy(text);
    // From here on `text` views `repaired`, which is why that string is declared outside this
    // block: it has to live as long as the loop below.
    text = repaired;
  }
  std::vector<Tok> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = util::next_code_point(text, pos);
    if (util::is_white_space(c)) continue;
    if (c == U'(') {
      out.push_back({Tok::Kind::LParen, {}});
    } else if (c == U')') {
      out.push_back({Tok::Kind::RParen, {}});
    } else if (c == U'|') {
      // Tested ahead of the general error so that `sel | count()` gets a message of its own.
      return unexpected(std::string("aggregation expressions (`|`) are not supported"));
    } else if (is_word_char(c)) {
      // Extends the word one code point at a time. `next` looks ahead and `end` follows only once
      // that code point is accepted, so the one that ends the word is left for the next round: in
      // `a)` the word is [0, 1) and `)` is read afterwards.
      size_t end = pos;
      while (end < text.size()) {
        size_t next = end;
        if (!is_word_char(util::next_code_point(text, next))) break;
        end = next;
      }
      out.push_back(keyword_or_ident(std::string(text.substr(start, end - start))));
      pos = end;
    } else {
      // `pos` already lies behind the offending code point, so the message quotes it whole even
      // when it takes several bytes.
      return unexpected(fmt::format("unexpected character `{}`", text.substr(start, pos - start)));
    }
    // Tested after each push, so exactly 4096 tokens pass and the list stops growing at 4097.
    if (out.size() > kMaxTokens) return unexpected(fmt::format("condition has more than {} tokens", kMaxTokens));
  }
  return out;
}

// One method per precedence level: expr() joins and_expr() results, and_expr() joins term()
// results, and term() reads one operand or recurses. All of them share `pos_` and leave it at the
// first token they cannot use. An instance serves one parse, and `names` must outlive it because
// only a reference is kept.
class Parser {
 public:
  Parser(std::vector<Tok> tokens, const std::vector<std::string>& names)
      : tokens_(std::move(tokens)), names_(names) {}

  // Folds operands in a loop rather than by recursion, so a long chain costs no parser stack and
  // does not count as nesting. `a or b or c` becomes Or(Or(a, b), c), and `a or b and c` becomes
  // Or(a, And(b, c)) because and_expr() takes `b and c` before it returns.
  Expected<Cond, std::string> expr() {
    auto left = and_expr();
    if (!left) return left;
    Cond acc = std::move(left).value();
    while (peek_is(Tok::Kind::Or)) {
      ++pos_;
      auto right = and_expr();
      if (!right) return right;
      acc = Cond::or_(std::move(acc), std::move(right).value());
    }
    return acc;
  }

  // Same fold as expr(), one level tighter. An `or` or `)` ends the loop unread and is left to the
  // caller.
  Expected<Cond, std::string> and_expr() {
    auto left = term();
    if (!left) return left;
    Cond acc = std::move(left).value();
    while (peek_is(Tok::Kind::And)) {
      ++pos_;
      auto right = term();
      if (!right) return right;
      acc = Cond::and_(std::move(acc), std::move(right).value());
    }
    return acc;
  }

  Expected<Cond, std::string> term() {
    auto tok = next();
    if (!tok) return unexpected(fmt::format("unexpected token {}", tok_debug(tok)));
    switch (tok->kind) {
      case Tok::Kind::Not: {
        auto guard = enter();
        if (!guard) return unexpected(std::move(guard).error());
        // Recurses into term() and not expr(), so `not` covers just the next operand: `not a and
        // b` is And(Not(a), b).
        auto inner = term();
        // Undone before the result is looked at, so `depth_` measures how deep the nesting is and
        // not how many groups there are: `(a) and (b)` never goes beyond 1.
        --depth_;
        if (!inner) return inner;
        return Cond::not_(std::move(inner).value());
      }
      case Tok::Kind::LParen: {
        auto guard = enter();
        if (!guard) return unexpected(std::move(guard).error());
        auto inner = expr();
        --depth_;
        if (!inner) return inner;
        auto close = next();
        // End of input and a wrong token give the same error: both `(a` and `(a b` end here.
        if (!close || close->kind != Tok::Kind::RParen) return unexpected(std::string("expected `)`"));
        return inner;
      }
      case Tok::Kind::One:
      case Tok::Kind::All:
        return quantified(tok->kind == Tok::Kind::All);
      case Tok::Kind::Ident: {
        // Compares the full name, so a `*` has no special meaning outside `of`: a bare `sel*` is
        // an unknown selection unless one has exactly that name. The position `i` is stored with
        // the name as the reference's index.
        for (size_t i = 0; i < names_.size(); ++i)
          if (names_[i] == tok->word) return Cond::selection({names_[i], i});
        return unexpected(fmt::format("unknown selection `{}`", tok->word));
      }
      default:
        return unexpected(fmt::format("unexpected token {}", tok_debug(tok)));
    }
  }

  bool finished() const { return pos_ == tokens_.size(); }

 private:
  // Entered with `1` or `all` already consumed. Both forms collect the same references and differ
  // only in the node built at the end: with names a and b, `1 of them` gives AnyOf[a, b] and `all
  // of them` gives AllOf[a, b]. Walking `names_` in order keeps the references in ascending order.
  Expected<Cond, std::string> quantified(bool all) {
    auto of = next();
    if (!of || of->kind != Tok::Kind::Of) return unexpected(std::string("expected `of`"));
    auto pat = next();
    std::vector<SelectionRef> refs;
    if (pat && pat->kind == Tok::Kind::Them) {
      // With no names at all this leaves `refs` empty without an error, unlike a pattern without a
      // hit; such a node evaluates to false.
      for (size_t i = 0; i < names_.size(); ++i) refs.push_back({names_[i], i});
    } else if (pat && pat->kind == Tok::Kind::Ident) {
      const std::string& w = pat->word;
      const bool prefix = !w.empty() && w.back() == '*';
      // Only one trailing `*` is cut off: `sel*` looks for names starting with `sel`, and a lone
      // `*` leaves an empty prefix that every name matches. Without a trailing `*` the word must
      // equal a name.
      const std::string_view want = prefix ? std::string_view(w).substr(0, w.size() - 1) : std::string_view(w);
      for (size_t i = 0; i < names_.size(); ++i) {
        const bool hit = prefix ? std::string_view(names_[i]).starts_with(want) : names_[i] == want;
        if (hit) refs.push_back({names_[i], i});
      }
      if (refs.empty()) return unexpected(fmt::format("pattern `{}` matches no selection", w));
    } else {
      return unexpected(std::string("expected selection pattern after `of`"));
    }
    return all ? Cond::all_of(std::move(refs)) : Cond::any_of(std::move(refs));
  }

  // Counts one level of "not" / "(" nesting; the caller decrements.
  Expected<bool, std::string> enter() {
    // Counts before comparing, so 64 levels pass and the 65th fails. The count is not taken back
    // on failure, since the error ends the whole parse.
    if (++depth_ > kMaxNesting) return unexpected(fmt::format("condition nests deeper than {} levels", kMaxNesting));
    return true;
  }

  bool peek_is(Tok::Kind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
  std::optional<Tok> next() {
    // `pos_` never moves beyond the end, which finished() relies on when it compares for equality.
    if (pos_ >= tokens_.size()) return std::nullopt;
    return tokens_[pos_++];
  }

  std::vector<Tok> tokens_;
  const std::vector<std::string>& names_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string tok_debug(const Tok& t) {
  if (t.kind == Tok::Kind::Ident) return fmt::format("Ident(\"{}\")", t.word);
  return kind_name(t.kind);
}

std::string tok_debug(const std::optional<Tok>& t) {
  if (!t) return "None";
  return fmt::format("Some({})", tok_debug(*t));
}

Cond Cond::selection(SelectionRef ref) {
  Cond c(Kind::Selection);
  c.refs_.push_back(std::move(ref));
  return c;
}
Cond Cond::all_of(std::vector<SelectionRef> refs) {
  Cond c(Kind::AllOf);
  c.refs_ = std::move(refs);
  return c;
}
Cond Cond::any_of(std::vector<SelectionRef> refs) {
  Cond c(Kind::AnyOf);
  c.refs_ = std::move(refs);
  return c;
}
Cond Cond::and_(Cond left, Cond right) {
  Cond c(Kind::And);
  // Children go on the heap because a Cond cannot hold another Cond by value; the unique_ptr
  // members also make the type move-only.
  c.left_ = std::make_unique<Cond>(std::move(left));
  c.right_ = std::make_unique<Cond>(std::move(right));
  return c;
}
Cond Cond::or_(Cond left, Cond right) {
  Cond c(Kind::Or);
  c.left_ = std::make_unique<Cond>(std::move(left));
  c.right_ = std::make_unique<Cond>(std::move(right));
  return c;
}
Cond Cond::not_(Cond inner) {
  Cond c(Kind::Not);
  c.left_ = std::make_unique<Cond>(std::move(inner));
  return c;
}

std::string Cond::debug() const {
  auto list = [this] {
    std::string s;
    for (const auto& r : refs_) {
      if (!s.empty()) s += ", ";
      s += r.name;
    }
    return s;
  };
  switch (kind_) {
    case Kind::Selection: return fmt::format("Sel({})", refs_.front().name);
    case Kind::AllOf: return fmt::format("AllOf[{}]", list());
    case Kind::AnyOf: return fmt::format("AnyOf[{}]", list());
    case Kind::And: return fmt::format("And({}, {})", left_->debug(), right_->debug());
    case Kind::Or: return fmt::format("Or({}, {})", left_->debug(), right_->debug());
    case Kind::Not: return fmt::format("Not({})", left_->debug());
  }
  return "?";
}

Expected<Cond, std::string> parse(std::string_view text, const std::vector<std::string>& names) {
  auto tokens = tokenize(text);
  if (!tokens) return unexpected(std::move(tokens).error());
  Parser p(std::move(tokens).value(), names);
  auto cond = p.expr();
  if (!cond) return cond;
  // expr() succeeds as soon as it meets a token it cannot use, so without this check `a b` or `a)`
  // would be accepted as plain `a`.
  if (!p.finished()) return unexpected(std::string("trailing tokens"));
  return cond;
}

}  // namespace velko::core::detect::sigma::condition
