/*
 * Fixes the JSON form of requests in both directions. The first test writes each listed request,
 * compares the text exactly and reads it back to an equal value. The second feeds in looser input
 * and compares what serialize makes of the result, so it relies on the form the first one pins.
 * The third checks that a refused line yields an error naming the key, value or type at fault.
 */
#include "ipc/request.h"

#include <gtest/gtest.h>

namespace velko::core::ipc {
namespace {

TEST(Request, WritesEveryCommandInItsFixedForm) {
  state::AiAction action;
  action.ts = 1700000000;
  action.agent = "claude";
  action.tool = "Bash";
  // The quotes and the line feed must come out escaped: requests are sent one to a line, so a raw
  // line feed would cut this one in two.
  action.summary = "echo \"hi\"\n";
  action.phase = "attempted";
  struct Row {
    Request r;
    const char* text;
  };
  // An absent optional is written as null and not left out, as in "limit":null, and the keys keep
  // a fixed order. Text compared byte for byte would show a change in either.
  const Row rows[] = {
      {req::Ping{}, R"({"cmd":"ping"})"},
      {req::Status{}, R"({"cmd":"status"})"},
      {req::Alerts{20}, R"({"cmd":"alerts","limit":20})"},
      {req::Alerts{}, R"({"cmd":"alerts","limit":null})"},
      {req::Scan{"quick"}, R"({"cmd":"scan","profile":"quick"})"},
      {req::ScanStart{"quick"}, R"({"cmd":"scan_start","profile":"quick"})"},
      {req::ScanProgress{}, R"({"cmd":"scan_progress"})"},
      {req::FirstLook{}, R"({"cmd":"first_look"})"},
      {req::QuarantineList{}, R"({"cmd":"quarantine_list"})"},
      {req::QuarantineRestore{"x"}, R"({"cmd":"quarantine_restore","id":"x"})"},
      {req::QuarantineDelete{"x"}, R"({"cmd":"quarantine_delete","id":"x"})"},
      {req::Update{}, R"({"cmd":"update"})"},
      {req::Unenroll{}, R"({"cmd":"unenroll"})"},
      {req::Unisolate{}, R"({"cmd":"unisolate"})"},
      {req::CisStatus{}, R"({"cmd":"cis_status"})"},
      {req::CisAudit{}, R"({"cmd":"cis_audit"})"},
      {req::CisApply{"essential"}, R"({"cmd":"cis_apply","profile":"essential"})"},
      {req::AiInventory{}, R"({"cmd":"ai_inventory"})"},
      {req::Software{false}, R"({"cmd":"software","refresh":false})"},
      {req::Vulnerabilities{}, R"({"cmd":"vulnerabilities"})"},
      {req::Extensions{true}, R"({"cmd":"extensions","refresh":true})"},
      {req::Startup{false}, R"({"cmd":"startup","refresh":false})"},
      {req::AgentAction{action},
       R"({"cmd":"agent_action","action":{"ts":1700000000,"agent":"claude","tool":"Bash","summary":"echo \"hi\"\n","cwd":null,"session":null,"phase":"attempted"}})"},
      {req::AiActivity{}, R"({"cmd":"ai_activity","limit":null})"},
      {req::Enroll{"tok", std::nullopt}, R"({"cmd":"enroll","token":"tok","owner":null})"},
      {req::AppEvent{"n", "i", "o", "", 0}, R"({"cmd":"app_event","name":"n","item":"i","outcome":"o","reason":"","value":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(serialize(row.r), row.text);
    auto back = parse_request(row.text);
    // Stops the test before the next line reads a value that is not there.
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE(*back == row.r);
  }
}

TEST(Request, ReadsLeniencyAndDefaults) {
  struct Row {
    const char* in;
    // What serialize gives for the request that was read, with defaults filled in and unknown keys
    // gone.
    const char* canonical;
  };
  // Unknown keys are skipped, even when repeated, and cmd may stand anywhere. Missing fields take
  // defaults: null for limit, false for refresh, empty texts, 0 for value and "completed" for
  // phase. The "\r\n" stands outside the raw string because inside it would be four plain
  // characters.
  const Row rows[] = {
      {R"({"cmd":"ping","anything":[1,{"x":null}]})", R"({"cmd":"ping"})"},
      {R"({"limit":5,"cmd":"alerts"})", R"({"cmd":"alerts","limit":5})"},
      {R"({"cmd":"alerts"})", R"({"cmd":"alerts","limit":null})"},
      {R"({"cmd":"software"})", R"({"cmd":"software","refresh":false})"},
      {R"({"cmd":"app_event","name":"x"})", R"({"cmd":"app_event","name":"x","item":"","outcome":"","reason":"","value":0})"},
      {R"({"cmd":"status"}  )" "\r\n", R"({"cmd":"status"})"},
      {R"({"cmd":"ping","x":1,"x":2})", R"({"cmd":"ping"})"},
      {R"({"cmd":"agent_action","action":{"ts":1,"agent":"a","tool":"t","summary":"s","cwd":null}})",
       R"({"cmd":"agent_action","action":{"ts":1,"agent":"a","tool":"t","summary":"s","cwd":null,"session":null,"phase":"completed"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = parse_request(row.in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(serialize(*r), row.canonical);
  }
}

TEST(Request, RefusalsNameTheCulprit) {
  struct Row {
    const char* in;
    // Only a part of the message, so the wording around it may change.
    const char* needle;
  };
  // Leniency ends at the known keys: a repeat of one is refused, and refresh may be missing but
  // not null. Command names match exactly, including case and spaces. 4294967296 is one more than
  // a u32 holds, and 1.0 is refused for an integer although it has no fraction.
  const Row rows[] = {
      {R"("ping")", "expected internally tagged enum Request"},
      {R"({"limit":1})", "missing field `cmd`"},
      {R"({"cmd":5})", "expected variant identifier"},
      {R"({"cmd":"Status"})", "unknown variant `Status`, expected one of `ping`, `status`"},
      {R"({"cmd":"status "})", "unknown variant `status `"},
      {R"({"cmd":"status","cmd":"ping"})", "duplicate field `cmd`"},
      {R"({"cmd":"alerts","limit":-1})", "expected u32"},
      {R"({"cmd":"alerts","limit":1.5})", "floating point `1.5`"},
      {R"({"cmd":"alerts","limit":4294967296})", "expected u32"},
      {R"({"cmd":"software","refresh":null})", "invalid type: null, expected a boolean"},
      {R"({"cmd":"software","refresh":"yes"})", "expected a boolean"},
      {R"({"cmd":"scan"})", "missing field `profile`"},
      {R"({"cmd":"enroll","owner":"x"})", "missing field `token`"},
      {R"({"cmd":"agent_action","action":{"ts":1,"agent":"a","tool":"t"}})", "missing field `summary`"},
      {R"({"cmd":"agent_action","action":{"ts":1.0,"agent":"a","tool":"t","summary":"s"}})", "floating point"},
      {R"({"cmd":"status"}x)", "parse error"},
      {R"({"cmd":"scan","profile":"a","profile":"b"})", "duplicate field `profile`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = parse_request(row.in);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(row.needle), std::string::npos) << r.error().text();
  }
  // The 200 nested arrays sit under a key that ping does not use, so the depth limit has to hold
  // for skipped values too.
  std::string deep = R"({"cmd":"ping","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_NE(parse_request(deep).error().text().find("recursion limit"), std::string::npos);
}

}  // namespace
}  // namespace velko::core::ipc
