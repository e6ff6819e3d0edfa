// Loading the console's views: the daemon views, the fleet workers and their
// messages, the software rescan, and the display helpers.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "tui/console.h"
#include "tui/data.h"

namespace velko::cli::tui {
namespace {

using namespace testing;

// A full status reply, for tests that need the Dashboard to load without an error.
const char* const kStatus =
    R"({"realtime_protection":true,"security_profile":"balanced","yara_rules":1,"sigma_rules":2,)"
    R"("sigma_self_test_ok":true,"recent_alerts":false,"org_id":"org-1"})";

// Each row starts with a new World and App, so the list holds just what one refresh of that view
// sent, in order. Software sends two requests, and Add device sends none because it shows nothing
// from the daemon.
TEST(ConsoleLoad, EachDaemonViewSendsItsRequest) {
  struct Row {
    ViewKind view;
    std::vector<std::string> requests;
  } rows[] = {
      {ViewKind::Dashboard, {R"({"cmd":"status"})"}},
      {ViewKind::Alerts, {R"({"cmd":"alerts","limit":100})"}},
      {ViewKind::Quarantine, {R"({"cmd":"quarantine_list"})"}},
      {ViewKind::CisPosture, {R"({"cmd":"cis_status"})"}},
      {ViewKind::AiAgents, {R"({"cmd":"ai_inventory"})"}},
      {ViewKind::AiActivity, {R"({"cmd":"ai_activity","limit":200})"}},
      {ViewKind::Software, {R"({"cmd":"software","refresh":false})", R"({"cmd":"vulnerabilities"})"}},
      {ViewKind::Extensions, {R"({"cmd":"extensions","refresh":false})"}},
      {ViewKind::StartupItems, {R"({"cmd":"startup","refresh":false})"}},
      {ViewKind::AddDevice, {}},
  };
  for (const auto& r : rows) {
    World w;
    App app = make_app(w);
    select_view(app, r.view);
    app.refresh();
    EXPECT_EQ(w.requests, r.requests) << static_cast<int>(r.view);
  }
}

// One App goes through several views. Each reply takes the place of what that view held before,
// and an empty list counts as a reply, so the old entries do not linger.
TEST(ConsoleLoad, RepliesReplaceTheStoredDataAndAnEmptyListEmptiesIt) {
  World w;
  App app = make_app(w);
  w.answer_json("status", kStatus);
  app.refresh();
  ASSERT_TRUE(app.agent_status);
  EXPECT_EQ(app.agent_status->org_id, "org-1");
  EXPECT_EQ(app.status_line, "");

  w.answer_json("quarantine_list", std::string("[") + kEntryA + "]");
  select_view(app, ViewKind::Quarantine);
  app.refresh();
  EXPECT_EQ(app.quarantine.size(), 1u);
  // An empty array has no fields that tell one kind of list from another. The view has to accept
  // it as its own empty list, or the last quarantined file would stay on screen after it was gone.
  w.answer_json("quarantine_list", "[]");  // decoded as the alerts kind
  app.refresh();
  EXPECT_TRUE(app.quarantine.empty());

  w.answer_json("cis_status", R"({"passing":7,"total":9})");
  select_view(app, ViewKind::CisPosture);
  app.refresh();
  ASSERT_TRUE(app.cis_summary);
  EXPECT_EQ(app.cis_summary->passing, 7u);

  w.answer_json("ai_inventory",
                R"({"agents":[],"servers":[{"agent":"Cursor","name":"x","transport":"stdio","endpoint":"",)"
                R"("is_velko":false}]})");
  select_view(app, ViewKind::AiAgents);
  app.refresh();
  // The reply has no agents and one server, so the count of 1 shows that servers are selectable
  // items of this view too.
  EXPECT_EQ(app.item_count(), 1u);

  // Another kind of payload leaves the list as it was and is not reported.
  app.startup = std::get<core::ipc::StartupData>(*payload(
      R"([{"kind":"cron","scope":"user","path":"/p","run_at_load":false,"disabled":false}])")).items;
  w.answer_json("startup", R"({"done":true})");
  select_view(app, ViewKind::StartupItems);
  app.refresh();
  EXPECT_EQ(app.startup.size(), 1u);
  w.answer_json("startup", "[]");
  app.refresh();
  EXPECT_TRUE(app.startup.empty());
}

// Goes through three kinds of failure on views that report them: no daemon, a reply of the wrong
// kind, and an error text from the daemon, which is shown word for word after "error: ".
TEST(ConsoleLoad, DaemonFailures) {
  World w;  // answers nothing: an unreachable daemon
  App app = make_app(w);
  app.refresh();
  EXPECT_EQ(app.status_line, "error: agent not reachable (is it running?)");
  // This is a well-formed reply, but not a status. The Dashboard reports that, unlike the Startup
  // items view, which passes over a reply of another kind.
  w.answer_json("status", R"({"pong":true})");
  app.refresh();
  EXPECT_EQ(app.status_line, "error: unexpected reply");
  w.fail("alerts", "this data belongs to the person signed in at this Mac — run as that person or with sudo");
  select_view(app, ViewKind::Alerts);
  app.refresh();
  EXPECT_EQ(app.status_line,
            "error: this data belongs to the person signed in at this Mac — run as that person or with sudo");

  // Software, Extensions and Startup items keep their data and report nothing.
  app.software = std::get<core::ipc::SoftwareData>(*payload(R"([{"name":"A","path":"/A.app"}])")).items;
  select_view(app, ViewKind::Software);
  app.refresh();
  EXPECT_EQ(app.software.size(), 1u);
  // The error left by the Alerts view is gone as well, so a quiet failure here does not look like
  // a fresh one.
  EXPECT_EQ(app.status_line, "");
  EXPECT_EQ(w.requests.back(), R"({"cmd":"vulnerabilities"})");  // sent whatever the first gave
}

// The status line tells three outcomes apart: a new software list, an answer that is no list, and
// a failed request.
TEST(ConsoleLoad, RescanSoftware) {
  World w;
  App app = make_app(w);
  select_view(app, ViewKind::Software);
  // Row 2 lies past the end of both the old list of one and the new empty list. It is still 2
  // afterwards, so a rescan does not move the selection.
  app.row = 2;
  w.answer_json("software", "[]");
  w.answer_json("vulnerabilities", R"([{"bundle_id":"b","cve_id":"CVE-1"}])");
  app.software = std::get<core::ipc::SoftwareData>(*payload(R"([{"name":"A","path":"/A.app"}])")).items;
  // The key goes through the ordinary key handling here, which ties r to the rescan; the later
  // steps call rescan_software directly.
  app.handle_key(ch('r'));
  EXPECT_EQ(w.requests, (std::vector<std::string>{R"({"cmd":"software","refresh":true})", R"({"cmd":"vulnerabilities"})"}));
  EXPECT_TRUE(app.software.empty());
  EXPECT_EQ(app.vulnerabilities.size(), 1u);
  EXPECT_EQ(app.row, 2u);
  EXPECT_EQ(app.status_line, "rescanned — re-checking vulnerabilities (updates in a moment; press r again to see)");
  // The software request is accepted without a list and the vulnerability request fails. The line
  // then says only that a rescan was requested, and the finding loaded before is kept.
  w.answer_json("software", R"({"done":true})");
  w.fail("vulnerabilities", "agent error");
  app.rescan_software();
  EXPECT_EQ(app.status_line, "rescan requested");
  EXPECT_EQ(app.vulnerabilities.size(), 1u);
  w.fail("software", "agent not reachable (is it running?)");
  app.rescan_software();
  EXPECT_EQ(app.status_line, "rescan failed: agent not reachable (is it running?)");
}

// Workers do not run by themselves in this World: their jobs wait in a list until run_jobs, which
// lets the test look at the console while both loads are still under way.
TEST(ConsoleFleetLoad, TwoWorkersShowLoadingUntilTheFirstMessage) {
  World w;
  App app = make_app(w, true);
  app.devices = {Json::parse(R"({"id":"old"})")};
  select_view(app, ViewKind::Devices);
  app.refresh();
  app.refresh();
  // A refresh during a load starts another worker instead of being dropped, so two jobs wait.
  EXPECT_EQ(w.jobs.size(), 2u);
  EXPECT_TRUE(app.loading);
  EXPECT_EQ(app.status_line, "loading…");
  EXPECT_EQ(app.devices.size(), 1u);  // the previous data until a message arrives

  w.backend_answer(std::string(kBase) + "/v1/devices", Json::parse(R"({"org_id":"o","devices":[{"id":"a"},{"id":"b"}]})"));
  w.run_jobs();
  auto first = app.worker_rx.try_recv();
  ASSERT_TRUE(first);
  app.apply(std::move(*first));
  // The first message ends the loading state although the second worker's message is still in the
  // channel.
  EXPECT_FALSE(app.loading);
  EXPECT_EQ(app.status_line, "");
  EXPECT_EQ(app.devices.size(), 2u);
  ASSERT_TRUE(app.worker_rx.try_recv());
  // Each worker sends one message, so after two there is nothing left.
  EXPECT_FALSE(app.worker_rx.try_recv());
}

TEST(ConsoleFleetLoad, DeviceListReplies) {
  World w;
  App app = make_app(w, true);
  select_view(app, ViewKind::Devices);
  // One whole load: start the worker, run it, take its message and apply it. Nothing changes in
  // the App's lists until the last step. A failed ASSERT leaves only this lambda, not the test.
  auto load = [&] {
    app.refresh();
    w.run_jobs();
    auto m = app.worker_rx.try_recv();
    ASSERT_TRUE(m);
    app.apply(std::move(*m));
  };
  std::string url = std::string(kBase) + "/v1/devices";
  w.backend_answer(url, Json::parse(R"({"devices":[{"id":"a"}]})"));
  load();
  EXPECT_EQ(app.devices.size(), 1u);
  // A failed request keeps the devices already shown and puts the error in the status line.
  w.backend_answer(url, std::string("HTTP 502"));
  load();
  EXPECT_EQ(app.devices.size(), 1u);
  EXPECT_EQ(app.status_line, "error: HTTP 502");
  // A reply that came but holds no array is treated as an empty list, not as an error, so here the
  // old device does go.
  w.backend_answer(url, Json::parse(R"({"devices":{"id":"a"}})"));  // no array
  load();
  EXPECT_TRUE(app.devices.empty());
  EXPECT_EQ(app.status_line, "");

  select_view(app, ViewKind::OrgPosture);
  // The posture reply is kept as a whole JSON object, and its "devices" is a number here, not the
  // list that the Devices view reads.
  w.backend_answer(std::string(kBase) + "/v1/posture", Json::parse(R"({"devices":3,"passing":1,"total":2})"));
  load();
  ASSERT_TRUE(app.org_posture);
  EXPECT_EQ((*app.org_posture)["total"], 2);
}

// Every detail message carries the id it was loaded for. The user may have opened another device
// meanwhile, and without the comparison the new device would show the old one's controls and
// alerts.
TEST(ConsoleFleetLoad, DetailMessagesReachOnlyTheDeviceTheyWereLoadedFor) {
  World w;
  App app = make_app(w, true);
  select_view(app, ViewKind::Devices);
  app.device_detail = DeviceDetail{"a/b", "host", {}, {}};
  app.reload_device_detail();
  // The slash in the id "a/b" must be sent as %2F. Left as it is, it would split the path into one
  // more segment and name another resource.
  w.backend_answer(std::string(kBase) + "/v1/devices/a%2Fb/controls", Json::parse(R"({"controls":[1]})"));
  w.backend_answer(std::string(kBase) + "/v1/alerts?device_id=a%2Fb&limit=50", Json::parse(R"({"alerts":[1,2]})"));
  w.run_jobs();
  // Another device is opened after the worker has finished but before its message is applied, so
  // the message for "a/b" is dropped.
  app.device_detail = DeviceDetail{"other", "other", {}, {}};
  app.apply(std::move(*app.worker_rx.try_recv()));
  EXPECT_TRUE(app.device_detail->controls.empty());

  // The same kind of message with the id of the open device does fill the lists.
  app.apply(LoadResult{LoadResult::DeviceDetail{"other", LoadResult::DeviceDetail::Lists{{Json(1)}, {}}}});
  EXPECT_EQ(app.device_detail->controls.size(), 1u);
  // An error is shown whichever device is open; the data stay.
  app.apply(LoadResult{LoadResult::DeviceDetail{"gone", std::string("HTTP 404")}});
  EXPECT_EQ(app.status_line, "error: HTTP 404");
  EXPECT_EQ(app.device_detail->controls.size(), 1u);

  // Both requests are made; the controls request's failure is the one shown.
  w.backend_requests.clear();
  app.device_detail = DeviceDetail{"x", "x", {}, {}};
  // Only the alerts URL has an answer, and that is a failure. The controls request for "x" gets
  // this World's connection error, so the two failures have different texts and the test can tell
  // which one is shown.
  w.backend_answer(std::string(kBase) + "/v1/alerts?device_id=x&limit=50", std::string("alerts down"));
  app.reload_device_detail();
  w.run_jobs();
  EXPECT_EQ(w.backend_requests.size(), 2u);
  app.apply(std::move(*app.worker_rx.try_recv()));
  EXPECT_EQ(app.status_line, "error: Could not connect to server");
}

// The App is held in an optional so that it can be destroyed while the worker's job is still
// waiting. A worker therefore must not touch the App, only its own end of the channel.
TEST(ConsoleFleetLoad, RefreshClosesTheDeviceAndALateWorkerFindsNoConsole) {
  World w;
  std::optional<App> app(make_app(w, true));
  select_view(*app, ViewKind::Devices);
  app->device_detail = DeviceDetail{"a", "a", {}, {}};
  app->refresh();
  EXPECT_FALSE(app->device_detail);
  app.reset();  // the console ended before the worker finished
  w.run_jobs();  // its send fails quietly
}

// Checks the order within a turn of the loop: apply what has arrived, draw, then wait for a key.
TEST(ConsoleLoop, AppliesWaitingMessagesBeforeDrawingAndEndsOnQ) {
  struct FakeTerminal : ConsoleTerminal {
    std::deque<CliResult<std::optional<Key>>> input;
    // The status line as it stood at each draw, which shows what had been applied by then. The app
    // pointer has to be set before the loop runs.
    std::vector<std::string> statuses_at_draw;
    App* app = nullptr;
    std::pair<int, int> size() override { return {80, 24}; }
    std::optional<CliError> draw(const Screen&) override {
      statuses_at_draw.push_back(app->status_line);
      return std::nullopt;
    }
    CliResult<std::optional<Key>> next_key(std::chrono::milliseconds timeout) override {
      EXPECT_EQ(timeout, kKeyWait);
      // Running out of input is an error, so a loop that did not stop at q would end with a failed
      // expectation instead of going on for ever.
      if (input.empty()) return CliError("no more input");
      auto k = std::move(input.front());
      input.pop_front();
      return k;
    }
  };
  World w;
  App app = make_app(w, true);
  FakeTerminal t;
  t.app = &app;
  app.loading = true;
  app.status_line = "loading…";
  (void)app.worker_tx.send(LoadResult{LoadResult::Devices{std::string("first")}});
  (void)app.worker_tx.send(LoadResult{LoadResult::Devices{std::string("second")}});
  // A wait that timed out, a key that changes nothing in the status line, and the key that quits:
  // three turns, so three draws.
  t.input = {std::optional<Key>{}, std::optional<Key>{ch('x')}, std::optional<Key>{ch('q')}};
  EXPECT_FALSE(run_console(t, app));
  EXPECT_TRUE(app.quit);
  // Both messages were applied before the first frame; a turn without a key
  // draws again.
  EXPECT_EQ(t.statuses_at_draw, (std::vector<std::string>{"error: second", "error: second", "error: second"}));

  // A terminal error ends the loop and is handed to the caller, whereas quitting with q gives no
  // error.
  App again = make_app(w);
  FakeTerminal broken;
  broken.app = &again;
  auto e = run_console(broken, again);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "no more input");
}

// Strings come back as they are and whole numbers as decimal text; everything else, and a key that
// is missing, gives an empty string. So does 18446744073709551615, which is too big for a signed
// 64-bit integer, and so does a value that is not an object.
TEST(ConsoleData, JsonText) {
  Json obj = Json::parse(
      R"({"s":"text","i":1700000000,"neg":-5,"big":18446744073709551615,"f":1.5,"b":true,"n":null,"a":[1],"o":{}})");
  struct Row {
    std::string key, text;
  } rows[] = {{"s", "text"}, {"i", "1700000000"}, {"neg", "-5"}, {"big", ""}, {"f", ""},
              {"b", ""},     {"n", ""},           {"a", ""},     {"o", ""},   {"missing", ""}};
  for (const auto& r : rows) EXPECT_EQ(json_text(obj, r.key), r.text) << r.key;
  EXPECT_EQ(json_text(Json::parse("[1]"), "0"), "");
}

// The text is split at dots and at the hyphen, and a piece that is no number counts as 0:
// "1.2-beta" gives 1, 2, 0. A leading plus is accepted, so "+3" is 3, while a lone plus and a
// number too big to hold both give 0.
TEST(ConsoleData, VersionKeys) {
  EXPECT_EQ(version_key(""), (VersionKey{0}));
  EXPECT_EQ(version_key("14.2.1"), (VersionKey{14, 2, 1}));
  EXPECT_EQ(version_key("1.2-beta"), (VersionKey{1, 2, 0}));
  EXPECT_EQ(version_key("1..2"), (VersionKey{1, 0, 2}));
  EXPECT_EQ(version_key("+3.+.99999999999999999999"), (VersionKey{3, 0, 0}));
  // Compared as numbers, 10 is above 9, which a comparison of the texts would get wrong. When one
  // key is the beginning of the other, the shorter is the lower.
  EXPECT_GT(version_key("10.0"), version_key("9.9.9"));
  EXPECT_LT(version_key("1.2"), version_key("1.2.0"));
}

TEST(ConsoleData, VulnSummary) {
  auto findings = [](std::string_view json) {
    return std::get<core::ipc::VulnerabilitiesData>(*payload(json)).items;
  };
  struct Row {
    std::string findings;
    std::optional<std::string> fixed_in;
  } rows[] = {
      {R"([{"bundle_id":"a","cve_id":"1","fixed_in":"13.1, 12.9"},{"bundle_id":"a","cve_id":"2","fixed_in":"13.1.0"}])",
       "13.1.0"},
      {R"([{"bundle_id":"a","cve_id":"1","fixed_in":"02.0"},{"bundle_id":"a","cve_id":"2","fixed_in":"2.0"}])", "2.0"},
      {R"([{"bundle_id":"a","cve_id":"1","fixed_in":"n/a"}])", std::nullopt},
      {R"([{"bundle_id":"a","cve_id":"1","fixed_in":" 4.5 ,x"}])", "4.5"},
      {R"([{"bundle_id":"a","cve_id":"1","fixed_in":"x, 3"},{"bundle_id":"b","cve_id":"2","fixed_in":"9"}])", "3"},
  };
  for (const auto& r : rows) EXPECT_EQ(vuln_summary(findings(r.findings), "a").fixed_in, r.fixed_in) << r.findings;

  auto f = findings(R"([{"bundle_id":"a","cve_id":"1","severity":"Critical","kev":true},
                        {"bundle_id":"a","cve_id":"2","severity":"critical"},{"bundle_id":"b","cve_id":"3","kev":true}])");
  // Two findings for "a", one of them known to be exploited. Only one counts as critical although
  // both say so, since "Critical" and "critical" are not treated as the same severity.
  EXPECT_EQ(vuln_summary(f, "a"), (VulnSummary{2, 1, 1, std::nullopt}));
  EXPECT_EQ(vuln_summary(f, "none"), VulnSummary{});
  auto mine = vulns_for_app(f, "a");
  ASSERT_EQ(mine.size(), 2u);
  // The result points into the list that was passed in, so that list must stay alive and unchanged
  // for as long as the pointers are used.
  EXPECT_EQ(mine[1], &f[1]);
}

}  // namespace
}  // namespace velko::cli::tui
