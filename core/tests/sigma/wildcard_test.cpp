// Wildcard values are matched by `Wildcard`; each also stands for a
// case-insensitive expression (its `text()`), which is what the value means.
// These tests hold the matcher to the expression engine's answer on the text as
// the event's lower-cased copy repairs it.
#include "detect/sigma/wildcard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "detect/sigma/matcher.h"
#include "util/text.h"

namespace velko::core::detect::sigma {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  util::append_utf8(s, cp);
  return s;
}

// The expression of a prepared wildcard value, searched as it was before
// wildcards got a matcher of their own, on the repaired text.
class Reference {
 public:
  explicit Reference(const ValueMatcher& vm) : re_(vm.text(), options()) {}
  bool matches(std::string_view text) const { return re2::RE2::PartialMatch(util::utf8_lossy(text), re_); }

 private:
  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_max_mem(4 << 20);
    o.set_log_errors(false);
    return o;
  }
  re2::RE2 re_;
};

constexpr Modifier kModifiers[] = {Modifier::Equals, Modifier::Contains, Modifier::StartsWith, Modifier::EndsWith};

bool wildcard_matches(const ValueMatcher& vm, Modifier m, std::string_view text) {
  return vm.matches(m, text, util::to_lower(util::utf8_lossy(text)));
}

TEST(Wildcard, AnswersAsTheExpressionOnATable) {
  struct Row {
    std::string value;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"*", {"", "x", "\n"}},
      {"?", {"", "x", "xy", "\xC3\xA9", "\xFF", "\xE0\x80"}},
      {"**", {"", "ab"}},
      {"a*", {"", "a", "A", "ba", "ab"}},
      {"*a", {"", "a", "ab", "ba", "BA"}},
      {"a*b", {"ab", "a\nb", "aXb", "ba", "abab", "aab", "abb"}},
      {"a?b", {"ab", "axb", "axxb", "a\xC3\xA9" "b", "a\xFF" "b", "a\xE0\x80" "b"}},
      {"a??b", {"a\xE0\x80" "b", "a\xFF\xFF" "b", "axyb"}},
      {"*ab*ab*", {"abab", "aabb", "xabyabz", "ababa", "aba"}},
      {"*aab*", {"aaab", "aab", "abaab", "aaa"}},
      {"*abcabd*", {"abcabcabd", "abcabd", "abcab"}},
      {"*a?a*", {"aba", "aa", "aaa", "xaxxa"}},
      {"?*?", {"", "a", "ab", "\xC3\xA9\xC3\xA9"}},
      {"*/bin/ls", {"/bin/ls", "/usr/BIN/ls", "/bin/lsof", "/bin/l"}},
      {"c:\\*", {"c:\\windows", "c:windows", "C:\\"}},
      {"(a)*.+", {"(a)zz.+", "(a)zzx+"}},
      {"\xC3\xA9t*", {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "ete"}},
      {"k*s", {"\xE2\x84\xAA\xC5\xBF", "Ks", "kS", "k"}},               // Kelvin sign, long s
      {"\xC3\x9F?", {"\xE1\xBA\x9Ex", "ssx", "\xC3\x9F"}},              // sharp s, capital sharp s
      {"*\xCF\x83", {"\xCE\xA3", "\xCF\x82", "x\xCF\x83"}},             // sigma, final sigma
      {"\xC4\xB0*", {"\xC4\xB0", "i\xCC\x87", "I", "i", "\xC4\xB1"}},   // dotted capital I lower-cases to two characters
      {"*\xEF\xBF\xBD*", {"a\xFF" "b", "ab", "\xEF\xBF\xBD"}},          // U+FFFD stands for invalid bytes
      {"x*y*z", {"x\xFFy\xC3z", "x\xED\xA0\x80y\xF4\x90\x80\x80z", "xz"}},
      {"a*", {std::string("a\0b", 3)}},
  };
  for (const auto& r : rows) {
    for (Modifier m : kModifiers) {
      auto vm = ValueMatcher::prepare(r.value, m);
      ASSERT_TRUE(vm.ok()) << r.value;
      ASSERT_EQ(vm->kind(), ValueMatcher::Kind::Wildcard) << r.value;
      const Reference ref(vm.value());
      for (const auto& t : r.texts) {
        SCOPED_TRACE(r.value + " / modifier " + std::to_string(int(m)) + " / " + t);
        EXPECT_EQ(wildcard_matches(vm.value(), m, t), ref.matches(t));
      }
    }
  }
}

// Random values over a small alphabet, so that overlaps, repeats and partial
// occurrences are common, with letters whose case folding is unusual and
// bytes that are not UTF-8 in the texts.
TEST(Wildcard, AnswersAsTheExpressionOnRandomValuesAndTexts) {
  const std::vector<std::string> letters = {"a", "A", "b", "k", "\xE2\x84\xAA", "s", "\xC5\xBF",
                                            "\xCF\x83", "\xCE\xA3", "\xC3\xA9", "\n", "."};
  const std::vector<std::string> junk = {"\xFF", "\xC3", "\xE0\x80", "\xED\xA0\x80", "\xF0\x9F\x98"};
  std::mt19937 rng(2024);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  size_t positives = 0, total = 0;
  for (int p = 0; p < 1500; ++p) {
    std::string value;
    for (size_t n = 1 + rng() % 7; n > 0; --n) {
      const unsigned r = rng() % 10;
      value += r < 2 ? "*" : r < 3 ? "?" : pick(letters);
    }
    if (value.find_first_of("*?") == std::string::npos) value += "*";
    const Modifier m = kModifiers[rng() % 4];
    auto vm = ValueMatcher::prepare(value, m);
    ASSERT_TRUE(vm.ok()) << value;
    const Reference ref(vm.value());
    for (int t = 0; t < 40; ++t) {
      std::string text;
      for (size_t n = rng() % 12; n > 0; --n) text += rng() % 12 == 0 ? pick(junk) : pick(letters);
      const bool expected = ref.matches(text);
      ASSERT_EQ(wildcard_matches(vm.value(), m, text), expected)
          << "value " << value << " modifier " << int(m) << " text " << text;
      positives += expected;
      ++total;
    }
  }
  // Both answers are well represented.
  EXPECT_GT(positives, total / 10);
  EXPECT_LT(positives, total - total / 10);
}

// Segments longer than 64 characters with "?" take several words of state;
// the carries between them must be right.
TEST(Wildcard, LongSegmentsWithQuestionMarks) {
  std::string seg;
  for (int i = 0; i < 150; ++i) seg += i % 7 == 3 ? '?' : char('a' + i % 3);
  auto vm = ValueMatcher::prepare("*" + seg + "*", Modifier::Equals);
  ASSERT_TRUE(vm.ok());
  const Reference ref(vm.value());
  std::string hit = seg;
  for (char& c : hit)
    if (c == '?') c = 'z';
  std::string near = hit;
  near[140] = 'q';
  for (const std::string& text : {hit, "xx" + hit + "yy", near, "ab" + near + hit.substr(0, 149), hit.substr(1)}) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(wildcard_matches(vm.value(), Modifier::Equals, text), ref.matches(text));
  }
  EXPECT_TRUE(wildcard_matches(vm.value(), Modifier::Equals, "xx" + hit + "yy"));
}

// Characters compare equal when their simple case folds are equal: the same
// relation as the expression engine's case-insensitive literals, checked for
// every character that folds or is folded to.
TEST(Wildcard, CaseFoldingAgreesWithTheExpressionEngineForEveryCasedCharacter) {
  std::vector<bool> cased(0x110000, false);
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const char32_t f = util::simple_fold(c);
    if (f != c) cased[c] = cased[f] = true;
  }
  cased[0x130] = cased[0x131] = true;  // no simple fold, but case mappings
  std::vector<char32_t> chars;
  std::string all;  // every cased character, each followed by a separator
  std::vector<size_t> offsets;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (!cased[c]) continue;
    chars.push_back(c);
    offsets.push_back(all.size());
    all += utf8(c) + "\x01";
  }
  ASSERT_GT(chars.size(), 2000u);
  std::vector<std::string> wrong;
  std::vector<bool> hit(chars.size());
  for (char32_t c : chars) {
    const std::string lower = util::to_lower(utf8(c));
    const Wildcard wildcard(lower, false, false);
    const re2::RE2 re("(?is)(" + re2::RE2::QuoteMeta(lower) + ")");
    ASSERT_TRUE(re.ok());
    std::fill(hit.begin(), hit.end(), false);
    re2::StringPiece rest(all), found;
    while (re2::RE2::FindAndConsume(&rest, re, &found)) {
      const auto at = size_t(found.data() - all.data());
      hit[size_t(std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin() - 1)] = true;
    }
    for (size_t j = 0; j < chars.size(); ++j)
      if (wildcard.matches(utf8(chars[j])) != hit[j] && wrong.size() < 20)
        wrong.push_back(fmt::format("U+{:04X} against U+{:04X}", uint32_t(c), uint32_t(chars[j])));
  }
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, ", "));
}

// The expression engine reads bytes that are not UTF-8 as nothing "*" or "?"
// can cover, so one such byte anywhere in a path kept every anchored
// wildcard rule from matching. They now read as one character each, as the
// lower-cased copy that plain values are compared with repairs them.
TEST(Wildcard, WildcardsCrossBytesThatAreNotUtf8) {
  struct Row {
    std::string value;
    Modifier modifier;
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"*/curl", Modifier::Equals, "/tmp/\xFF/curl", true},
      {"*/curl", Modifier::Equals, "/tmp/\xFF/curl2", false},
      {"curl*|*sh", Modifier::Contains, "curl x\xC3 | sh", true},
      {"/tmp/?/x", Modifier::StartsWith, "/tmp/\xFF/x", true},
      {"/tmp/?/x", Modifier::StartsWith, "/tmp/\xFF\xFF/x", false},  // two invalid subparts
      {"/tmp/?" "?/x", Modifier::StartsWith, "/tmp/\xE0\x80/x", true},  // E0 80 is two subparts
      {"/tmp/?/x", Modifier::StartsWith, "/tmp/\xF0\x9F\x98/x", true},  // a cut-off sequence is one
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value + " / " + r.text);
    auto vm = ValueMatcher::prepare(r.value, r.modifier);
    ASSERT_TRUE(vm.ok());
    EXPECT_EQ(wildcard_matches(vm.value(), r.modifier, r.text), r.expected);
  }
}

// 5,000 "*a" against a 100 KB text: each segment is found once, left to
// right, with no retrying of earlier ones.
TEST(Wildcard, ManyWildcardsAgainstALongTextMatchWithoutBacktracking) {
  std::string value;
  for (int i = 0; i < 5000; ++i) value += "*a";
  auto vm = ValueMatcher::prepare(value, Modifier::Equals);
  ASSERT_TRUE(vm.ok()) << vm.error().to_string();
  std::string enough(100'000, 'b'), short_by_one(100'000, 'b');
  for (size_t i = 0; i < 5000; ++i) enough[i * 20 + 7] = 'A';
  for (size_t i = 0; i < 4999; ++i) short_by_one[i * 20 + 7] = 'a';
  EXPECT_FALSE(wildcard_matches(vm.value(), Modifier::Equals, enough));  // must end with an "a"
  enough.back() = 'a';
  EXPECT_TRUE(wildcard_matches(vm.value(), Modifier::Equals, enough));
  EXPECT_FALSE(wildcard_matches(vm.value(), Modifier::Equals, short_by_one));
  auto contains = ValueMatcher::prepare(value, Modifier::Contains);
  ASSERT_TRUE(contains.ok());
  EXPECT_TRUE(wildcard_matches(contains.value(), Modifier::Contains, enough));
  EXPECT_FALSE(wildcard_matches(contains.value(), Modifier::Contains, short_by_one));
}

}  // namespace
}  // namespace velko::core::detect::sigma
