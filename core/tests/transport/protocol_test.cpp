// The backend messages: the exact text of every agent message and the
// shapes the frame reader accepts and refuses.
#include <gtest/gtest.h>

#include "transport/protocol.h"

namespace velko::core::transport {
namespace {

using util::Json;

// The base for the alert tests: it has no details, no mitre entries and no file hash, and a test
// adds what it needs. The id and the time are fixed so that the written text can be compared
// whole.
events::Alert sample_alert() {
  events::Verdict v;
  v.detector = events::Detector::Yara;
  v.rule_id = "r1";
  v.title = "T \"q\"";
  v.severity = events::Severity::High;
  v.confidence = 0.85f;
  v.subject = events::FileSubject{"/tmp/x", std::nullopt};
  // 1700000000.5 seconds at +01:00: the instant, fractions dropped.
  v.ts = util::DateTime::from_unix(1700000000, 500000000, 3600);
  events::Alert a;
  a.id = *util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  a.verdict = std::move(v);
  a.action = events::Action::Quarantined;
  return a;
}

TEST(ClientMsgText, AlertLeavesOutNullDetailsEmptyMitreAndUnknownHash) {
  // The whole text is compared, so key order and the absence of blanks are part of the format, as
  // is the escaping of the quotes in the title. The detector and the confidence set in the sample
  // are not sent.
  EXPECT_EQ(write_client_msg(AlertMsg{alert_wire(sample_alert())}),
            R"({"type":"alert","alert":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ts":1700000000,)"
            R"("severity":"high","rule_id":"r1","title":"T \"q\"","action":"quarantined",)"
            R"("subject":{"kind":"file","path":"/tmp/x"}}})");
}

TEST(ClientMsgText, AlertWithDetailsMitreAndEverySubjectShape) {
  events::Alert a = sample_alert();
  // Numbers in the details must come out as they were spelled: 1e-7 stays 1e-7 and does not become
  // 1e-07.
  a.verdict.details = Json::parse(R"({"score":0.85,"n":[1,1e-7]})");
  a.verdict.mitre = {"T1059", "T1204"};
  // What follows the subject in each row. The two closing braces end the alert and then the
  // message.
  const std::string tail = R"(,"details":{"score":0.85,"n":[1,1e-7]},"mitre":["T1059","T1204"]}})";
  // The pid is the largest 32-bit unsigned value, so writing it as a signed number would give -1
  // and fail the row.
  const std::pair<events::Subject, std::string> cases[] = {
      {events::FileSubject{"/a", "ab12"}, R"({"kind":"file","path":"/a","sha256":"ab12"})"},
      {events::ProcessSubject{4294967295u, "/bin/x"}, R"({"kind":"process","pid":4294967295,"path":"/bin/x"})"},
      {events::ControlSubject{"protection.firewall"}, R"({"kind":"control","control":"protection.firewall"})"},
      {events::AiAgentSubject{"claude", "Bash"}, R"({"kind":"ai_agent","agent":"claude","tool":"Bash"})"},
  };
  for (const auto& [subject, text] : cases) {
    a.verdict.subject = subject;
    const std::string out = write_client_msg(AlertMsg{alert_wire(a)});
    // The key with its quotes and colon is 10 characters long, so the cut starts at the opening
    // brace of the subject's value.
    EXPECT_EQ(out.substr(out.find("\"subject\":") + 10), text + tail);
  }
}

TEST(ClientMsgText, EveryOtherVariant) {
  // Version and build are not set here, yet they are in the expected text. A change of either one
  // in the agent has to be made in this text as well.
  HelloMsg hello;
  hello.device_id = "dev-1";
  hello.content_version = 7;
  EXPECT_EQ(write_client_msg(hello),
            R"({"type":"hello","device_id":"dev-1","version":"0.3.84","build":202612171134,"content_version":7})");

  // Without controls the key still appears, with an empty array.
  EXPECT_EQ(write_client_msg(HeartbeatMsg{{}, 3}), R"({"type":"heartbeat","controls":[],"content_version":3})");
  // The second control starts at 9 and the first at -5: times are signed, so one before 1970 is
  // written as it is.
  EXPECT_EQ(write_client_msg(HeartbeatMsg{{{"protection.firewall", "off", false, -5}, {"a", "on", true, 9}}, 0}),
            R"({"type":"heartbeat","controls":[{"control":"protection.firewall","value":"off","compliant":false,)"
            R"("since":-5},{"control":"a","value":"on","compliant":true,"since":9}],"content_version":0})");

  // The item "Bare" lacks its four optional fields. They are left out of the text, not written as
  // null, unlike the unset fields of the enrolment request.
  SoftwareMsg sw{1700000000, {{"Full", "com.x", "1.2", "42", "13.0", "/Applications/Full.app"},
                              {"Bare", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/Applications/B.app"}}};
  EXPECT_EQ(write_client_msg(sw),
            R"({"type":"software","scanned_at":1700000000,"items":[{"name":"Full","bundle_id":"com.x",)"
            R"("version":"1.2","build":"42","min_os":"13.0","path":"/Applications/Full.app"},)"
            R"({"name":"Bare","path":"/Applications/B.app"}]})");

  ExtensionsMsg ext{{{"chrome", "abc", "Ext", "1.0", true, 3}, {"brave", "def", "Other", std::nullopt, false, 0}}};
  EXPECT_EQ(write_client_msg(ext),
            R"({"type":"extensions","items":[{"browser":"chrome","ext_id":"abc","name":"Ext","version":"1.0",)"
            R"("reads_all_sites":true,"permission_count":3},{"browser":"brave","ext_id":"def","name":"Other",)"
            R"("reads_all_sites":false,"permission_count":0}]})");

  // In the second item the absent label and program vanish, while the flags stay in the text even
  // when false.
  StartupMsg st{{{"launch_agent", "user", "com.l", "/bin/p", "/L/a.plist", true, false},
                 {"cron", "system", std::nullopt, std::nullopt, "/usr/lib/cron/tabs/root", false, true}}};
  EXPECT_EQ(write_client_msg(st),
            R"({"type":"startup","items":[{"kind":"launch_agent","scope":"user","label":"com.l","program":"/bin/p",)"
            R"("path":"/L/a.plist","run_at_load":true,"unusual_location":false},{"kind":"cron","scope":"system",)"
            R"("path":"/usr/lib/cron/tabs/root","run_at_load":false,"unusual_location":true}]})");

  EXPECT_EQ(write_client_msg(AckMsg{"c-1"}), R"({"type":"ack","cmd_id":"c-1"})");
  // The usage fields are plain strings, and here an empty one stands for "absent": the first item
  // shrinks to its name and value. The value is signed.
  EXPECT_EQ(write_client_msg(UsageMsg{{{"window.shown", "", "", "", 1}, {"window.screen", "scan", "ok", "r", -2}}}),
            R"({"type":"usage","items":[{"name":"window.shown","value":1},)"
            R"({"name":"window.screen","item":"scan","outcome":"ok","reason":"r","value":-2}]})");
  EXPECT_EQ(write_client_msg(ExtensionsMsg{}), R"({"type":"extensions","items":[]})");
}

TEST(ClientMsgText, RecordsFromTheAgentsOwn) {
  // The agent's record has the name before the id, the wire record the other way round, so the
  // checks below would notice the two being swapped.
  inventory::BrowserExtension e{"chrome", "Ext", "abc", std::nullopt, {"tabs", "storage"}, {"<all_urls>"}};
  const ExtensionWire w = extension_wire(e);
  EXPECT_EQ(w.permission_count, 2u);  // host permissions not counted
  // Follows from the host permission <all_urls>, which does not add to the count of the two
  // ordinary permissions.
  EXPECT_TRUE(w.reads_all_sites);
  EXPECT_EQ(w.ext_id, "abc");
  EXPECT_EQ(w.name, "Ext");

  // 100 s plus 999999999 ns must give 100, not 101, and the offset of -7200 s must not shift it.
  // The second time, 200, has no place in the wire record.
  state::ControlState c{"cis.x", "pass", true, util::DateTime::from_unix(100, 999999999, -7200),
                        util::DateTime::from_unix(200)};
  EXPECT_EQ(control_wire(c), (ControlWire{"cis.x", "pass", true, 100}));
}

// ---- Reader ----

TEST(ServerMsgReader, AcceptedShapes) {
  struct Case {
    const char* text;
    ServerMsg want;
  };
  // The tag may stand anywhere in the object, and unknown keys are skipped even when repeated.
  // Inside args a repeated key is allowed and the last one wins, so {"a":[1,"b"],"a":2} gives
  // {"a":2}. In the array form the tag comes first and the fields follow by position; a short
  // entry such as ["d","CVE-3"] takes defaults for the rest.
  const Case cases[] = {
      {R"({"type":"heartbeat_ack","ts":1700000000})", HeartbeatAck{1700000000}},
      {R"( {"ts":-9223372036854775808,"type":"heartbeat_ack"} )", HeartbeatAck{INT64_MIN}},
      {R"({"type":"alert_ack","id":"not-a-uuid"})", AlertAck{"not-a-uuid"}},
      {R"({"type":"command","cmd_id":"c1","command":"scan"})", Command{"c1", "scan", Json()}},
      {R"({"cmd_id":"c1","command":"inventory","type":"command","extra":1,"extra":2})",
       Command{"c1", "inventory", Json()}},
      {R"({"type":"command","cmd_id":"c1","command":"x","args":{"a":[1,"b"],"a":2}})",
       Command{"c1", "x", Json::parse(R"({"a":2})")}},
      {R"({"type":"command","cmd_id":"c1","command":"x","args":"t"})", Command{"c1", "x", Json("t")}},
      {R"({"type":"vulnerabilities","items":[]})", Vulnerabilities{}},
      {R"({"type":"vulnerabilities","items":[{"bundle_id":"b","cve_id":"CVE-1","severity":null,"x":1},)"
       R"({"bundle_id":"c","cve_id":"CVE-2","severity":"high","kev":true,"fixed_in":"2.0"},["d","CVE-3"]]})",
       Vulnerabilities{{{"b", "CVE-1", std::nullopt, false, std::nullopt},
                        {"c", "CVE-2", "high", true, "2.0"},
                        {"d", "CVE-3", std::nullopt, false, std::nullopt}}}},
      {R"(["command","c2","scan"])", Command{"c2", "scan", Json()}},
      {R"(["heartbeat_ack",5])", HeartbeatAck{5}},
  };
  for (const auto& c : cases) {
    auto r = read_server_msg(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    // Compares the whole variant, so a frame read as the wrong kind of message fails too.
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ServerMsgReader, RefusedShapes) {
  // An empty error accepts any text, because find("") matches at 0. Those rows still have to fail
  // with the Json kind.
  struct Case {
    const char* text;
    const char* error;  // a part of the error text
  };
  // These rows mark the edges of what is accepted above. 9223372036854775808 is one more than a
  // signed 64-bit value holds. Tags are case-sensitive, and a known field may not repeat although
  // an unknown one may. "kev" can be left out but not be null, whereas severity can be both. Array
  // lengths are strict upwards: six values are too many for a finding, and the 3 in the alert_ack
  // row includes the tag.
  const Case cases[] = {
      {R"({"type":"heartbeat_ack","ts":"1700000000"})", "invalid type: string"},
      {R"({"type":"heartbeat_ack","ts":1.5})", "invalid type: floating point"},
      {R"({"type":"heartbeat_ack","ts":9223372036854775808})", "invalid"},
      {R"({"type":"alert_ack"})", "missing field `id`"},
      {R"({"type":"pong"})", "unknown variant `pong`, expected one of `heartbeat_ack`, `alert_ack`, `command`, "
                             "`vulnerabilities`"},
      {R"({"type":"Command","cmd_id":"c","command":"x"})", "unknown variant `Command`"},
      {R"({"kind":"command"})", "missing field `type`"},
      {R"({"type":5})", "expected variant identifier"},
      {R"({"type":"alert_ack","type":"alert_ack","id":"x"})", "duplicate field `type`"},
      {R"({"type":"alert_ack","id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"type":"command","cmd_id":"c","command":null})", "invalid type: null"},
      {R"("heartbeat_ack")", "expected internally tagged enum ServerMsg"},
      {R"(42)", "expected internally tagged enum ServerMsg"},
      {R"({"type":"alert_ack","id":"x"}{"type":"alert_ack","id":"y"})", ""},
      {R"({"type":"alert_ack","id":"x"} x)", ""},
      {R"({"type":"alert_ack","id":)", ""},
      {R"({"type":"vulnerabilities"})", "missing field `items`"},
      {R"({"type":"vulnerabilities","items":{}})", "invalid type: map"},
      {R"({"type":"vulnerabilities","items":[{"bundle_id":"b"}]})", "missing field `cve_id`"},
      {R"({"type":"vulnerabilities","items":[{"bundle_id":null,"cve_id":"c"}]})", "invalid type: null"},
      {R"({"type":"vulnerabilities","items":[{"bundle_id":"b","cve_id":"c","kev":null}]})", "invalid type: null"},
      {R"({"type":"vulnerabilities","items":[{"bundle_id":"b","cve_id":"c"},7]})", "expected struct VulnWire"},
      {R"({"type":"vulnerabilities","items":[["b","c",null,false,null,"surplus"]]})", "invalid length 6"},
      {R"(["command","c1"])", "missing field `command`"},
      {R"(["alert_ack","x","surplus"])", "invalid length 3"},
      {R"([])", "invalid length 0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = read_server_msg(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " gave " << r.error().text();
  }
}

TEST(ServerMsgReader, OversizedFrameIsRefusedUnread) {
  // The id alone fills the limit and the text around it adds 28 bytes. The frame is otherwise a
  // valid alert_ack, so its size is the reason for the refusal.
  std::string big = R"({"type":"alert_ack","id":")" + std::string(kMaxServerFrame, 'a') + R"("})";
  EXPECT_FALSE(read_server_msg(big).ok());
}

TEST(ServerMsgReader, VulnWireBecomesFinding) {
  // All five fields carry over unchanged. Severity and fixed_in are both set, so a dropped
  // optional would show.
  EXPECT_EQ(vuln_finding(VulnWire{"b", "c", "low", true, "1"}), (inventory::VulnFinding{"b", "c", "low", true, "1"}));
}

}  // namespace
}  // namespace velko::core::transport
