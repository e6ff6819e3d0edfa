/*
 * Checks the parser and evaluator for Sigma rule conditions as text in and text out. Parsing takes
 * the condition and the list of selection names, and gives either a tree, compared through its
 * debug form, or an error with an exact message. Evaluation walks that tree and asks a callback
 * about one selection at a time, so the tests also pin which selections are asked and in what
 * order.
 */
#include "detect/sigma/condition.h"

#include <gtest/gtest.h>

#include <set>

namespace velko::core::detect::sigma::condition {
namespace {

struct ParseRow {
  std::string text;
  std::vector<std::string> names;
  std::string expected;  // Cond::debug() on success, else the error text
};

// Puts the debug form and the error text into one string, so a row that should fail but parses, or
// the reverse, shows up as a plain text difference.
void check(const std::vector<ParseRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto c = parse(r.text, r.names);
    EXPECT_EQ(c.ok() ? c->debug() : c.error(), r.expected);
  }
}

TEST(Condition, ParsesPrecedenceAndGrouping) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::vector<std::string> sels = {"sel1", "sel2", "sel3"};
  // "not" binds tightest, then "and", then "or", and chains group to the left. Parentheses leave
  // no node of their own. The no-break space and the em space count as white space, and names may
  // contain "-", "." and letters outside ASCII.
  check({
      {"sel1 and not sel2 or sel3", sels, "Or(And(Sel(sel1), Not(Sel(sel2))), Sel(sel3))"},
      {"not not a", abc, "Not(Not(Sel(a)))"},
      {"a and b and c", abc, "And(And(Sel(a), Sel(b)), Sel(c))"},
      {"a or b and c", abc, "Or(Sel(a), And(Sel(b), Sel(c)))"},
      {"a or b or c", abc, "Or(Or(Sel(a), Sel(b)), Sel(c))"},
      {"(a or b) and c", abc, "And(Or(Sel(a), Sel(b)), Sel(c))"},
      {"a\tand\nb", abc, "And(Sel(a), Sel(b))"},
      {"\u00A0a\u2003", abc, "Sel(a)"},
      {"sel-1.x_y", {"sel-1.x_y"}, "Sel(sel-1.x_y)"},
      {"sélection", {"sélection"}, "Sel(sélection)"},
      {"(((a)))", abc, "Sel(a)"},
  });
}

TEST(Condition, ParsesQuantifiers) {
  const std::vector<std::string> names = {"other", "sel_a", "sel_b"};
  // A "*" at the end matches by prefix; elsewhere it is an ordinary character, so "se*l" finds a
  // selection of that very name and not "sel". Results keep the order of the names list. A pattern
  // without a match is an error, while "them" over an empty list is accepted.
  check({
      {"1 of sel*", names, "AnyOf[sel_a, sel_b]"},
      {"all of them", names, "AllOf[other, sel_a, sel_b]"},
      {"1 of them", names, "AnyOf[other, sel_a, sel_b]"},
      {"1 of *", names, "AnyOf[other, sel_a, sel_b]"},
      {"all of other", names, "AllOf[other]"},
      {"1 of se*l", {"se*l", "sel"}, "AnyOf[se*l]"},
      {"1 of se*l", names, "pattern `se*l` matches no selection"},
      {"all of them", {}, "AllOf[]"},
      {"1 of them", {}, "AnyOf[]"},
      {"1 of x*", names, "pattern `x*` matches no selection"},
      {"sel_a and not 1 of other*", names, "And(Sel(sel_a), Not(AnyOf[other]))"},
  });
}

TEST(Condition, RefusesWithExactTexts) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  // Keywords are case-sensitive, so "AND" is read as a name and ends up as a trailing token. "2"
  // is no quantifier but a name as well, hence the unknown selection. In "a ) |" the pipe is
  // reported and not the earlier parenthesis, so characters are checked before the grammar. An
  // unexpected character is shown whole, even when it takes several bytes.
  check({
      {"a AND b", abc, "trailing tokens"},
      {"", abc, "unexpected token None"},
      {"   ", abc, "unexpected token None"},
      {"a and", abc, "unexpected token None"},
      {"(a", abc, "expected `)`"},
      {"(a b", abc, "expected `)`"},
      {"a)", abc, "trailing tokens"},
      {"them", abc, "unexpected token Some(Them)"},
      {"and a", abc, "unexpected token Some(And)"},
      {"a or or b", abc, "unexpected token Some(Or)"},
      {"of a", abc, "unexpected token Some(Of)"},
      {")", abc, "unexpected token Some(RParen)"},
      {"1 sel", abc, "expected `of`"},
      {"all", abc, "expected `of`"},
      {"1 of", abc, "expected selection pattern after `of`"},
      {"1 of (a)", abc, "expected selection pattern after `of`"},
      {"1 of and", abc, "expected selection pattern after `of`"},
      {"2 of sel", abc, "unknown selection `2`"},
      {"d", abc, "unknown selection `d`"},
      {"A", abc, "unknown selection `A`"},
      {"selection | count() > 5", {"selection"}, "aggregation expressions (`|`) are not supported"},
      {"a ) |", abc, "aggregation expressions (`|`) are not supported"},
      {"sel == 1", {"sel"}, "unexpected character `=`"},
      {"\"a\"", abc, "unexpected character `\"`"},
      {"a → b", abc, "unexpected character `→`"},
  });
}

TEST(Condition, HostileNestingIsRefusedNotRecursedInto) {
  const std::vector<std::string> names = {"a"};
  const std::string deep_parens = std::string(100000, '(') + "a" + std::string(100000, ')');
  std::string deep_not;
  for (int i = 0; i < 100000; ++i) deep_not += "not ";
  deep_not += "a";
  // A flat chain also builds a deep tree, because "and" groups to the left. It has 1 + 2 * 5000 =
  // 10001 tokens.
  std::string long_chain = "a";
  for (int i = 0; i < 5000; ++i) long_chain += " and a";
  // 65 pairs make 131 tokens, well under 4096, so there the depth limit decides. The 100000 pairs
  // make 200001 tokens and are stopped by the token limit first.
  check({
      {std::string(64, '(') + "a" + std::string(64, ')'), names, "Sel(a)"},
      {std::string(65, '(') + "a" + std::string(65, ')'), names, "condition nests deeper than 64 levels"},
      {deep_parens, names, "condition has more than 4096 tokens"},
      {deep_not, names, "condition has more than 4096 tokens"},
      {long_chain, names, "condition has more than 4096 tokens"},
  });
}

TEST(Condition, EvaluatesWithShortCircuit) {
  const std::vector<std::string> names = {"a", "b", "c"};
  struct Row {
    std::string text;
    std::set<std::string> true_names;
    bool expected;
    std::vector<std::string> asked;  // the callback's calls, in order
  };
  // "all of them" stops at the first false selection and "1 of them" at the first true one. With
  // just b true, the first asks a alone and the second asks a and then b.
  const Row rows[] = {
      {"a and b", {"b"}, false, {"a"}},
      {"a or b", {"a"}, true, {"a"}},
      {"a or b", {"b"}, true, {"a", "b"}},
      {"not not a", {"a"}, true, {"a"}},
      {"all of them", {"a", "b"}, false, {"a", "b", "c"}},
      {"all of them", {"b"}, false, {"a"}},
      {"1 of them", {"b"}, true, {"a", "b"}},
      {"a and not b", {"a"}, true, {"a", "b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto c = parse(r.text, names);
    ASSERT_TRUE(c.ok()) << c.error();
    std::vector<std::string> asked;
    const bool got = c->eval([&](const SelectionRef& ref) {
      // The index in a reference points into the names list given to parse, so a caller may look
      // up results by position instead of by name.
      EXPECT_EQ(names[ref.index], ref.name);
      asked.push_back(ref.name);
      return r.true_names.count(ref.name) > 0;
    });
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(asked, r.asked);
  }
}

TEST(Condition, QuantifiersOverNoSelections) {
  const std::vector<std::string> none;
  auto never = [](const SelectionRef&) { return true; };
  // An empty "all of" is false here, unlike the usual rule that a statement about all members of
  // an empty set holds. A rule without selections therefore does not match through it, though its
  // negation does.
  EXPECT_FALSE(parse("all of them", none)->eval(never));
  EXPECT_TRUE(parse("not all of them", none)->eval(never));
  EXPECT_FALSE(parse("1 of them", none)->eval(never));
}

TEST(Condition, TokenDebugForms) {
  // The optional form writes None or Some(...) and is the one seen in the "unexpected token"
  // errors; a bare token has no wrapper, and an identifier shows its text in quotes.
  EXPECT_EQ(tok_debug(std::optional<Tok>{}), "None");
  EXPECT_EQ(tok_debug(std::optional<Tok>{Tok{Tok::Kind::RParen, {}}}), "Some(RParen)");
  EXPECT_EQ(tok_debug(Tok{Tok::Kind::Ident, "sel"}), "Ident(\"sel\")");
}

}  // namespace
}  // namespace velko::core::detect::sigma::condition
