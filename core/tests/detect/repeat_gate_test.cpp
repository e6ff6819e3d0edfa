/*
 * Checks the gate that holds back repeats of an alert and later reports them in one summary. A key
 * is made from rule, path and masked command line; is_repeat asks whether it was seen lately, and
 * remember stores the alert when it was not. A positive is_repeat also changes state: it counts
 * the repeat and renews the entry's last-seen time, so calls in these tests cannot be added or
 * reordered freely. Summaries come out of due, or out of remember when it replaces an entry with
 * repeats pending. Time is passed in by the caller, so no test waits.
 */
#include "detect/repeat_gate.h"

#include <gtest/gtest.h>

namespace velko::core::detect::repeat {
namespace {

using events::Action;
using events::Alert;
using events::ProcessInfo;
using events::Verdict;
using util::DateTime;

DateTime at(int64_t s) { return DateTime::from_unix(1'700'000'000 + s); }

ProcessInfo proc(std::vector<std::string> args, std::string path = "/usr/bin/tool") {
  ProcessInfo p;
  p.path = std::move(path);
  p.args = std::move(args);
  return p;
}

Alert alert_with(util::Json details = util::Json::object({{"a", 1}})) {
  Verdict v;
  v.detector = events::Detector::Sigma;
  v.rule_id = "sigma.x";
  v.title = "t";
  v.subject = events::ProcessSubject{7, "/usr/bin/tool"};
  v.details = std::move(details);
  v.ts = at(0);
  return Alert::make(v, Action::Killed);
}

TEST(RepeatMask, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Five digits are masked and four are kept, as 12345 and 1234 show. A value after "=" is judged
  // apart from its flag, so --port=80801 keeps "--port=". A hyphenated word such as pid-12345
  // stays whole, and deadbeefcafe stays because it has no digit, while abc12345678f is replaced.
  const Row rows[] = {
      {"backup 20240601 --id=550e8400-e29b-41d4-a716-446655440000", "backup # --id=#"},
      {"pid-12345", "pid-12345"},
      {"12345", "#"},
      {"1234", "1234"},
      {"deadbeefcafe", "deadbeefcafe"},
      {"--port=8080", "--port=8080"},
      {"--port=80801", "--port=#"},
      {"", ""},
      {"abc12345678f", "#"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(mask_volatile(r.in), r.out);
  }
}

TEST(RepeatKey, JoinsRulePathAndMaskedLine) {
  EXPECT_EQ(key("r.x", proc({"tool", "--run", "123456"})), "r.x\x1f/usr/bin/tool\x1ftool --run #");
  // Without arguments the key still ends in the separator, so it is a prefix of the keys with the
  // same rule and path.
  EXPECT_EQ(key("r.x", proc({})), "r.x\x1f/usr/bin/tool\x1f");
}

TEST(RepeatGate, SuppressesThenSummarisesAfterTheDelay) {
  RepeatGate gate;
  std::string k = key("sigma.x", proc({"tool", "a"}));
  EXPECT_FALSE(gate.is_repeat(k, at(0)));
  Alert first = alert_with();
  EXPECT_FALSE(gate.remember(k, first, at(0)).has_value());

  EXPECT_TRUE(gate.is_repeat(k, at(100)));
  EXPECT_TRUE(gate.is_repeat(k, at(200)));
  // The delay runs from the first pending repeat, at 100, not from the alert at 0 or the latest
  // repeat at 200.
  EXPECT_TRUE(gate.due(at(100 + kSummaryDelaySeconds - 1)).empty());

  auto due = gate.due(at(100 + kSummaryDelaySeconds));
  ASSERT_EQ(due.size(), 1u);
  const Alert& s = due[0];
  EXPECT_NE(s.id, first.id);
  EXPECT_EQ(s.action, Action::Killed);
  // The summary is a new alert with its own id, dated at the latest repeat. It keeps the original
  // details and points back to the first alert through "of".
  EXPECT_EQ(s.verdict.ts, at(200));
  EXPECT_EQ(util::to_json_text(s.verdict.details),
            R"({"a":1,"repeat":{"of":")" + first.id.to_string() + R"(","count":2,"from":)" +
                std::to_string(at(100).unix_seconds()) + R"(,"to":)" + std::to_string(at(200).unix_seconds()) +
                "}}");
  // Nothing new pending: nothing due, until new repeats wait an hour again.
  EXPECT_TRUE(gate.due(at(100 + 2 * kSummaryDelaySeconds)).empty());
  EXPECT_TRUE(gate.is_repeat(k, at(8000)));
  EXPECT_TRUE(gate.due(at(8000 + kSummaryDelaySeconds - 1)).empty());
  EXPECT_EQ(gate.due(at(8000 + kSummaryDelaySeconds)).size(), 1u);
}

TEST(RepeatGate, SummaryDetailsWhenNotAnObject) {
  for (util::Json details : {util::Json(nullptr), util::Json("text")}) {
    SCOPED_TRACE(details.dump());
    RepeatGate gate;
    gate.remember("k", alert_with(details), at(0));
    ASSERT_TRUE(gate.is_repeat("k", at(1)));
    // Only kWindowSeconds - 1 have passed since the repeat, so the old entry has not expired.
    // Replacing it must still hand back its pending repeat, or that count would be lost.
    auto s = gate.remember("k", alert_with(), at(kWindowSeconds));  // replaced: summary of the old entry
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->verdict.details.is_object());
    // Details that are not an object cannot take a new member, so the summary starts from an empty
    // object and the text "text" is not carried over.
    EXPECT_EQ(s->verdict.details.size(), 1u);
    EXPECT_EQ(s->verdict.details["repeat"]["count"], 1);
  }
}

TEST(RepeatGate, WindowSlidesAndExpires) {
  RepeatGate gate;
  gate.remember("k", alert_with(), at(0));
  // A repeat at least once a day keeps the key suppressed.
  EXPECT_TRUE(gate.is_repeat("k", at(kWindowSeconds - 1)));
  // This is 2 * kWindowSeconds - 2 after the alert but only kWindowSeconds - 1 after the last
  // repeat, which is what counts.
  EXPECT_TRUE(gate.is_repeat("k", at(2 * kWindowSeconds - 2)));
  // A day of silence: let through, entry left for `remember` to replace.
  EXPECT_FALSE(gate.is_repeat("k", at(3 * kWindowSeconds - 2)));
  EXPECT_EQ(gate.size(), 1u);
}

TEST(RepeatGate, ExpiredEntryGivesFinalSummaryEvenIfYoung) {
  RepeatGate gate;
  gate.remember("k", alert_with(), at(0));
  ASSERT_TRUE(gate.is_repeat("k", at(kWindowSeconds - 10)));
  // Pending for only 10 s + 1 day - ... : expiry counts from last_seen.
  auto due = gate.due(at(2 * kWindowSeconds - 10));
  // One call both returns the last summary and removes the entry, unlike a summary of a live
  // entry, which leaves it in place.
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].verdict.details["repeat"]["count"], 1);
  EXPECT_EQ(gate.size(), 0u);
  // Expired without pending repeats: removed silently.
  gate.remember("j", alert_with(), at(0));
  EXPECT_TRUE(gate.due(at(kWindowSeconds)).empty());
  EXPECT_EQ(gate.size(), 0u);
}

TEST(RepeatGate, EmptyCommandLineMatchesLatestRecentOfSamePath) {
  RepeatGate gate;
  std::string a = key("r", proc({"tool", "a"}));
  std::string b = key("r", proc({"tool", "b"}));
  std::string other_path = key("r", proc({"tool", "c"}, "/bin/other"));
  gate.remember(a, alert_with({{"who", "a"}}), at(0));
  gate.remember(b, alert_with({{"who", "b"}}), at(10));
  gate.remember(other_path, alert_with({{"who", "other"}}), at(20));
  std::string bare = key("r", proc({}));
  // The rule is part of the match, so this lookup finds nothing and must not count as a repeat of
  // a or b.
  EXPECT_FALSE(gate.is_repeat(key("q", proc({})), at(30)));  // another rule: nothing
  // The entry for /bin/other is the most recent but has a different path. Of the two that fit, b
  // at 10 is later than a at 0, so the repeat is counted on b alone.
  EXPECT_TRUE(gate.is_repeat(bare, at(30)));
  auto due = gate.due(at(30 + kSummaryDelaySeconds));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].verdict.details["who"], "b");
  // Once b ages out, a (older still) is no candidate either.
  EXPECT_FALSE(gate.is_repeat(bare, at(30 + kWindowSeconds)));
}

TEST(RepeatGate, EvictsOldestAtCapacity) {
  RepeatGate gate;
  for (size_t i = 0; i < kCapacity; ++i) {
    // Entry i is stored at second i + 1, so k0 to k3 stand at 1, 2, 3 and 4. The repeat at 5'000
    // makes k1 the newest as long as kCapacity is below 5'000.
    gate.remember("k" + std::to_string(i), alert_with(), at(static_cast<int64_t>(i) + 1));
  }
  ASSERT_EQ(gate.size(), kCapacity);
  // "k0" has the earliest last_seen; a repeat on k1 makes k1 the newest.
  ASSERT_TRUE(gate.is_repeat("k1", at(5'000)));
  gate.remember("new", alert_with(), at(5'001));
  EXPECT_EQ(gate.size(), kCapacity);
  EXPECT_FALSE(gate.is_repeat("k0", at(5'002)));
  // This lookup is a repeat and moves k2 to the newest place, which leaves k3 as the next to be
  // evicted.
  EXPECT_TRUE(gate.is_repeat("k2", at(5'002)));
  gate.remember("new2", alert_with(), at(5'003));  // evicts k3 (k2 just repeated)
  EXPECT_FALSE(gate.is_repeat("k3", at(5'004)));
  EXPECT_TRUE(gate.is_repeat("k1", at(5'004)));
  EXPECT_EQ(gate.size(), kCapacity);
}

// The order eviction follows must forget entries that were replaced or
// expired: a stale place of theirs would evict a live key or none at all.
TEST(RepeatGate, EvictionOrderForgetsReplacedAndExpiredEntries) {
  RepeatGate gate;
  gate.remember("old", alert_with(), at(1));
  for (size_t i = 1; i < kCapacity; ++i) {
    // These times lie a full window after "old", so the later call to due removes that entry and
    // no other.
    gate.remember("k" + std::to_string(i), alert_with(), at(kWindowSeconds + static_cast<int64_t>(i)));
  }
  // "old" is past its window by now but still takes up a place: remember does not clear expired
  // entries of other keys.
  ASSERT_EQ(gate.size(), kCapacity);
  gate.remember("k1", alert_with(), at(kWindowSeconds + 10'000));  // replaced: now the newest
  EXPECT_TRUE(gate.due(at(kWindowSeconds + 5'000)).empty());       // "old" expires
  ASSERT_EQ(gate.size(), kCapacity - 1);
  gate.remember("fill", alert_with(), at(kWindowSeconds + 10'001));
  // The gate is full again after "fill". A leftover place of k1 at kWindowSeconds + 1 would cost
  // the live k1, and one of "old" would free nothing and leave the gate one over capacity. The
  // earliest real entry is k2, at kWindowSeconds + 2.
  gate.remember("next", alert_with(), at(kWindowSeconds + 10'002));  // evicts k2
  EXPECT_EQ(gate.size(), kCapacity);
  EXPECT_FALSE(gate.is_repeat("k2", at(kWindowSeconds + 10'003)));
  EXPECT_TRUE(gate.is_repeat("k1", at(kWindowSeconds + 10'003)));
  EXPECT_TRUE(gate.is_repeat("k3", at(kWindowSeconds + 10'003)));
  EXPECT_TRUE(gate.is_repeat("fill", at(kWindowSeconds + 10'003)));
}

}  // namespace
}  // namespace velko::core::detect::repeat
