/*
 * Pins the JSON form of an alert byte for byte, then checks that reading it back gives an equal
 * alert and that bad input gives a precise error. The tests start from fixed_alert, whose id and
 * time are constant, and change just the fields they are about, so the expected texts can be
 * written out in full.
 */
#include "events/verdict.h"

#include <cmath>

#include <gtest/gtest.h>

namespace velko::core::events {
namespace {

Alert fixed_alert() {
  Verdict v;
  v.detector = Detector::Signature;
  v.rule_id = "signature.match";
  v.title = "Known malware";
  v.severity = Severity::High;
  v.confidence = 1.0f;
  v.subject = FileSubject{"/tmp/x", std::nullopt};
  // Null details and an empty mitre list leave no key in the text, as the first expected string in
  // ExactBytes shows.
  v.details = nullptr;
  v.ts = *util::DateTime::from_civil({2025, 3, 4, 5, 6, 7, 0});
  return Alert{*util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), v, Action::Quarantined};
}

TEST(AlertJson, ExactBytes) {
  auto a = fixed_alert();
  EXPECT_EQ(alert_to_json(a).value(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","detector":"signature","rule_id":"signature.match",)"
            R"("title":"Known malware","severity":"high","confidence":1.0,"subject":{"kind":"file","path":"/tmp/x"},)"
            R"("ts":"2025-03-04T05:06:07Z","action":"quarantined"})");

  a.verdict.subject = ProcessSubject{42, "/bin/sh"};
  a.verdict.mitre = {"T1059"};
  // The key z stands before a on purpose: the writer must keep the given order and not sort.
  a.verdict.details = util::Json::parse(R"({"z":1,"a":"b"})");
  // Widened to double, 0.85f is about 0.850000024, so the expected 0.85 needs the shortest text
  // that identifies the float.
  a.verdict.confidence = 0.85f;
  a.verdict.ts = *util::DateTime::from_civil({2025, 3, 4, 5, 6, 7, 500000000});
  EXPECT_EQ(alert_to_json(a).value(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","detector":"signature","rule_id":"signature.match",)"
            R"("title":"Known malware","severity":"high","confidence":0.85,"subject":{"kind":"process","pid":42,)"
            R"("path":"/bin/sh"},"mitre":["T1059"],"details":{"z":1,"a":"b"},"ts":"2025-03-04T05:06:07.5Z",)"
            R"("action":"quarantined"})");
}

TEST(AlertJson, ConfidenceAndTimes) {
  auto a = fixed_alert();
  a.verdict.confidence = 1e-7f;
  EXPECT_NE(alert_to_json(a).value().find(R"("confidence":1e-7,)"), std::string::npos);
  a.verdict.confidence = std::nanf("");
  // JSON has no NaN, so null takes its place.
  EXPECT_NE(alert_to_json(a).value().find(R"("confidence":null,)"), std::string::npos);
  a.verdict.confidence = 0.5f;
  // The second argument is the offset in seconds: 7200 prints as +02:00. The hour stays 05, so the
  // civil fields are local time.
  a.verdict.ts = *util::DateTime::from_civil({2025, 3, 4, 5, 6, 7, 123456789}, 7200);
  auto text = alert_to_json(a).value();
  EXPECT_NE(text.find(R"("ts":"2025-03-04T05:06:07.123456789+02:00")"), std::string::npos);
  auto back = alert_from_json(text).value();
  EXPECT_TRUE(back.verdict.ts.identical(a.verdict.ts));
  EXPECT_EQ(back, a);
  // A five-digit year does not fit the four-digit year of the timestamp format, so the writer must
  // return an error instead of text.
  a.verdict.ts = *util::DateTime::from_civil({10000, 1, 1, 0, 0, 0, 0});
  EXPECT_FALSE(alert_to_json(a).ok());
}

TEST(AlertJson, RoundTripKeepsSubjectsAndDetailOrder) {
  auto a = fixed_alert();
  const Subject subjects[] = {FileSubject{"/a", "ab12"}, ProcessSubject{7, "/p"}, ControlSubject{"firewall"},
                              AiAgentSubject{"claude", "Bash"}};
  a.verdict.details = util::Json::parse(R"({"zeta":[1,2],"alpha":{"y":null,"b":true}})");
  for (const auto& s : subjects) {
    a.verdict.subject = s;
    auto back = alert_from_json(alert_to_json(a).value());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, a);
    // Comparing the text as well pins zeta before alpha, whatever equality of the details makes of
    // key order.
    EXPECT_EQ(util::to_json_text(back->verdict.details), R"({"zeta":[1,2],"alpha":{"y":null,"b":true}})");
  }
}

TEST(AlertJson, ReaderErrors) {
  const std::string good = alert_to_json(fixed_alert()).value();
  // Edits the first occurrence of `from` in the good text. `from` must occur there, because
  // replace throws out_of_range when find returns npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Row {
    std::string in;
    std::string error;  // empty: accepted
  };
  // Each row breaks one thing in a valid alert, apart from the unknown key `extra`, which must be
  // ignored. The pid 4294967296 is 2^32, one more than a u32 holds.
  const Row rows[] = {
      {with(R"(,"action":"quarantined")", ""), "json: missing field `action`"},
      {with(R"("rule_id")", R"("title":"dup","rule_id")"), "json: duplicate field `title`"},
      {with(R"("high")", R"("severe")"),
       "json: unknown variant `severe`, expected one of `info`, `low`, `medium`, `high`, `critical`"},
      {with(R"("high")", "3"), "json: invalid type: integer `3`, expected a string"},
      {with(R"({"id")", R"({"extra":[1],"id")"), ""},
      {with(R"("kind":"file","path":"/tmp/x")", R"("kind":"process","pid":4294967296,"path":"/x")"),
       "json: invalid value: integer `4294967296`, expected u32"},
      {with(R"("kind":"file")", R"("kind":"socket")"),
       "json: unknown variant `socket`, expected one of `file`, `process`, `control`, `ai_agent`"},
      {with(R"("kind":"file",)", ""), "json: missing field `kind`"},
      {good + " x", "json: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto a = alert_from_json(r.in);
    if (r.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.error().text();
      EXPECT_TRUE(a->verdict.mitre.empty());
      EXPECT_TRUE(a->verdict.details.is_null());
    } else {
      ASSERT_FALSE(a.ok());
      // Only the start is compared, so the row with trailing text can expect just "json: " and
      // leave the rest of the message open.
      EXPECT_EQ(a.error().text().substr(0, r.error.size()), r.error);
    }
  }
}

TEST(Alert, MakeDrawsFreshIds) {
  auto v = fixed_alert().verdict;
  // Both alerts hold the same verdict, so an id derived from the content would fail here.
  auto a = Alert::make(v, Action::None), b = Alert::make(v, Action::None);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.version(), 4u);
  EXPECT_EQ(subject_log_text(v.subject), R"(File { path: "/tmp/x", sha256: None })");
}

}  // namespace
}  // namespace velko::core::events
