// The console's key handling, confirmations and actions, driven on an `App`
// over a scripted daemon and backend.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "tui/terminal.h"

namespace velko::cli::tui {
namespace {

using namespace testing;

// Presses keys on an `App` wired to a `World` and compares its public state, the recorded requests
// and the clipboard. Daemon calls and confirmed backend commands finish inside `handle_key`, so
// their results can be checked at once. Fleet loads are merely queued: `run_jobs` runs them, and
// the message from `worker_rx` must then go through `apply` before the state changes. Replies have
// to be set before the key or the `run_jobs` call that uses them. The last test stands apart and
// checks how terminal input codes become keys.
TEST(ConsoleMenu, HasTheFleetSectionOnlyWithAnAdminKey) {
  World w;
  App local = make_app(w);
  EXPECT_EQ(local.menu.size(), 13u);
  // Three of the 13 rows are headings or blank lines and cannot be selected.
  EXPECT_EQ(local.selectable.size(), 10u);
  App fleet = make_app(w, true);
  ASSERT_EQ(fleet.menu.size(), 17u);
  EXPECT_EQ(fleet.menu[11].label, "FLEET");
  EXPECT_EQ(fleet.menu[12], (MenuEntry{"  Devices", ViewKind::Devices}));
  EXPECT_EQ(fleet.menu[16], (MenuEntry{"  Add a device", ViewKind::AddDevice}));
  // Rows 0, 10, 11, 14 and 15 are left out. `menu_pos` indexes this list, so position 9 means menu
  // row 12, Devices.
  EXPECT_EQ(fleet.selectable, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16}));
  EXPECT_EQ(fleet.view_kind(), ViewKind::Dashboard);
  EXPECT_EQ(fleet.focus, Focus::Menu);
  for (ViewKind v : {ViewKind::Dashboard, ViewKind::CisPosture, ViewKind::OrgPosture, ViewKind::AddDevice}) {
    select_view(fleet, v);
    EXPECT_EQ(fleet.item_count(), 0u);
  }
}

TEST(ConsoleMenu, MovesBetweenViewsWithoutWrappingAndReloadsEachNewView) {
  World w;
  w.answer_json("alerts", "[]");
  App app = make_app(w);
  app.handle_key(code(KeyCode::Up));  // on Dashboard: nothing
  EXPECT_TRUE(w.requests.empty());
  // A row left over from another view, to show that changing the view sets it back to 0.
  app.row = 3;
  app.handle_key(ch('j'));
  EXPECT_EQ(app.view_kind(), ViewKind::Alerts);
  EXPECT_EQ(app.row, 0u);
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.requests[0], R"({"cmd":"alerts","limit":100})");

  // Moves the selection without a load, so the next key starts from the last view before the gap
  // in the menu.
  select_view(app, ViewKind::StartupItems);
  app.handle_key(code(KeyCode::Down));  // skips the blank row and the heading
  EXPECT_EQ(app.view_kind(), ViewKind::AddDevice);
  w.requests.clear();
  app.handle_key(code(KeyCode::Down));  // the last view: nothing, no reload
  EXPECT_EQ(app.view_kind(), ViewKind::AddDevice);
  EXPECT_TRUE(w.requests.empty());
}

TEST(ConsoleKeys, ContentRowStaysWithinTheList) {
  World w;
  App app = make_app(w);
  select_view(app, ViewKind::Quarantine);
  // Filled in directly, without a daemon call, so the empty request list at the end shows that
  // moving within a list loads nothing.
  app.quarantine = std::get<core::ipc::QuarantineData>(*payload(std::string("[") + kEntryA + "," + kEntryB + "]")).items;
  app.focus = Focus::Content;
  app.handle_key(ch('k'));
  EXPECT_EQ(app.row, 0u);
  app.handle_key(ch('j'));
  // With two entries the last row is 1: `j` goes from 0 to 1 and this second step stays there.
  app.handle_key(code(KeyCode::Down));
  EXPECT_EQ(app.row, 1u);
  app.handle_key(code(KeyCode::Up));
  EXPECT_EQ(app.row, 0u);
  EXPECT_TRUE(w.requests.empty());
}

TEST(ConsoleKeys, FocusKeys) {
  World w;
  App app = make_app(w);
  struct Row {
    Key key;
    Focus before, after;
  } rows[] = {
      {code(KeyCode::Right), Focus::Menu, Focus::Content}, {ch('l'), Focus::Menu, Focus::Content},
      {code(KeyCode::Left), Focus::Content, Focus::Menu},  {ch('h'), Focus::Content, Focus::Menu},
      {code(KeyCode::Tab), Focus::Menu, Focus::Content},   {code(KeyCode::Tab), Focus::Content, Focus::Menu},
      {code(KeyCode::Enter), Focus::Menu, Focus::Content},  // Dashboard
  };
  for (const auto& r : rows) {
    // Set for each case, so that no case depends on where the one before left the focus.
    app.focus = r.before;
    app.handle_key(r.key);
    EXPECT_EQ(app.focus, r.after) << static_cast<int>(r.key.code) << " " << static_cast<char>(r.key.ch);
  }
  // Enter in a view of its own leaves the focus, even when it does nothing.
  select_view(app, ViewKind::Quarantine);
  app.focus = Focus::Menu;
  // The list is empty here, so there is no entry to ask about and no prompt opens.
  app.handle_key(code(KeyCode::Enter));
  EXPECT_EQ(app.focus, Focus::Menu);
  EXPECT_FALSE(app.confirmation);
}

TEST(ConsoleKeys, QuitsOnQButNotWhileConfirming) {
  World w;
  App app = make_app(w);
  app.confirmation = Confirmation{"?", PendingAction{PendingAction::DeleteQuarantined{"x"}}};
  for (Key k : {code(KeyCode::Esc), code(KeyCode::Up), ch('q'), ch('n')}) {
    // Any key answers the prompt and closes it, so each pass needs a new one. While it is open `q`
    // counts as a refusal; after the loop the same key quits.
    app.confirmation = Confirmation{"?", PendingAction{PendingAction::DeleteQuarantined{"x"}}};
    app.handle_key(k);
    EXPECT_FALSE(app.confirmation);
    EXPECT_FALSE(app.quit);
    EXPECT_EQ(app.status_line, "cancelled");
  }
  EXPECT_TRUE(w.requests.empty());
  app.handle_key(ch('q'));
  EXPECT_TRUE(app.quit);
}

// Starts with entry A in row 0 and entry B in row 1, loaded through the daemon and with the focus
// still on the menu. `w` is declared before `app` because the callbacks inside `app` point to it:
// it must be built first and destroyed last.
class QuarantineKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    w.answer_json("quarantine_list", std::string("[") + kEntryA + "," + kEntryB + "]");
    select_view(app, ViewKind::Quarantine);
    // A daemon view loads within this call, with no worker to run. Its request is then cleared so
    // that tests see just their own.
    app.refresh();
    w.requests.clear();
  }
  World w;
  App app = make_app(w);
};

TEST_F(QuarantineKeys, EnterAsksToRestoreAndYesRestoresThenReloads) {
  app.focus = Focus::Content;
  // Moves to row 1, so the prompt and the request below must name entry B.
  app.handle_key(ch('j'));
  app.handle_key(code(KeyCode::Enter));
  ASSERT_TRUE(app.confirmation);
  EXPECT_EQ(app.confirmation->prompt, "Restore quarantined file to /Users/a/b.pkg ?");
  w.answer_json("quarantine_restore", R"({"done":true})");
  // The reload happens inside the same key press as the restore, so the shortened list must be in
  // place before `Y`.
  w.answer_json("quarantine_list", std::string("[") + kEntryA + "]");
  app.handle_key(ch('Y'));
  // The order matters: a list fetched before the restore would still contain the restored entry.
  EXPECT_EQ(w.requests, (std::vector<std::string>{
                            R"({"cmd":"quarantine_restore","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3302"})",
                            R"({"cmd":"quarantine_list"})"}));
  EXPECT_EQ(app.quarantine.size(), 1u);
  // The row was 1, which a list of one entry no longer has.
  EXPECT_EQ(app.row, 0u);
  EXPECT_EQ(app.status_line, "restored");
}

TEST_F(QuarantineKeys, ARefusedRestoreShowsTheDaemonsTextAndReloadsNothing) {
  // Enter asks in this view even though the focus is still on the menu.
  app.handle_key(code(KeyCode::Enter));
  w.fail("quarantine_restore", "quarantine changes require root — run with sudo");
  app.handle_key(ch('y'));
  // The single request is the refused restore; a reload would have added a second one.
  EXPECT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(app.status_line, "error: quarantine changes require root — run with sudo");
}

TEST_F(QuarantineKeys, DeleteWithTheMenuFocusedAsksAboutTheRowAfterEntering) {
  ASSERT_EQ(app.focus, Focus::Menu);
  app.handle_key(ch('d'));
  ASSERT_TRUE(app.confirmation);
  EXPECT_EQ(app.confirmation->prompt, "Permanently DELETE quarantined /Users/a/evil.dmg ?");
  w.answer_json("quarantine_delete", R"({"done":true})");
  w.answer_json("quarantine_list", "[]");  // the last entry went away
  app.handle_key(ch('y'));
  EXPECT_EQ(w.requests[0], R"({"cmd":"quarantine_delete","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})");
  EXPECT_TRUE(app.quarantine.empty());
  EXPECT_EQ(app.status_line, "deleted");
  app.handle_key(ch('d'));  // nothing left to ask about
  EXPECT_FALSE(app.confirmation);
}

TEST(ConsoleKeys, FindingsPopupOpensOnAnApplicationWithFindings) {
  World w;
  App app = make_app(w);
  select_view(app, ViewKind::Software);
  // Row 0 has no bundle id, row 1 has two findings and row 2 has an id that no finding names.
  app.software = std::get<core::ipc::SoftwareData>(*payload(
      R"([{"name":"Safe","path":"/A/Safe.app"},{"name":"Old","bundle_id":"com.old","path":"/A/Old.app"},
          {"name":"Clean","bundle_id":"com.clean","path":"/A/Clean.app"}])")).items;
  app.vulnerabilities = std::get<core::ipc::VulnerabilitiesData>(*payload(
      R"([{"bundle_id":"com.old","cve_id":"CVE-1"},{"bundle_id":"com.x","cve_id":"CVE-2"},
          {"bundle_id":"com.old","cve_id":"CVE-3"}])")).items;
  for (size_t row : {0u, 2u}) {  // no bundle id; no findings
    app.row = row;
    app.handle_key(code(KeyCode::Enter));
    EXPECT_FALSE(app.cve_popup);
  }
  app.row = 1;
  app.handle_key(code(KeyCode::Enter));
  // The popup stores the bundle id and picks its rows by it: CVE-1 and CVE-3 match `com.old`,
  // while CVE-2 belongs to `com.x`, which gives the count of 2.
  ASSERT_EQ(app.cve_popup, "com.old");
  // The row now counts findings instead of applications, so it starts again at 0.
  EXPECT_EQ(app.row, 0u);
  EXPECT_EQ(app.item_count(), 2u);
  app.handle_key(ch('j'));
  app.handle_key(ch('j'));  // stops at the last finding
  EXPECT_EQ(app.row, 1u);
  // If the second `j` had pushed the row on to a hidden 2, this key would just bring it back to 1.
  app.handle_key(ch('k'));  // and moves back at once
  EXPECT_EQ(app.row, 0u);
  // Other keys leave the popup open; Backspace closes it.
  app.handle_key(ch('x'));
  EXPECT_TRUE(app.cve_popup);
  app.handle_key(code(KeyCode::Backspace));
  EXPECT_FALSE(app.cve_popup);
  EXPECT_EQ(app.row, 0u);
  EXPECT_TRUE(w.requests.empty());
}

// A fleet `App` with its device list set directly, so no load is waiting when a test starts. The
// first id contains a space, which shows whether URLs are encoded, and the second device has an
// empty hostname, which shows what stands in for a missing name.
class DeviceKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    select_view(app, ViewKind::Devices);
    app.devices = {
        Json::parse(R"({"id":"dev 1","hostname":"alpha","online":true})"),
        Json::parse(R"({"id":"dev2","hostname":"","last_seen":1799913600})"),
    };
  }
  World w;
  App app = make_app(w, true);
};

TEST_F(DeviceKeys, EnterOpensTheDeviceAndLoadsItsDetail) {
  app.row = 1;
  app.handle_key(code(KeyCode::Enter));
  ASSERT_TRUE(app.device_detail);
  EXPECT_EQ(app.device_detail->id, "dev2");
  // The id stands in for the empty hostname, here and in the scan prompt further down.
  EXPECT_EQ(app.device_detail->name, "dev2");  // empty hostname
  EXPECT_EQ(app.row, 0u);
  EXPECT_TRUE(app.loading);
  EXPECT_EQ(app.status_line, "loading…");
  // Setting the replies after Enter works because the load is still queued; it asks for them in
  // `run_jobs`.
  w.backend_answer(std::string(kBase) + "/v1/devices/dev2/controls",
                   Json::parse(R"({"controls":[{"control":"fw","value":"on","compliant":1}]})"));
  w.backend_answer(std::string(kBase) + "/v1/alerts?device_id=dev2&limit=50", Json::parse(R"({"alerts":[]})"));
  w.run_jobs();
  // The finished job has left the detail untouched so far; `apply` fills it in and ends the
  // loading state.
  auto msg = app.worker_rx.try_recv();
  ASSERT_TRUE(msg);
  app.apply(std::move(*msg));
  EXPECT_EQ(app.device_detail->controls.size(), 1u);
  EXPECT_EQ(app.status_line, "");
  EXPECT_FALSE(app.loading);

  app.handle_key(ch('x'));  // not with a device open
  app.handle_key(code(KeyCode::Down));
  EXPECT_FALSE(app.confirmation);
  app.handle_key(ch('s'));  // about the open device, not the list row
  ASSERT_TRUE(app.confirmation);
  EXPECT_EQ(app.confirmation->prompt, "Run a quick scan on dev2?");
  // An open prompt takes the next key, whatever it is, so it has to be answered before Esc can
  // close the device.
  app.handle_key(ch('n'));
  app.handle_key(code(KeyCode::Esc));
  EXPECT_FALSE(app.device_detail);
  EXPECT_EQ(app.row, 0u);
}

TEST_F(DeviceKeys, ConfirmationPrompts) {
  app.row = 0;
  app.handle_key(ch('S'));
  EXPECT_EQ(app.confirmation->prompt, "Run a full scan on alpha?");
  // Cleared directly, because the next letter would otherwise answer this prompt instead of
  // opening its own.
  app.confirmation.reset();
  app.handle_key(ch('i'));
  EXPECT_EQ(app.confirmation->prompt, "Isolate alpha? This cuts it off the network except Velko's channel.");
  EXPECT_TRUE(std::holds_alternative<PendingAction::IsolateDevice>(app.confirmation->action.kind));
  app.confirmation.reset();
  app.handle_key(ch('u'));
  EXPECT_EQ(app.confirmation->prompt, "Un-isolate alpha?");
  EXPECT_TRUE(std::holds_alternative<PendingAction::UnisolateDevice>(app.confirmation->action.kind));
  app.confirmation.reset();
  app.handle_key(ch('x'));
  // An online device gets this longer warning in place of the one that says how long it has been
  // away.
  EXPECT_EQ(app.confirmation->prompt,
            "alpha is ONLINE. Removing it stops its reporting, but Velko stays installed there — to fully remove a "
            "Mac still in use, run `velko uninstall` on it. Remove anyway?");
  app.confirmation.reset();
  app.row = 5;  // past the list: nothing to ask about
  for (char32_t c : {U's', U'S', U'i', U'u', U'x'}) app.handle_key(ch(c));
  EXPECT_FALSE(app.confirmation);
}

// The age is the world's clock, 1800000000, minus `last_seen`, in whole days of 86400 s: 172800 s
// gives 2 days, while 86399 s gives 0 and reads as offline, as does a time in the future. Fields
// of the wrong JSON type count as absent, so `"online":"yes"` with a quoted time means the device
// never reported.
TEST_F(DeviceKeys, RemovalPromptNamesHowLongTheDeviceHasBeenAway) {
  struct Row {
    std::string device;
    std::string state;
  } rows[] = {
      {R"({"id":"d","hostname":"h","last_seen":1799913600})", "not seen for 1 day"},   // exactly 86400 s
      {R"({"id":"d","hostname":"h","last_seen":1799827200})", "not seen for 2 days"},  // 172800 s
      {R"({"id":"d","hostname":"h","last_seen":1799913601})", "offline"},              // 86399 s
      {R"({"id":"d","hostname":"h","last_seen":1900000000})", "offline"},              // in the future
      {R"({"id":"d","hostname":"h","online":false})", "never reported"},
      {R"({"id":"d","hostname":"h","online":"yes","last_seen":"1799913600"})", "never reported"},
      {R"({"id":"d","hostname":"h","last_seen":-9223372036854775807})", "not seen for 106751991167300 days"},
  };
  // In the last case the true age, 1800000000 + 9223372036854775807 s, does not fit in 64 bits. It
  // is held at 9223372036854775807, and dividing that by 86400 gives the 106751991167300 days
  // expected.
  for (const auto& r : rows) {
    app.devices = {Json::parse(r.device)};
    app.row = 0;
    app.handle_key(ch('x'));
    ASSERT_TRUE(app.confirmation) << r.device;
    EXPECT_EQ(app.confirmation->prompt, "Remove h from the organization (" + r.state +
                                            ")? It disappears from the fleet and from evidence reports; its alert "
                                            "history is kept.")
        << r.device;
    app.confirmation.reset();
  }
}

TEST_F(DeviceKeys, ConfirmedDeviceActionsSendTheirCommandsAndReload) {
  // The id `dev 1` must reach the URL percent-encoded; an unencoded request would find no reply
  // under this key.
  std::string cmd_url = std::string(kBase) + "/v1/devices/dev%201/command";
  w.backend_answer(cmd_url, Json::parse("{}"));
  struct Row {
    char32_t key;
    std::string body, status;
  } rows[] = {
      {U's', R"({"command":"scan","args":{"profile":"quick"}})", "quick scan requested"},
      {U'S', R"({"command":"scan","args":{"profile":"full"}})", "full scan requested"},
      {U'i', R"({"command":"isolate"})", "isolation requested"},
      {U'u', R"({"command":"unisolate"})", "un-isolation requested"},
  };
  for (const auto& r : rows) {
    w.backend_requests.clear();
    app.row = 0;
    app.handle_key(ch(r.key));
    app.handle_key(ch('y'));
    ASSERT_FALSE(w.backend_requests.empty());
    // The command is sent while `y` is handled, so it is recorded although no job has run.
    EXPECT_EQ(w.backend_requests[0], "POST " + cmd_url + " " + r.body);
    // The list is reloaded on a worker; the result text replaces "loading…".
    EXPECT_EQ(w.jobs.size(), 1u);
    // Dropping the reload unrun keeps both devices in the list for the next pass and lets the job
    // count start from zero again.
    w.jobs.clear();
    EXPECT_EQ(app.status_line, r.status);
  }
  // A string in place of JSON makes the backend call fail with that text.
  w.backend_answer(cmd_url, std::string("device is offline"));
  app.handle_key(ch('s'));
  app.handle_key(ch('y'));
  EXPECT_EQ(app.status_line, "error: device is offline");
  EXPECT_TRUE(w.jobs.empty());  // nothing reloaded
}

TEST_F(DeviceKeys, RemovalReportsAMacThatStillRunsTheAgent) {
  std::string url = std::string(kBase) + "/v1/devices/dev%201";
  w.backend_answer(url, Json::parse(R"({"was_online":true})"));
  app.handle_key(ch('x'));
  app.handle_key(ch('y'));
  // The reload is still waiting in `jobs`, so its GET is missing from this list.
  EXPECT_EQ(w.backend_requests, (std::vector<std::string>{"DELETE " + url}));
  EXPECT_EQ(app.status_line, "removed — that Mac still has Velko installed; run `velko uninstall` on it");
  // `was_online` has to be the JSON value true; the number 1 gives the plain message. The device
  // can be asked about again because the queued reload has not replaced the list.
  w.backend_answer(url, Json::parse(R"({"was_online":1})"));
  app.handle_key(ch('x'));
  app.handle_key(ch('y'));
  EXPECT_EQ(app.status_line, "removed");
}

TEST(ConsoleCopyKeys, JoinCommand) {
  World w;
  {
    App app = make_app(w);
    select_view(app, ViewKind::AddDevice);
    app.handle_key(ch('c'));
    EXPECT_EQ(app.status_line, "no join token to copy");
    // Without a token the key stops before the backend is asked.
    EXPECT_TRUE(w.join_checks.empty());
  }
  App app = make_app(w, false, "vkj_token");
  select_view(app, ViewKind::AddDevice);
  w.join_valid = false;
  app.handle_key(ch('c'));
  EXPECT_EQ(app.status_line, "join token was rotated — run `velko rotate-join` to mint a new one");
  EXPECT_TRUE(w.clipboard.empty());
  // Just a clear "no" blocks the copy. An empty value means the check got no answer, and the
  // command is copied as if the token were valid.
  for (std::optional<bool> valid : {std::optional<bool>(true), std::optional<bool>()}) {  // valid; unreachable
    w.join_valid = valid;
    // Cleared so that the text of the previous pass cannot satisfy the check.
    app.status_line.clear();
    app.handle_key(ch('c'));
    EXPECT_EQ(app.status_line, "join command copied to clipboard");
  }
  // One check for the rotated token and two from the loop: the token is checked again at each key
  // press, with no result kept.
  EXPECT_EQ(w.join_checks, (std::vector<std::string>{"vkj_token", "vkj_token", "vkj_token"}));
  ASSERT_EQ(w.clipboard.size(), 2u);
  EXPECT_EQ(w.clipboard[0], "curl -sSf https://get.velko.ai/install.sh | sh -s -- --join vkj_token");
  // The token check still gives no answer here, so the key gets as far as the clipboard, whose
  // error text is shown.
  w.clipboard_error = "pbcopy not available";
  app.handle_key(ch('c'));
  EXPECT_EQ(app.status_line, "error: pbcopy not available");
}

TEST(ConsoleCopyKeys, AssistantCommandsNeedTheAdminKey) {
  World w;
  App local = make_app(w);
  select_view(local, ViewKind::AddDevice);
  for (char32_t c : {U'a', U'm'}) {
    local.status_line.clear();
    local.handle_key(ch(c));
    EXPECT_EQ(local.status_line, "no admin token on this Mac");
  }
  App fleet = make_app(w, true);
  select_view(fleet, ViewKind::AddDevice);
  fleet.handle_key(ch('a'));
  EXPECT_EQ(fleet.status_line, "connect command (with token) copied to clipboard");
  fleet.handle_key(ch('m'));
  EXPECT_EQ(fleet.status_line, "Claude Code command copied to clipboard");
  // Both apps share this clipboard, so a list of exactly two entries also shows that the one
  // without an admin key copied nothing.
  EXPECT_EQ(w.clipboard, (std::vector<std::string>{
                             "velko connect",
                             "claude mcp add --scope user --transport http velko https://mcp.velko.ai/mcp --header "
                             "\"Authorization: Bearer vka_secret\""}));
  // Elsewhere the letters do nothing.
  select_view(fleet, ViewKind::Dashboard);
  w.clipboard.clear();
  for (char32_t c : {U'a', U'm', U'c', U'd', U'x'}) fleet.handle_key(ch(c));
  EXPECT_TRUE(w.clipboard.empty());
  EXPECT_FALSE(fleet.confirmation);
}

// Codes with a key of their own come first: 0x0d is Enter although it is also Control-M. Other
// control codes become the letter 0x60 higher, so 0x11 gives 0x71, `q`, and newline, 0x0a, gives
// `j` and not Enter. Code 0x1c lies above the letters and maps 0x18 higher, to 0x34, the digit
// `4`. Printable characters, including those beyond ASCII, pass through unchanged.
TEST(ConsoleTerminalKeys, InputCodesMapAsARawTerminalSendsThem) {
  struct Row {
    unsigned code;
    Key key;
  } rows[] = {
      {'\r', code(KeyCode::Enter)},   {'\t', code(KeyCode::Tab)},   {0x7f, code(KeyCode::Backspace)},
      {0x1b, code(KeyCode::Esc)},     {0x11, ch('q')},              // Control-Q quits
      {0x03, ch('c')},                // Control-C copies the join command
      {0x08, ch('h')},                {'\n', ch('j')},              {'S', ch('S')},
      {0x00e9, ch(U'é')},             {0x1c, ch('4')},
  };
  for (const auto& r : rows) EXPECT_EQ(key_from_input(false, r.code), r.key) << r.code;
}

}  // namespace
}  // namespace velko::cli::tui
