/*
 * Checks how replies are written and read. A payload carries no tag saying what it is: the reader
 * tries the kinds in a fixed order and takes the first that fits, so the position of a kind in the
 * variant is part of its meaning. The tables give that position as a number, with -1 when no kind
 * fits. The later tests cover the envelope around the payload, the position reported with an error
 * and the refusal of "-0".
 */
#include "ipc/response.h"

#include <gtest/gtest.h>

namespace velko::core::ipc {
namespace {

// The kind index a payload decodes as, or -1 for the no-variant error.
int kind_of(const std::string& json) {
  // Repeated keys are kept so that the decoding step can refuse them; a parser that merged them
  // would hide the fault in the "update repeated key" row.
  auto v = util::parse_keeping_repeats(json);
  // No row expects -2, so a typing slip in a row's JSON fails the test and does not pass as a
  // payload of no kind.
  if (!v.ok()) return -2;
  auto d = deserialize_data(*v);
  if (!d.ok()) {
    EXPECT_EQ(d.error().message(), kNoVariantError);
    return -1;
  }
  return int(d->index());
}

const std::string kStatus =
    R"({"realtime_protection":true,"security_profile":"essential","signatures":null,"yara_rules":0,"sigma_rules":3,)"
    R"("sigma_self_test_ok":true,"recent_alerts":true,"full_disk_access":true,"version":"0.3.84","build":202612171134,)"
    R"("content_version":0,"org_id":null,"device_id":null,"last_report_ok_at":null,"trainings":[],"org_name":null,)"
    R"("protections":[{"control":"firewall","value":"on","compliant":true,"observed_at":5}],"software_count":0,)"
    R"("software_scanned_at":null,"extension_count":0,"startup_count":0,"needs_company":false})";

TEST(ResponseData, KindsAreToldApartInOrder) {
  struct Row {
    const char* name;
    std::string json;
    // The index in the variant, so inserting or moving a kind shifts the numbers here.
    int kind;
  };
  // Order settles the overlaps. An empty list would suit several list kinds, and alerts at 6 comes
  // first. A "running" of null fails scan progress (7) for want of a boolean, then fits scan (8),
  // which ignores the extra key. An object may also come as a list of its fields in order, as the
  // positional rows show.
  const Row rows[] = {
      {"pong", R"({"pong":true})", 0},
      {"pong wins over done", R"({"pong":true,"done":true})", 0},
      {"pong wrong type", R"({"pong":"yes"})", -1},
      {"escaped key", R"({"p\u006fng":true})", 0},
      {"status", kStatus, 1},
      {"status missing recent_alerts", R"({"realtime_protection":true,"security_profile":"e","yara_rules":0,"sigma_rules":0,"sigma_self_test_ok":true})", -1},
      {"done", R"({"done":false})", 17},
      {"done null", R"({"done":null})", -1},
      {"empty list is alerts", "[]", 6},
      {"scan progress", R"({"running":true,"scanned":5,"detections":0})", 7},
      {"running null is scan", R"({"running":null,"scanned":5,"detections":0})", 8},
      {"scan", R"({"scanned":5,"detections":0})", 8},
      {"scan with fraction", R"({"scanned":5.0,"detections":0})", -1},
      {"cis negative", R"({"passing":-1,"total":10})", -1},
      {"cis", R"({"passing":1,"total":10})", 10},
      {"update missing version", R"({"installed":true})", -1},
      {"update extra key", R"({"installed":false,"version":"0.3.84","extra":1})", 5},
      {"update repeated key", R"({"installed":false,"installed":false,"version":"v"})", -1},
      {"software", R"([{"name":"Safari","path":"/Applications/Safari.app"}])", 12},
      {"software positional", R"([["Safari",null,"17.1",null,null,"/Applications/Safari.app"]])", 12},
      {"software missing path", R"([{"name":"Safari"}])", -1},
      {"vulnerabilities", R"([{"bundle_id":"b","cve_id":"CVE-1"}])", 13},
      {"extensions", R"([{"browser":"Chrome","name":"n","ext_id":"e"}])", 14},
      {"startup", R"([{"kind":"launch_agent","scope":"user","path":"/p","run_at_load":true,"disabled":false}])", 15},
      {"activity", R"([{"ts":1,"agent":"a","tool":"t","summary":"s"}])", 16},
      {"activity float ts", R"([{"ts":1.0,"agent":"a","tool":"t","summary":"s"}])", -1},
      {"quarantine", R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","original_path":"/a","stored_path":"/q","sha256":null,"reason":"r","quarantined_at":[2025,1,0,0,0,0,0,0,0],"status":"quarantined"}])", 9},
      {"quarantine text date", R"([{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","original_path":"/a","stored_path":"/q","reason":"r","quarantined_at":"2025-01-01T00:00:00Z","status":"quarantined"}])", -1},
      {"ai inventory", R"({"agents":[{"name":"Cursor","source":"/x","server_count":1}],"servers":[]})", 11},
      {"ai inventory positional", R"([[],[]])", 11},
      {"number", "5", -1},
      {"text", R"("x")", -1},
      {"true", "true", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kind_of(r.json), r.kind);
  }
}

TEST(ResponseData, AlertListNeedsValidEnumerations) {
  const std::string alert =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","detector":"sigma","rule_id":"r","title":"t","severity":"high",)"
      R"("confidence":0.85,"subject":{"kind":"file","path":"/x"},"ts":"2025-01-31T12:00:00.5Z","action":"none"})";
  EXPECT_EQ(kind_of("[" + alert + "]"), 6);
  std::string bad = alert;
  // The 6 covers "high" with its two quotes. Nothing else in the alert changes, so the -1 below is
  // due to the severity alone, and one bad alert spoils the whole list.
  bad.replace(bad.find("\"high\""), 6, "\"severe\"");
  EXPECT_EQ(kind_of("[" + bad + "]"), -1);
}

TEST(Response, EnvelopeWritingAndReading) {
  EXPECT_EQ(write_response(Response::success(data::Pong{true})), R"({"ok":true,"data":{"pong":true}})");
  EXPECT_EQ(write_response(Response::failure("invalid id")), R"({"ok":false,"error":"invalid id"})");
  // In the envelope an absent part is left out, unlike inside a payload, where the scan progress
  // below writes its absent fields as null.
  EXPECT_EQ(write_response(Response{true, std::nullopt, std::nullopt}), R"({"ok":true})");
  EXPECT_EQ(write_response(Response::success(QuarantineData{})), R"({"ok":true,"data":[]})");
  data::ScanProgress never;
  EXPECT_EQ(write_data(never).value(),
            R"({"running":false,"profile":null,"scanned":0,"detections":0,"unreadable":0,"started_at":null,"finished_at":null})");
  // A payload that cannot be written gives the failure form.
  events::Alert a;
  // from_civil accepts the year 10000, but the alert cannot be written with it. The reply then
  // loses its data and turns from ok to not ok, with no error text.
  a.verdict.ts = *util::DateTime::from_civil({10000, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(write_response(Response::success(AlertsData{{a}})), R"({"ok":false})");

  auto r = parse_response_line("{\"ok\":true}\r\n").value();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.data.has_value());
  // Keys may come in any order, and null reads the same as an absent key.
  r = parse_response_line(R"({"error":null,"data":null,"ok":false})").value();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(parse_response_line(R"({"data":{"pong":true}})").ok());
  EXPECT_FALSE(parse_response_line(R"({"ok":true,"ok":true})").ok());
  // A payload of no kind fails the whole line, even when the reply is an error that could stand
  // without it.
  EXPECT_FALSE(parse_response_line(R"({"ok":false,"data":5,"error":"x"})").ok());
  EXPECT_EQ(write_data_pretty(QuarantineData{}).value(), "[]");
}

// The no-variant error used to come without the position at which the
// payload ended, which the JSON reader gives with its errors.
TEST(Response, APayloadOfNoKindIsReportedWithItsEnd) {
  struct Row {
    std::string line, where;
  };
  const Row rows[] = {
      {R"({"ok":true,"data":5})", " at line 1 column 19"},
      {R"({"ok":false,"error":"x","data":"a\"}"})", " at line 1 column 37"},
      {R"({"data" : [{"x":[1]}] , "ok":true})", " at line 1 column 21"},
      {"{\"ok\":true,\n\"data\":\n{\"pong\":1}}", " at line 3 column 10"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto got = parse_response_line(r.line);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::string(kNoVariantError) + r.where);
  }
}

// "-0" has a sign but is not negative: it is no integer, so an unsigned or
// signed field refuses it as it refuses 0.0; it used to be read as 0.
TEST(Response, NegativeZeroIsNoInteger) {
  struct Row {
    const char* data;
    bool ok;
  };
  // A "-0" matters only where a kind reads the field. With it in started_at the scan progress kind
  // fails, but scan does not know that key and accepts the payload.
  const Row rows[] = {
      {R"({"scanned":0,"detections":0})", true},
      {R"({"scanned":-0,"detections":0})", false},
      {R"({"passing":1,"total":-0})", false},
      {R"({"running":true,"scanned":1,"detections":0,"started_at":-0})", true},  // read as a scan then
      {R"([{"ts":-0,"agent":"a","tool":"t","summary":"s"}])", false},
      {R"({"scanned":1,"detections":0,"ignored":-0})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.data);
    auto got = parse_response_line(std::string(R"({"ok":true,"data":)") + r.data + "}");
    EXPECT_EQ(got.ok(), r.ok) << (got.ok() ? "" : got.error().message());
  }
  auto scan = parse_response_line(R"({"ok":true,"data":{"running":true,"scanned":1,"detections":0,"started_at":-0}})");
  ASSERT_TRUE(scan.ok());
  // The table shows only that the line was accepted; this confirms it was taken as a scan.
  EXPECT_TRUE(std::holds_alternative<data::Scan>(*scan->data));
}

}  // namespace
}  // namespace velko::core::ipc
