/*
 * Renders hand-built agent data into string streams and compares the text with what a user should
 * see on the terminal. Some tests go through printed(), which hands the data and the request that
 * was sent to print_reply; others call a single table or status printer directly. The current time
 * is passed in where ages are shown, so the results do not depend on the clock. The last two tests
 * feed in hostile names and check that control characters and line breaks are replaced before they
 * reach the output.
 */
#include "main/output.h"

#include <sstream>

#include <gtest/gtest.h>

namespace velko::cli {
namespace {

namespace ipc = core::ipc;

// The request is passed along because the data alone does not settle the text: an empty list reads
// differently for each command.
std::string printed(const std::optional<ipc::ResponseData>& d, const ipc::Request& sent, int64_t now = 1000) {
  std::ostringstream out;
  print_reply(out, d, sent, now);
  return out.str();
}

TEST(Output, TextHelpers) {
  // The ellipsis counts towards the width: 40 characters cut to 33 leave 32 and the ellipsis,
  // while exactly 33 stay untouched.
  EXPECT_EQ(fit_width(std::string(40, 'a'), 33), std::string(32, 'a') + "…");
  EXPECT_EQ(fit_width(std::string(33, 'a'), 33), std::string(33, 'a'));
  // Width is counted in characters, not bytes: é takes two bytes in UTF-8 but one column, so two
  // spaces are added.
  EXPECT_EQ(pad("é", 3), "é  ");
  EXPECT_EQ(format_date(0), "1970-01-01");
  // Dates are written for years -9999 to 9999. This value is the first second of the year 10000
  // and comes back as the plain number, as does the second before -9999-01-01 below.
  EXPECT_EQ(format_date(253402300800), "253402300800");
  EXPECT_EQ(format_date(-377705116800), "-9999-01-01");
  EXPECT_EQ(format_date(-377705116801), "-377705116801");
  EXPECT_EQ(unknown_if_none(std::nullopt), "unknown");
}

TEST(Output, OneLineReplies) {
  struct Row {
    std::optional<ipc::ResponseData> data;
    ipc::Request sent;
    const char* text;
  };
  // The seven AlertsData rows hold the same empty data and differ only in the request, which alone
  // picks the sentence. For Unisolate, true means that the machine is still isolated, so it is the
  // failure text.
  const Row rows[] = {
      {std::nullopt, ipc::req::Update{}, "done\n"},
      {ipc::data::Pong{}, ipc::req::Ping{}, "agent is up\n"},
      {ipc::data::Unisolate{false}, ipc::req::Unisolate{}, "isolation lifted — networking restored (the fleet has been notified)\n"},
      {ipc::data::Unisolate{true}, ipc::req::Unisolate{}, "unisolate failed — this machine is still isolated\n"},
      {ipc::data::Unenroll{false}, ipc::req::Unenroll{}, "device was not enrolled\n"},
      {ipc::data::Update{true, "0.4.0"}, ipc::req::Update{}, "Updated to 0.4.0. Velko is restarting.\n"},
      {ipc::data::Update{false, "0.3.84"}, ipc::req::Update{}, "Up to date (0.3.84).\n"},
      {ipc::data::Scan{5, 1}, ipc::req::Scan{"quick"}, "scanned 5 files, 1 detection(s)\n"},
      {ipc::data::Cis{3, 10}, ipc::req::CisStatus{}, "CIS posture: 3/10 controls passing\n"},
      {ipc::AlertsData{}, ipc::req::QuarantineList{}, "quarantine is empty\n"},
      {ipc::AlertsData{}, ipc::req::Alerts{}, "no alerts\n"},
      {ipc::AlertsData{}, ipc::req::Software{}, "no applications inventoried\n"},
      {ipc::AlertsData{}, ipc::req::Vulnerabilities{}, "0 findings\n"},
      {ipc::AlertsData{}, ipc::req::Extensions{}, "0 extensions (0 can read all sites)\n"},
      {ipc::AlertsData{}, ipc::req::Startup{}, "0 startup items (0 in unusual locations)\n"},
      {ipc::AlertsData{}, ipc::req::AiActivity{},
       "no AI-agent activity recorded (is the hook installed? velko hooks install)\n"},
  };
  for (const auto& r : rows) {
    // The expected text doubles as the row's label in a failure.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(printed(r.data, r.sent), r.text);
  }
}

TEST(Output, StatusReport) {
  core::AgentStatus s;
  s.version = "0.3.84";
  s.build = 202612171134;
  s.security_profile = "essential";
  s.sigma_rules = 12;
  s.sigma_self_test_ok = true;
  s.full_disk_access = false;
  // Last polled at 990 with now at 1000, hence "10s ago".
  s.protections = {{"firewall", "off", false, 990}};
  s.device_id = "dev_1";
  // One second past the limit: 601 seconds is stale and shown as 10m, rounded down. The second
  // report below uses 600, which is still ok and shown in seconds.
  s.last_report_ok_at = 1000 - 601;
  s.extension_count = 2;
  std::ostringstream out;
  print_status(out, s, 1000);
  // The whole report is compared, so the order of the lines and their alignment are fixed too.
  // Fields left unset show their fallback text, such as "unsigned" or "none".
  EXPECT_EQ(out.str(),
            "version              : 0.3.84 (build 202612171134)\n"
            "content version      : unsigned\n"
            "real-time protection : WAITING for Full Disk Access — run: velko grant-fda\n"
            "full disk access     : not granted\n"
            "firewall             : off  ⚠ (as of 10s ago)\n"
            "security profile     : essential\n"
            "signatures           : none\n"
            "yara rules           : 0\n"
            "sigma rules          : 12 (self-test ok)\n"
            "fleet reporting      : STALE — last reached the backend 10m ago\n"
            "software             : (not yet scanned — run: velko software)\n"
            "browser extensions   : 2\n");
  // Unset differs from false: false prints "not granted" and the waiting text, while unset drops
  // the access line and reports protection as off.
  s.full_disk_access.reset();
  s.last_report_ok_at = 1000 - 600;
  s.protections.clear();
  // The stream is emptied before each print; otherwise text from the first report could satisfy or
  // spoil the searches below.
  out.str("");
  print_status(out, s, 1000);
  EXPECT_NE(out.str().find("real-time protection : off\n"), std::string::npos);
  EXPECT_EQ(out.str().find("full disk access"), std::string::npos);
  EXPECT_NE(out.str().find("protections          : (awaiting first poll)\n"), std::string::npos);
  EXPECT_NE(out.str().find("ok (last report 600s ago)"), std::string::npos);
  s.last_report_ok_at = INT64_MIN;  // no overflow on extreme values
  out.str("");
  print_status(out, s, 1000);
  EXPECT_NE(out.str().find("STALE"), std::string::npos);
}

TEST(Output, Tables) {
  core::events::Alert a;
  // The half second is dropped and the hour is not padded, so the time prints as 9:05:07.
  a.verdict.ts = *core::util::DateTime::from_civil({2025, 1, 31, 9, 5, 7, 500000000});
  a.verdict.severity = core::events::Severity::High;
  a.verdict.detector = core::events::Detector::AiAgent;
  a.verdict.title = "Risky command";
  // The phase is read from the details and put in brackets after the title.
  a.verdict.details = core::util::Json::parse(R"({"phase":"completed"})");
  a.verdict.subject = core::events::AiAgentSubject{"Claude Code", "Bash"};
  std::ostringstream out;
  print_alerts(out, {a});
  EXPECT_EQ(out.str(), "9:05:07  high      aiagent     Risky command [completed]  (alert only)\n    Claude Code · Bash\n");

  core::state::AiAction act;
  act.ts = 0;
  act.tool = "Bash";
  // One character over the limit: 91 become 89 and an ellipsis, 90 columns in all.
  act.summary = std::string(91, 'x');
  // An unknown phase is shown as completed, not printed as it came.
  act.phase = "weird";
  out.str("");
  print_ai_activity(out, {act});
  EXPECT_EQ(out.str(), "0:00:00  completed  Bash       " + std::string(89, 'x') + "…\n");

  core::inventory::AiInventory inv;
  // A server without an agent still gives "no AI coding assistants found": the list of agents
  // decides. The server stays in inv and is listed once an agent is added.
  inv.servers.push_back({"Cursor", "x", "stdio", "cmd", false});
  out.str("");
  print_ai_inventory(out, inv);
  EXPECT_EQ(out.str(), "no AI coding assistants found\n");
  inv.agents.push_back({"Cursor", "/c", 1});
  out.str("");
  print_ai_inventory(out, inv);
  EXPECT_EQ(out.str(),
            "Cursor           1 MCP server(s)\n\nMCP servers:\n  EXTERNAL Cursor         stdio  cmd  [x]\n\n"
            "1 external MCP server(s) — review that each is expected.\n");

  // The item has no name, so a dash holds its column.
  core::inventory::StartupItem odd{"launch_agent", "user", std::nullopt, "/tmp/x", "/p", true, false};
  out.str("");
  print_startup(out, {odd});
  EXPECT_EQ(out.str(), "launch_agent   —                          /tmp/x  ⚠ unusual location\n\n1 startup items (1 in unusual locations)\n");
}

// Names, paths and summaries come from files and programs on the machine:
// what they hold must not reach the terminal as control sequences.
TEST(Output, ControlCharactersFromRepliesAreNeutralised) {
  core::inventory::SoftwareItem app;
  // ESC ] 0 sets the window title and ESC [ 2J clears the screen. Replacing the ESC and BEL
  // characters is enough: the rest is harmless as plain text and stays readable.
  app.name = "\x1b]0;owned\x07\x1b[2J";
  app.path = "/Applications/x.app";
  // U+009B does the work of ESC [ in a single character, so filtering ESC alone would let it
  // through. It is two bytes in UTF-8 but becomes one replacement character.
  app.bundle_id = "a\rb\x7f\u009b1m";
  std::string text = printed(ipc::SoftwareData{{app}}, ipc::req::Software{});
  EXPECT_EQ(text,
            "\uFFFD]0;owned\uFFFD\uFFFD[2J                     —                  a\uFFFDb\uFFFD\uFFFD1m\n"
            "\n1 applications\n");
  // terminal_text is for a single field: a tab becomes a space, and a line feed is replaced like
  // the other controls. terminal_lines below keeps line feeds, for text that may span lines, but
  // still replaces the CR before one.
  EXPECT_EQ(terminal_text("tab\there\nline\r\x1b"), "tab here\uFFFDline\uFFFD\uFFFD");
  EXPECT_EQ(terminal_text("bad \xff byte"), "bad \uFFFD byte");
  EXPECT_EQ(terminal_lines("one\x1b\ntwo\r\n"), "one\uFFFD\ntwo\uFFFD\n");
}

// A file may be named "a<LF>b": printed raw, the second half would stand on
// a line of its own and could pass for another entry.
TEST(Output, LineBreaksInNamesStayOnTheirLine) {
  core::events::Alert a;
  a.verdict.ts = *core::util::DateTime::from_civil({2025, 1, 31, 9, 5, 7, 0});
  a.verdict.severity = core::events::Severity::High;
  a.verdict.detector = core::events::Detector::Yara;
  a.verdict.title = "Bad\nfile";
  a.verdict.subject = core::events::FileSubject{"/tmp/a\nb", std::nullopt};
  // The line feeds left in the text are the printer's own; those in the title and the path are
  // replaced.
  EXPECT_EQ(printed(ipc::AlertsData{{a}}, ipc::req::Alerts{}),
            "9:05:07  high      yara        Bad\uFFFDfile  (alert only)\n    file /tmp/a\uFFFDb\n");

  core::respond::Entry e;
  e.id = *core::util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  e.original_path = "/tmp/a\nb";
  // The reason is cleaned like the path, although it is not a file name.
  e.reason = "yara\r";
  EXPECT_EQ(printed(ipc::QuarantineData{{e}}, ipc::req::QuarantineList{}),
            "67e55044-10b1-426f-9247-bb680e5fe0c8  quarantined  /tmp/a\uFFFDb  (yara\uFFFD)\n");

  core::inventory::StartupItem item{"launch_agent", "user", "x\ny", "/tmp/p\n", "/p", true, false};
  EXPECT_EQ(printed(ipc::StartupData{{item}}, ipc::req::Startup{}),
            "launch_agent   x\uFFFDy                        /tmp/p\uFFFD  ⚠ unusual location\n\n"
            "1 startup items (1 in unusual locations)\n");
}

}  // namespace
}  // namespace velko::cli
