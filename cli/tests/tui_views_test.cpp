// The console's frame and views, drawn from chosen states into a screen of a
// fixed size and compared with the expected rows and styles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/views.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::cli::tui {
namespace {

namespace ev = core::events;
namespace inv = core::inventory;

// The clock of every test here: make_app installs it in the app and draw_content passes it to
// draw_view. Ages such as "dormant 30d" are therefore exact and do not depend on when the tests
// run.
constexpr int64_t kNow = 1700000000;
// Handing this key to the settings is what turns on the fleet part of the menu. Its last four
// characters are what the add-device page may show.
constexpr const char* kAdminKey = "vka_0123456789abcdef";

const Style kPlain{};
// Equal in value to kRowSelected, but kept apart so that each expectation says which highlight it
// means.
const Style kMenuSelected{Color::Black, Color::Cyan, false, false};
const Style kRowSelected{Color::Black, Color::Cyan, false, false};
// The selected table row while the menu holds the focus. A new App starts with the focus on the
// menu, so tests that leave the focus alone expect this style and not kRowSelected.
const Style kRowSelectedMenuFocus{Color::DarkGray, Color::Default, false, true};

// Screen rows are padded to the full width; dropping the padding keeps the expected literals
// short. Where trailing blanks matter, the tests read row_text directly.
std::string trim_end(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Both draw functions replace screen_, and find, style_of, style_after and on_screen look only at
// that last drawing. After changing the app, a test must draw again before it asks about styles,
// or it checks the earlier frame.
class ConsoleView : public ::testing::Test {
 protected:
  // Only the clock of the io hooks is set. The tests do not load anything; they assign the app's
  // fields directly and then draw.
  static App make_app(bool fleet, std::optional<std::string> join_token = std::nullopt) {
    ConsoleSettings s{"/tmp/velko-test.sock", "https://backend.test",
                      fleet ? std::optional<std::string>(kAdminKey) : std::nullopt, std::move(join_token)};
    ConsoleIo io;
    io.now = [] { return kNow; };
    return App(std::move(s), std::move(io));
  }

  static void open(App& app, ViewKind view) {
    // menu_pos is an index into selectable, whose elements are in turn indices into menu, so a
    // view has to be looked up through both. Only the menu position changes here: row, focus and
    // any open detail keep their values from before.
    for (size_t i = 0; i < app.selectable.size(); ++i)
      if (app.menu[app.selectable[i]].view == view) app.menu_pos = i;
    // Catches a view that this app's menu does not offer, such as a fleet view without an admin
    // key. A fatal assertion in a helper leaves only the helper, so the calling test goes on after
    // the failure is recorded.
    ASSERT_EQ(app.view_kind(), view);
  }

  // The rows of the frame, trailing blanks removed.
  std::vector<std::string> draw(const App& app, int width, int height) {
    // A new screen for each frame, so that nothing of an earlier drawing can satisfy or spoil an
    // expectation.
    screen_ = Screen(width, height);
    render(app, screen_);
    std::vector<std::string> rows;
    for (int y = 0; y < height; ++y) rows.push_back(trim_end(screen_.row_text(y)));
    return rows;
  }

  // The rows of the content pane alone, drawn into `area` of a screen of
  // that size.
  std::vector<std::string> draw_content(const App& app, int width, int height) {
    screen_ = Screen(width, height);
    // The view gets the whole screen as its area, without header, menu or footer. Widths in these
    // tests are therefore the pane's own, and its border starts at cell 0,0.
    draw_view(screen_, app, screen_.area(), kNow);
    std::vector<std::string> rows;
    for (int y = 0; y < height; ++y) rows.push_back(trim_end(screen_.row_text(y)));
    return rows;
  }

  // The cell where `text` first begins on the screen.
  std::optional<std::pair<int, int>> find(std::string_view text) const {
    // Searches row by row from the top left, so a text that occurs twice is found at its upper
    // place. Tests that want the lower one must pass a longer text that tells the two apart. A
    // match cannot run over the end of a row.
    for (int y = 0; y < screen_.height(); ++y) {
      for (int x = 0; x < screen_.width(); ++x) {
        // Cells are joined until the run has at least as many bytes as the text, then compared as
        // a prefix, since the last cell may bring more bytes than needed. A cell with empty text
        // adds nothing to the run; accepting it as a start would report a place one cell before
        // the text and return the wrong style.
        std::string run;
        for (int k = x; k < screen_.width() && run.size() < text.size(); ++k) run += screen_.cell(k, y).text;
        if (run.rfind(text, 0) == 0 && !screen_.cell(x, y).text.empty()) return std::pair{x, y};
      }
    }
    return std::nullopt;
  }

  Style style_of(std::string_view text) const {
    auto at = find(text);
    // A missing text fails the test without ending it, so the fallback below avoids dereferencing
    // an empty result.
    EXPECT_TRUE(at.has_value()) << "not on the screen: " << text;
    return at ? screen_.cell(at->first, at->second).style : Style{};
  }

  // The style of the cell just after `prefix`.
  Style style_after(std::string_view prefix) const {
    auto at = find(prefix);
    EXPECT_TRUE(at.has_value()) << "not on the screen: " << prefix;
    if (!at) return Style{};
    // Advances cell by cell until the bytes of the prefix are used up, which leaves x on the first
    // cell behind it. Counting bytes of cell text rather than columns keeps this right for
    // prefixes with multi-byte characters.
    int x = at->first;
    std::string run;
    while (run.size() < prefix.size()) run += screen_.cell(x++, at->second).text;
    return screen_.cell(x, at->second).style;
  }

  bool on_screen(std::string_view text) const { return find(text).has_value(); }

  Screen screen_{0, 0};
};

// A healthy agent with every optional value filled in. Tests change single fields from here, so a
// new field with a visible fallback needs a value here as well.
core::AgentStatus sample_status() {
  core::AgentStatus s;
  s.realtime_protection = true;
  s.security_profile = "balanced";
  s.full_disk_access = true;
  // The false flag of the second entry is what draws its value in red with a ⚠. Its name has 19
  // characters and overruns the 13-column label, so value and label touch on the dashboard.
  s.protections = {{"firewall", "on", true, 0}, {"protection.firewall", "off", false, 0}};
  s.sigma_rules = 42;
  s.sigma_self_test_ok = true;
  s.yara_rules = 7;
  s.signatures = 1234;
  s.content_version = 9;
  s.version = "0.3.84";
  s.build = 17;
  return s;
}

// The time must be valid RFC 3339, because the parse result is dereferenced without a check.
// Details default to JSON null, which makes the table fall back to the action.
ev::Alert alert_at(const char* rfc3339, ev::Severity severity, std::string title, ev::Action action,
                   core::util::Json details = nullptr) {
  ev::Alert a;
  a.verdict.ts = *core::util::parse_rfc3339(rfc3339);
  a.verdict.severity = severity;
  a.verdict.title = std::move(title);
  a.verdict.details = std::move(details);
  a.action = action;
  return a;
}

TEST_F(ConsoleView, FirstFrameBeforeTheStatusReply) {
  App app = make_app(false);
  // The 20 rows divide into 3 for the header, 16 for the body and 1 for the hints; the 80 columns
  // into 22 for the menu and 58 for the content. Without an admin key the menu has no FLEET
  // section.
  const std::vector<std::string> expected = {
      "┌──────────────────────────────────────────────────────────────────────────────┐",
      "│ Velko  … connecting                                                          │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "┌ menu ──────────────┐┌ Dashboard — this Mac ──────────────────────────────────┐",
      "│LOCAL               ││connecting to the local agent…                          │",
      "│  Dashboard         ││                                                        │",
      "│  Alerts            ││                                                        │",
      "│  Quarantine        ││                                                        │",
      "│  CIS posture       ││                                                        │",
      "│  AI agents         ││                                                        │",
      "│  AI activity       ││                                                        │",
      "│  Software          ││                                                        │",
      "│  Extensions        ││                                                        │",
      "│  Startup items     ││                                                        │",
      "│                    ││                                                        │",
      "│SETTINGS            ││                                                        │",
      "│  Add a device      ││                                                        │",
      "│                    ││                                                        │",
      "└────────────────────┘└────────────────────────────────────────────────────────┘",
      " ↑↓ navigate · Tab focus · r refresh · q quit",
  };
  EXPECT_EQ(draw(app, 80, 20), expected);
  // The header: the badge in dark gray and bold, followed only by three
  // spaces (and the blank rest of the line).
  EXPECT_EQ(style_of("… connecting"), bold(fg(Color::DarkGray)));
  // The length to compare is taken from the literal because row_text is UTF-8: border characters
  // and the ellipsis take several bytes, so a column number would cut at the wrong place.
  EXPECT_EQ(screen_.row_text(1).substr(0, std::string("│ Velko  … connecting   ").size()), "│ Velko  … connecting   ");
  EXPECT_EQ(style_of("LOCAL"), bold(fg(Color::DarkGray)));
  EXPECT_EQ(style_of("  Dashboard"), kMenuSelected);
  EXPECT_EQ(screen_.cell(20, 5).style, kMenuSelected) << "the highlight spans the menu's width";
  EXPECT_EQ(style_of("  Alerts"), kPlain);
  // An empty status line: the hints, three spaces and two more, in green.
  EXPECT_EQ(screen_.row_text(19).substr(0, std::string(" ↑↓ navigate · Tab focus · r refresh · q quit     ").size()),
            " ↑↓ navigate · Tab focus · r refresh · q quit     ");
  // The hints with their leading blank are 45 columns long, so column 44 is their last letter, 45
  // to 47 are the plain gap, and 48 is where the status text would begin.
  EXPECT_EQ(screen_.cell(44, 19).style, fg(Color::DarkGray));
  EXPECT_EQ(screen_.cell(45, 19).style, kPlain);
  EXPECT_EQ(screen_.cell(48, 19).style, fg(Color::Green));
}

TEST_F(ConsoleView, DashboardWithAStatus) {
  App app = make_app(true);
  core::AgentStatus s = sample_status();
  // Each override brings out one alternative wording: an unknown disk access reads "n/a", missing
  // signatures read "none", content version 0 reads "unsigned", and a failed self-test is spelled
  // in capitals behind the rule count.
  s.realtime_protection = false;
  s.full_disk_access = std::nullopt;
  s.signatures = std::nullopt;
  s.content_version = 0;
  s.sigma_self_test_ok = false;
  app.agent_status = s;
  app.focus = Focus::Content;
  const std::vector<std::string> rows = draw(app, 80, 24);
  EXPECT_EQ(rows[1], "│ Velko  ■ Real-time off   v0.3.84 · 42 sigma rules                            │");
  const std::vector<std::string> content(rows.begin() + 4, rows.begin() + 14);
  const std::vector<std::string> expected = {
      "│LOCAL               ││protection   ■ Real-time off                            │",
      "│  Dashboard         ││profile      balanced                                   │",
      "│  Alerts            ││full disk    n/a                                        │",
      "│  Quarantine        ││firewall     on                                         │",
      "│  CIS posture       ││protection.firewalloff  ⚠                               │",
      "│  AI agents         ││sigma rules  42 (self-test FAILED)                      │",
      "│  AI activity       ││yara rules   7                                          │",
      "│  Software          ││signatures   none                                       │",
      "│  Extensions        ││content ver  unsigned                                   │",
      "│  Startup items     ││agent        v0.3.84 (build 17)                         │",
  };
  EXPECT_EQ(rows[3], "┌ menu ──────────────┐┌ Dashboard — this Mac ──────────────────────────────────┐");
  // Rows 0-2 are the header and row 3 carries the two titles, so the ten status lines are rows 4
  // to 13.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 4, rows.begin() + 14), expected);
  EXPECT_EQ(style_of("v0.3.84 · 42"), fg(Color::DarkGray));
  // The badge occurs twice and the header comes first. There three blanks and the version follow
  // it, so the text ending in "v" finds the header's badge, and the text with four blanks can only
  // match the one in the dashboard.
  EXPECT_EQ(style_of("■ Real-time off   v"), bold(fg(Color::Red)));
  EXPECT_EQ(style_of("■ Real-time off    "), fg(Color::Red)) << "the dashboard's badge is not bold";
  // Searching for "on" would stop inside the word "protection" further up, so the value is reached
  // through its label: 13 characters on from the start of the firewall line.
  EXPECT_EQ(style_after("firewall     "), fg(Color::Green));
  EXPECT_EQ(style_of("off  ⚠"), fg(Color::Red));
  EXPECT_EQ(style_of("  Dashboard"), bold(fg(Color::Cyan))) << "selected entry while the content has the focus";
  EXPECT_TRUE(on_screen("│FLEET"));

  // The rest of a status: counts and the full disk line.
  app.agent_status = sample_status();
  draw(app, 80, 24);
  EXPECT_TRUE(on_screen("protection   ● Protected"));
  EXPECT_TRUE(on_screen("full disk    granted"));
  EXPECT_TRUE(on_screen("sigma rules  42 (self-test ok)"));
  EXPECT_TRUE(on_screen("signatures   1234"));
  EXPECT_TRUE(on_screen("content ver  9"));
}

// Disk access matters only while real-time protection is off, and only an explicit false means
// waiting. An unknown value is treated like granted access and gives the red badge; with
// protection on, even a refused access leaves the badge green.
TEST_F(ConsoleView, StatusBadgeByProtectionAndFullDiskAccess) {
  struct Case {
    const char* name;
    std::optional<core::AgentStatus> status;
    std::string text;
    Color color;
  };
  auto status = [](bool rtp, std::optional<bool> fda) {
    core::AgentStatus s = sample_status();
    s.realtime_protection = rtp;
    s.full_disk_access = fda;
    return s;
  };
  const Case cases[] = {
      {"no status yet", std::nullopt, "… connecting", Color::DarkGray},
      {"protected", status(true, false), "● Protected", Color::Green},
      {"off with access granted", status(false, true), "■ Real-time off", Color::Red},
      {"off with access unknown", status(false, std::nullopt), "■ Real-time off", Color::Red},
      {"off waiting for access", status(false, false), "▲ Waiting for Full Disk Access", Color::Yellow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = make_app(false);
    app.agent_status = c.status;
    const Badge b = status_badge(app);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.color, c.color);
  }
}

// One app is used throughout and its state piles up, which also tests precedence. The CVE list
// does not change the software hints, an open device replaces those of the device list, and a
// pending confirmation wins although the device is still open behind it.
TEST_F(ConsoleView, KeyHintsByState) {
  App app = make_app(true);
  struct Case {
    ViewKind view;
    const char* hints;
  };
  const Case cases[] = {
      {ViewKind::Dashboard, "↑↓ navigate · Tab focus · r refresh · q quit"},
      {ViewKind::Alerts, "↑↓ navigate · Tab focus · r refresh · q quit"},
      {ViewKind::Quarantine, "↑↓ move · Enter restore · d delete · Tab focus · r refresh · q quit"},
      {ViewKind::Software, "↑↓ move · Enter CVEs · r rescan software · Tab focus · q quit"},
      {ViewKind::Extensions, "↑↓ move · ⚠ = reads all sites · Tab focus · r refresh · q quit"},
      {ViewKind::StartupItems, "↑↓ move · ⚠ = unusual location · Tab focus · r refresh · q quit"},
      {ViewKind::Devices, "↑↓ move · Enter open · s scan · i isolate · u un-isolate · x remove · r refresh · q quit"},
      {ViewKind::OrgPosture, "↑↓ navigate · Tab focus · r refresh · q quit"},
      {ViewKind::AddDevice, "c join cmd · a connect cmd · m claude cmd · ↑↓ menu · q quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.view));
    open(app, c.view);
    EXPECT_EQ(key_hints(app), c.hints);
  }
  open(app, ViewKind::Software);
  app.cve_popup = "com.example.app";
  EXPECT_EQ(key_hints(app), "↑↓ move · Enter CVEs · r rescan software · Tab focus · q quit");
  open(app, ViewKind::Devices);
  app.device_detail = DeviceDetail{"d1", "mac-1", {}, {}};
  EXPECT_EQ(key_hints(app), "Esc back · s quick scan · S full scan · i isolate · u un-isolate · r refresh · q quit");
  app.confirmation = Confirmation{"Run a quick scan on mac-1?", {PendingAction::ScanDevice{"d1", "quick"}}};
  EXPECT_EQ(key_hints(app), "y confirm · any other key cancel");
}

// The colour is derived from the text alone. Both red cases begin with "error", the second without
// a colon, while "no admin token" is green although it reports a problem. Any new failure message
// therefore needs that beginning to be shown in red. The 120 columns leave room for hints and
// message together.
TEST_F(ConsoleView, StatusLineColour) {
  struct Case {
    const char* text;
    Color color;
  };
  const Case cases[] = {
      {"error: agent not reachable (is it running?)", Color::Red},
      {"errors are red too", Color::Red},
      {"loading…", Color::Green},
      {"no admin token on this Mac", Color::Green},
      {"join command copied to clipboard", Color::Green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    App app = make_app(false);
    app.status_line = c.text;
    const auto rows = draw(app, 120, 20);
    EXPECT_EQ(rows[19], std::string(" ↑↓ navigate · Tab focus · r refresh · q quit   ") + c.text);
    EXPECT_EQ(style_of(c.text), fg(c.color));
    EXPECT_EQ(style_of(" ↑↓ navigate"), fg(Color::DarkGray));
  }
}

// The selected entry lies below the visible part, and the menu does not scroll to it: the ten
// visible lines still end with the startup items. The content pane nevertheless shows the selected
// view.
TEST_F(ConsoleView, MenuEntriesBelowAShortBodyAreNotDrawn) {
  App app = make_app(true);
  open(app, ViewKind::AddDevice);
  // 80 x 16: a body of 12 rows, 10 inside the menu's borders, for 17 entries.
  const auto rows = draw(app, 80, 16);
  EXPECT_EQ(rows[13].substr(0, std::string("│  Startup items     ││").size()), "│  Startup items     ││");
  EXPECT_EQ(rows[14], "└────────────────────┘└────────────────────────────────────────────────────────┘");
  // The pane's title holds the same words, so the search includes the menu's padding and right
  // border, which the title does not have.
  EXPECT_FALSE(on_screen("Add a device      │"));
  EXPECT_TRUE(on_screen("┌ Add a device ─"));
}

TEST_F(ConsoleView, AlertsTable) {
  App app = make_app(false);
  open(app, ViewKind::Alerts);
  // The last column shows the phase from the details when it is a string, otherwise the action,
  // where None reads "alert". So "attempted" hides Killed, but the number 3 is passed over for
  // "repaired". Times keep the offset they were written with, 23:59:59+02:00 staying 23:59:59,
  // without fractions or a leading zero on the hour.
  app.alerts = {
      alert_at("2024-05-01T09:05:03.250Z", ev::Severity::High, "Suspicious launch agent", ev::Action::None),
      alert_at("2024-05-01T23:59:59+02:00", ev::Severity::Critical, "Known malware", ev::Action::Quarantined),
      alert_at("2024-05-01T10:00:00Z", ev::Severity::Info, "Tool call", ev::Action::Killed,
               core::util::Json{{"phase", "attempted"}}),
      alert_at("2024-05-01T10:00:00Z", ev::Severity::Low, "Numeric phase", ev::Action::Repaired,
               core::util::Json{{"phase", 3}}),
  };
  app.row = 9;  // beyond the list: the last row is highlighted
  app.focus = Focus::Content;
  const std::vector<std::string> expected = {
      "┌ Alerts — this Mac ─────────────────────────────────────┐",
      "│time      severity  title                   phase/action│",
      "│9:05:03   high      Suspicious launch agent alert       │",
      "│23:59:59  critical  Known malware           quarantined │",
      "│10:00:00  info      Tool call               attempted   │",
      "│10:00:00  low       Numeric phase           repaired    │",
      "│                                                        │",
      "└────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 58, 8), expected);
  EXPECT_EQ(style_of("time"), fg(Color::DarkGray));
  EXPECT_EQ(style_of("9:05:03"), kPlain);
  EXPECT_EQ(style_of("10:00:00  low"), kRowSelected);
  EXPECT_EQ(screen_.cell(56, 5).style, kRowSelected) << "the highlight spans the table's width";

  // Same list with the focus moved away: the highlight follows row to the second alert and changes
  // to the dimmer style, and the last row returns to plain.
  app.focus = Focus::Menu;
  app.row = 1;
  draw_content(app, 58, 8);
  EXPECT_EQ(style_of("23:59:59"), kRowSelectedMenuFocus);
  EXPECT_EQ(style_of("10:00:00  low"), kPlain);

  // The row is still 1 while the list is empty. The header stays, and no line may be highlighted
  // where a row would have been.
  app.alerts.clear();
  const auto rows = draw_content(app, 58, 8);
  EXPECT_EQ(rows[1], "│time      severity  title                   phase/action│");
  EXPECT_EQ(rows[2], "│                                                        │");
  for (int x = 0; x < 58; ++x) EXPECT_EQ(screen_.cell(x, 2).style, kPlain);
}

TEST_F(ConsoleView, ATableScrollsToTheSelectedRow) {
  App app = make_app(false);
  open(app, ViewKind::Alerts);
  for (int i = 0; i < 30; ++i)
    app.alerts.push_back(alert_at("2024-05-01T10:00:00Z", ev::Severity::Low, "alert " + std::to_string(i),
                                  ev::Action::None));
  app.row = 25;
  const auto rows = draw_content(app, 58, 8);  // room for five rows
  // Eight rows less two borders and the header leave five. Row 25 must be visible, so the window
  // is 21 to 25 with the selection at the bottom.
  EXPECT_EQ(rows[2], "│10:00:00  low       alert 21                alert       │");
  EXPECT_EQ(rows[6], "│10:00:00  low       alert 25                alert       │");
  EXPECT_EQ(style_of("10:00:00  low       alert 25"), kRowSelectedMenuFocus);
  app.row = 2;
  // Going back to row 2 starts the list at its first alert again, so the earlier scroll position
  // leaves no trace in the next drawing.
  EXPECT_EQ(draw_content(app, 58, 8)[2], "│10:00:00  low       alert 0                 alert       │");
}

TEST_F(ConsoleView, QuarantineTable) {
  App app = make_app(false);
  open(app, ViewKind::Quarantine);
  core::respond::Entry e;
  // Only the first eight characters of the id are shown. Inside the borders are 68 columns; id,
  // status and reason take 9 + 12 + 16 and the gaps 3, which leaves 28 for the path, exactly up to
  // "invoice".
  e.id = *core::util::Uuid::parse("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
  e.original_path = "/Users/ann/Downloads/invoice.pdf.app";
  e.reason = "signature match in the bundle";
  e.status = core::respond::EntryStatus::Restored;
  app.quarantine = {e};
  const std::vector<std::string> expected = {
      "┌ Quarantine — this Mac ─────────────────────────────────────────────┐",
      "│id        status       original path                reason          │",
      "│0f1e2d3c  restored     /Users/ann/Downloads/invoice signature match │",
      "└────────────────────────────────────────────────────────────────────┘",
  };
  // The reason column is 16 wide: the cell is cut there, without an ellipsis.
  const auto rows = draw_content(app, 70, 4);
  EXPECT_EQ(rows[0], expected[0]);
  EXPECT_EQ(rows[1], expected[1]);
  EXPECT_EQ(rows[2], expected[2]);
  EXPECT_EQ(rows[3], expected[3]);
}

TEST_F(ConsoleView, CisPanel) {
  App app = make_app(false);
  open(app, ViewKind::CisPosture);
  EXPECT_EQ(draw_content(app, 50, 4)[1], "│no CIS audit yet — run `velko cis audit`        │");
  // Passing controls first, then the total. The sentence is 36 characters long and the pane has 35
  // columns inside, so its last word wraps; at any greater width this expectation would change.
  app.cis_summary = CisSummary{61, 80};
  const std::vector<std::string> expected = {
      "┌ CIS posture — this Mac ───────────┐",
      "│CIS posture: 61/80 controls        │",
      "│passing.                           │",
      "│                                   │",
      "│(read-only here — apply profiles   │",
      "│with `velko cis apply`)            │",
      "└───────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 37, 7), expected);
}

TEST_F(ConsoleView, AiAgentsView) {
  App app = make_app(false);
  open(app, ViewKind::AiAgents);
  EXPECT_EQ(draw_content(app, 40, 3)[1], "│scanning…                             │");
  // An inventory without agents but with a server: the page is chosen by the agent list, so the
  // server does not appear. This also differs from no inventory at all, which reads "scanning…".
  app.ai_inventory = inv::AiInventory{{}, {{"Cursor", "x", "stdio", "npx x", false}}};
  EXPECT_EQ(draw_content(app, 40, 4)[1], "│No AI coding assistants found on this │");
  EXPECT_EQ(draw_content(app, 40, 4)[2], "│Mac.                                  │");

  // The last flag of a server marks it as the product's own. It decides the first column and the
  // colour, and such servers are left out of the external count, hence 2 in the title for a list
  // of three.
  app.ai_inventory = inv::AiInventory{
      {{"Claude Code", "~/.claude.json", 2}, {"Cursor", "~/.cursor/mcp.json", 1}},
      {{"Claude Code", "velko", "http", "https://mcp.velko.ai/mcp", true},
       {"Claude Code", "github", "stdio", "npx -y @modelcontextprotocol/server-github", false},
       {"Cursor", "files", "stdio", "node files.js", false}}};
  // The selection belongs to the server table, so row 1 is the github entry and not the agent
  // Cursor. Its highlight replaces the yellow of an external server.
  app.row = 1;
  const std::vector<std::string> expected = {
      "┌ AI agents (2 found, 2 external MCP servers) ──────────────────────┐",
      "│Claude Code        2 server(s)                                     │",
      "│Cursor             1 server(s)                                     │",
      "└───────────────────────────────────────────────────────────────────┘",
      "┌ MCP servers ──────────────────────────────────────────────────────┐",
      "│          agent          name           via    endpoint            │",
      "│velko     Claude Code    velko          http   https://mcp.velko.ai│",
      "│external  Claude Code    github         stdio  npx -y @modelcontext│",
      "│external  Cursor         files          stdio  node files.js       │",
      "└───────────────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 69, 10), expected);
  EXPECT_EQ(style_of("velko     Claude"), fg(Color::Green));
  EXPECT_EQ(style_of("external  Cursor"), fg(Color::Yellow));
  EXPECT_EQ(style_of("external  Claude"), kRowSelectedMenuFocus);
  EXPECT_EQ(style_of("Claude Code        2"), kPlain) << "the agents table has no selection";
}

TEST_F(ConsoleView, AiActivityView) {
  App app = make_app(false);
  open(app, ViewKind::AiActivity);
  const std::vector<std::string> empty = {
      "┌ AI activity — this Mac ──────────────────────────────────┐",
      "│No AI-agent activity yet.                                 │",
      "│                                                          │",
      "│Install the hook so Claude Code reports its tool calls:   │",
      "│velko hooks install                                       │",
      "│(then start a new Claude Code session).                   │",
      "└──────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 60, 7), empty);

  // Builds an action with a fixed tool, since only time, phase and summary vary in what follows.
  auto action = [](int64_t ts, std::string phase, std::string summary) {
    core::state::AiAction a;
    a.ts = ts;
    a.tool = "Bash";
    a.summary = std::move(summary);
    a.phase = std::move(phase);
    return a;
  };
  // The times are seconds since the epoch shown in UTC: 45296 is 12 x 3600 + 34 x 60 + 56, hence
  // 12:34:56. The third lies in the year 10000 and its time cell stays blank. The line feed in the
  // first summary is shown as a space, and the phase "pending" is shown as "completed".
  app.ai_activity = {action(0, "attempted", "rm -rf build\nmake"), action(45296, "pending", "ls"),
                     action(253402300800, "completed", "far future")};
  const std::vector<std::string> expected = {
      "┌ AI activity — this Mac (3 recent) ───────────────────────┐",
      "│time      phase      tool       action                    │",
      "│0:00:00   attempted  Bash       rm -rf build make         │",
      "│12:34:56  completed  Bash       ls                        │",
      "│          completed  Bash       far future                │",
      "└──────────────────────────────────────────────────────────┘",
  };
  app.focus = Focus::Content;
  app.row = 1;
  EXPECT_EQ(draw_content(app, 60, 6), expected);
  EXPECT_EQ(style_of("attempted"), fg(Color::Yellow));
  // The highlighted row also reads "completed", so the search runs on into the summary to reach
  // the third action.
  EXPECT_EQ(style_of("completed  Bash       far"), fg(Color::DarkGray));
}

// Each tuple holds CVE id, severity, known-exploited flag and fixed version. All rows get the same
// bundle id, which is the link between a finding and an application in the software list.
std::vector<inv::VulnFinding> findings_for(const std::string& bundle,
                                           std::vector<std::tuple<const char*, std::optional<std::string>, bool,
                                                                  std::optional<std::string>>> rows) {
  std::vector<inv::VulnFinding> out;
  for (auto& [cve, severity, kev, fixed] : rows) out.push_back({bundle, cve, severity, kev, fixed});
  return out;
}

TEST_F(ConsoleView, SoftwareTableStatus) {
  App app = make_app(false);
  open(app, ViewKind::Software);
  // The second application has neither bundle id nor version: it shows a dash for the version and
  // can have no findings. An application counts as outdated in the title when it has findings,
  // which is true of the last three.
  app.software = {
      {"Plain", "com.plain", "1.0", {}, {}, "/Applications/Plain.app"},
      {"NoBundle", std::nullopt, std::nullopt, {}, {}, "/Applications/NoBundle.app"},
      {"Exploited", "com.kev", "2.0", {}, {}, "/Applications/Exploited.app"},
      {"Critical", "com.crit", "3.0", {}, {}, "/Applications/Critical.app"},
      {"Outdated", "com.old", "4.0", {}, {}, "/Applications/Outdated.app"},
  };
  // Exploited findings come first in the status: with two of them the cell gives their number and
  // no version, although 2.1 is known. Without them the cell names a fixed version, and "n/a"
  // counts as no version, so the text becomes "update available".
  app.vulnerabilities = findings_for("com.kev", {{"CVE-1", "High", true, "2.1"}, {"CVE-2", "Critical", true, {}}});
  for (auto& f : findings_for("com.crit", {{"CVE-3", "Critical", false, "3.2"}, {"CVE-4", "Low", false, "3.1"}}))
    app.vulnerabilities.push_back(f);
  for (auto& f : findings_for("com.old", {{"CVE-5", "Medium", false, "n/a"}})) app.vulnerabilities.push_back(f);
  // Puts the highlight on the row without findings, so that it does not cover the status colours
  // checked below.
  app.row = 1;
  const std::vector<std::string> expected = {
      "┌ Software — this Mac (5 apps, 3 outdated · Enter for CVEs) ─────────────┐",
      "│application            version            status                        │",
      "│Plain                  1.0                                              │",
      "│NoBundle               —                                                │",
      "│Exploited              2.0                2 exploited · update          │",
      "│Critical               3.0                outdated · update → 3.2 · 1 cr│",
      "│Outdated               4.0                outdated · update available   │",
      "└────────────────────────────────────────────────────────────────────────┘",
  };
  const auto rows = draw_content(app, 74, 8);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(style_of("2 exploited"), fg(Color::Red));
  EXPECT_EQ(style_of("outdated · update →"), fg(Color::Red));
  EXPECT_EQ(style_of("outdated · update available"), fg(Color::Yellow));
}

TEST_F(ConsoleView, CveListReplacesTheSoftwareTable) {
  App app = make_app(false);
  open(app, ViewKind::Software);
  app.software = {{"Zoom", "us.zoom", "5.1", {}, {}, "/Applications/zoom.us.app"}};
  // Severity is compared with its exact spelling. "Critical" is ranked first among the findings
  // that are not exploited, counted in the title and drawn red; "critical" in lower case is sorted
  // last, not counted and drawn gray. The missing severity of CVE-D leaves its cell empty, and a
  // missing fixed version becomes a dash.
  app.vulnerabilities = findings_for("us.zoom", {{"CVE-A", "High", false, "2.1"},
                                                 {"CVE-B", "Low", true, "2.1"},
                                                 {"CVE-C", "Critical", false, std::nullopt},
                                                 {"CVE-D", std::nullopt, true, std::nullopt},
                                                 {"CVE-E", "critical", false, std::nullopt}});
  app.cve_popup = "us.zoom";
  app.focus = Focus::Content;
  // The title promises that one update fixes all because the known fixed versions agree on 2.1;
  // the three findings without a version do not stand in the way.
  const std::vector<std::string> expected = {
      "┌ Zoom 5.1 — OUTDATED, update to 2.1 · 2 exploited · 1 critical · 5 total · one update fixes all  (Esc) ┐",
      "│CVE                severity   exploited fixed in                                                       │",
      "│CVE-B              Low        Yes       2.1                                                            │",
      "│CVE-D                         Yes       —                                                              │",
      "│CVE-C              Critical   No        —                                                              │",
      "│CVE-A              High       No        2.1                                                            │",
      "│CVE-E              critical   No        —                                                              │",
      "└───────────────────────────────────────────────────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 105, 8), expected);
  // The row was never set, so the first line in sorted order is highlighted, not the first finding
  // in the vector.
  EXPECT_EQ(style_of("CVE-B   "), kRowSelected);
  // The title also contains "critical", and two rows differ only in the capital letter. Adding the
  // next column to the search picks the intended row.
  EXPECT_EQ(style_of("Critical   No"), fg(Color::Red));
  EXPECT_EQ(style_of("High "), fg(Color::Red));
  EXPECT_EQ(style_of("critical   No"), fg(Color::Gray));
  EXPECT_EQ(style_of("No        2.1"), fg(Color::Gray));

  // Two different fixed versions: no "one update fixes all".
  app.vulnerabilities[0].fixed_in = "2.2";
  EXPECT_EQ(draw_content(app, 105, 8)[0],
            "┌ Zoom 5.1 — OUTDATED, update to 2.2 · 2 exploited · 1 critical · 5 total  (Esc) ───────────────────────┐");
  // An application no longer in the list: named by its bundle id.
  app.software.clear();
  // Neither finding has a fixed version, so the title names no update. The missing version of the
  // application leaves two blanks behind the bundle id.
  app.vulnerabilities = findings_for("us.zoom", {{"CVE-A", "Low", false, std::nullopt},
                                                 {"CVE-B", "Medium", false, std::nullopt}});
  // Sorting puts Medium above Low, so row 1 highlights the Low finding and the colour of the
  // Medium one stays readable.
  app.row = 1;
  EXPECT_EQ(draw_content(app, 80, 5)[0],
            "┌ us.zoom  — OUTDATED · 0 exploited · 0 critical · 2 total  (Esc) ─────────────┐");
  EXPECT_EQ(style_of("Medium"), fg(Color::Yellow));
}

TEST(ConsoleVulnSort, KnownExploitedFirstThenBySeverity) {
  auto finding = [](const char* id, std::optional<std::string> severity, bool kev) {
    return inv::VulnFinding{"b", id, std::move(severity), kev, std::nullopt};
  };
  std::vector<inv::VulnFinding> v = {finding("high", "High", false), finding("low-kev", "Low", true),
                                     finding("crit", "Critical", false), finding("none-kev", std::nullopt, true)};
  // The comparator leaves some findings equal, and a stable sort keeps those in the order in which
  // they were given.
  std::stable_sort(v.begin(), v.end(), vuln_sort_order);
  std::vector<std::string> order;
  for (const auto& f : v) order.push_back(f.cve_id);
  EXPECT_EQ(order, (std::vector<std::string>{"low-kev", "none-kev", "crit", "high"}));
  // Two severities that are not recognised must be equivalent in both directions. If either call
  // returned true, the ordering would rank "critical" against "Bogus"; if both did, it would break
  // what the standard sort requires of a comparator.
  EXPECT_FALSE(vuln_sort_order(finding("a", "critical", false), finding("b", "Bogus", false)));
  EXPECT_FALSE(vuln_sort_order(finding("b", "Bogus", false), finding("a", "critical", false)));
}

TEST_F(ConsoleView, ExtensionsAndStartupItems) {
  App app = make_app(false);
  open(app, ViewKind::Extensions);
  // One "<all_urls>" pattern is enough for the red note, whatever else is listed. Otherwise the
  // cell gives the number of patterns, 2 for the next extension, and stays empty when there are
  // none.
  inv::BrowserExtension all{"Chrome", "Everything", "e1", "1.0", {}, {"https://a.example/*", "<all_urls>"}};
  inv::BrowserExtension some{"Safari", "Some sites", "e2", std::nullopt, {}, {"https://a/*", "https://b/*"}};
  inv::BrowserExtension none{"Firefox", "None", "e3", "3", {}, {}};
  app.extensions = {all, some, none};
  // The highlight goes to the extension with an empty access cell, leaving the two coloured cells
  // above it visible.
  app.row = 2;
  const std::vector<std::string> expected = {
      "┌ Browser extensions — this Mac (3 · 1 read all sites) ──────────────┐",
      "│browser      extension              version        access           │",
      "│Chrome       Everything             1.0            reads all sites  │",
      "│Safari       Some sites             —              2 site(s)        │",
      "│Firefox      None                   3                               │",
      "└────────────────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 70, 6), expected);
  EXPECT_EQ(style_of("reads all sites"), fg(Color::Red));
  EXPECT_EQ(style_of("2 site(s)"), fg(Color::Yellow));

  open(app, ViewKind::StartupItems);
  // The second item has no label and no program; both cells show a dash, and the item adds nothing
  // to the unusual count.
  app.startup = {{"launch_agent", "user", "com.example.helper", "/tmp/helper", "/x.plist", true, false},
                 {"cron", "user", std::nullopt, std::nullopt, "/var/at/tabs/ann", false, false}};
  const std::vector<std::string> startup = {
      "┌ Startup items — this Mac (2 · 1 unusual) ─────────────────────────────────────┐",
      "│kind           label                launches                 note              │",
      "│launch_agent   com.example.helper   /tmp/helper              unusual location  │",
      "│cron           —                    —                                          │",
      "└───────────────────────────────────────────────────────────────────────────────┘",
  };
  // Opening another view does not reset the row, which is still 2 from the extensions. Row 1 is
  // the cron entry, so the yellow note of the first item is not covered.
  app.row = 1;
  EXPECT_EQ(draw_content(app, 81, 5), startup);
  EXPECT_EQ(style_of("unusual location"), fg(Color::Yellow));
}

TEST_F(ConsoleView, DevicesTable) {
  App app = make_app(true);
  open(app, ViewKind::Devices);
  // The replies are loose JSON, and each device tests one reading. The name joins owner and
  // hostname, or uses whichever exists, or the id. The string "true" does not make a device
  // online. Being offline for 2592000 seconds, exactly 30 days, is dormant, and one second less is
  // not. An online device is never dormant here, however old its last contact. The number 1 means
  // isolated and hides dormancy, while the boolean true is not read as isolated, and a fractional
  // last contact is ignored.
  app.devices = {
      Json{{"id", "d1"}, {"owner", "ann"}, {"hostname", "mac-1"}, {"online", true}, {"platform", "macOS 14"},
           {"agent_version", "0.3.84"}, {"last_seen", kNow - 9999999}},
      Json{{"id", "d2"}, {"hostname", "mac-2"}, {"online", "true"}, {"last_seen", kNow - 2592000}},
      Json{{"id", "d3"}, {"owner", "bob"}, {"online", false}, {"last_seen", kNow - 2591999}},
      Json{{"id", "d4"}, {"isolated", 1}, {"last_seen", kNow - 9999999}},
      Json{{"id", "d5"}, {"isolated", true}, {"last_seen", 1.5}},
  };
  const std::vector<std::string> expected = {
      "┌ Fleet — devices  (Enter: open · x: remove) ────────────┐",
      "│   host              platform   agent      state        │",
      "│●  ann · mac-1       macOS 14   0.3.84                  │",
      "│○  mac-2                                   dormant 30d  │",
      "│○  bob                                                  │",
      "│○  d4                                      isolated     │",
      "│○  d5                                                   │",
      "└────────────────────────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 58, 8), expected);
  EXPECT_EQ(style_of("●"), kRowSelectedMenuFocus);
  // An offline device is drawn in dark gray, but its state cell keeps its own colour, as the next
  // two checks show.
  EXPECT_EQ(style_of("○  mac-2"), fg(Color::DarkGray));
  EXPECT_EQ(style_of("dormant 30d"), fg(Color::Yellow));
  EXPECT_EQ(style_of("isolated"), fg(Color::Red));
}

TEST_F(ConsoleView, OrgPosture) {
  App app = make_app(true);
  open(app, ViewKind::OrgPosture);
  struct Case {
    const char* name;
    std::optional<Json> posture;
    std::vector<std::string> lines;
  };
  // The percentage is passing x 100 / total with the fraction dropped: 700 / 9 gives 77. A total
  // of 0 gives 0% instead of a division by zero. Fields that are missing or not integers, such as
  // "4", 1.5 and true, count as 0, and so does everything in an array. The last case needs an
  // intermediate wider than 64 bits, because the largest signed value is multiplied by 100.
  const Case cases[] = {
      {"absent", std::nullopt, {"loading…", ""}},
      {"counts", Json{{"devices", 4}, {"passing", 7}, {"total", 9}},
       {"Devices: 4", "Controls passing: 7/9  (77%)"}},
      {"no total", Json{{"passing", 7}}, {"Devices: 0", "Controls passing: 7/0  (0%)"}},
      {"not an object", Json::array({1, 2}), {"Devices: 0", "Controls passing: 0/0  (0%)"}},
      {"not integers", Json{{"devices", "4"}, {"passing", 1.5}, {"total", true}},
       {"Devices: 0", "Controls passing: 0/0  (0%)"}},
      {"too large to multiply in 64 bits", Json{{"passing", INT64_MAX}, {"total", 1}},
       {"Devices: 0", "Controls passing: 9223372036854775807/1  (922337203685477580700%)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.org_posture = c.posture;
    const auto rows = draw_content(app, 90, 4);
    EXPECT_EQ(rows[0].substr(0, std::string("┌ Fleet — org posture ─").size()), "┌ Fleet — org posture ─");
    // The two blanks after the expected text make the prefix check strict: a line that went on
    // with further characters would not pass.
    EXPECT_EQ(rows[1].rfind("│" + c.lines[0] + "  ", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("│" + c.lines[1] + "  ", 0), 0u) << rows[2];
  }
}

TEST_F(ConsoleView, AddDevicePage) {
  // With both a join token and an admin key the page has all its parts. The token is written out
  // in the command, since it must be usable as shown, while the key appears only by its last four
  // characters.
  App app = make_app(true, "vkj_jointoken");
  open(app, ViewKind::AddDevice);
  const std::vector<std::string> expected = {
      "┌ Add a device ────────────────────────────────────────────────────────────────────────────────────────┐",
      "│Add a Mac to this organization                                                                        │",
      "│                                                                                                      │",
      "│On the other Mac, run this one command (no account needed):                                           │",
      "│                                                                                                      │",
      "│  curl -sSf https://get.velko.ai/install.sh | sh -s -- --join vkj_jointoken                           │",
      "│                                                                                                      │",
      "│  press c to copy this command to the clipboard                                                       │",
      "│                                                                                                      │",
      "│Connect an AI assistant to manage the fleet                                                           │",
      "│                                                                                                      │",
      "│  MCP server:   https://mcp.velko.ai/mcp                                                              │",
      "│  Admin token:  …cdef                                                                                 │",
      "│  This token is how you (and your AI) manage every machine — keep it safe.                            │",
      "│                                                                                                      │",
      "│Connect an agent                                                                                      │",
      "│                                                                                                      │",
      "│  Claude Code, Cursor & Claude Desktop — one command (press a to copy):                               │",
      "│    velko connect                                                                                     │",
      "│                                                                                                      │",
      "│  Claude Code only, manual (press m to copy):                                                         │",
      "│    claude mcp add --scope user --transport http velko https://mcp.velko.ai/mcp --header              │",
      "│\"Authorization: Bearer …cdef\"                                                                         │",
      "│                                                                                                      │",
      "│  Codex / other agents:  https://docs.velko.ai/connect                                                │",
      "└──────────────────────────────────────────────────────────────────────────────────────────────────────┘",
  };
  // The long command does not fit the 102 columns inside the border. It wraps before the header
  // value, and the continuation starts at the border because the indent is kept only on the first
  // line.
  EXPECT_EQ(draw_content(app, 104, 26), expected);
  EXPECT_FALSE(on_screen("0123456789abcdef")) << "the admin key is never drawn in full";
  EXPECT_EQ(style_of("Add a Mac"), bold(Style{}));
  EXPECT_EQ(style_of("  curl -sSf"), fg(Color::Cyan));
  EXPECT_EQ(style_of("  press c"), fg(Color::DarkGray));
  // Label and key are separate spans on one line: the label stays plain and the key behind it is
  // yellow. The search for the masked key finds this line first, above the command that repeats
  // it.
  EXPECT_EQ(style_of("  Admin token:  "), kPlain);
  EXPECT_EQ(style_of("…cdef"), fg(Color::Yellow));
  EXPECT_EQ(style_of("    velko connect"), fg(Color::Cyan));

  // Without a join token and without an admin key the page ends after the
  // join part, which has no copy hint.
  App plain = make_app(false);
  open(plain, ViewKind::AddDevice);
  const auto rows = draw_content(plain, 104, 10);
  EXPECT_EQ(rows[5], "│  (no join token found on this Mac)                                                                   │");
  EXPECT_EQ(rows[6], "│                                                                                                      │");
  EXPECT_FALSE(on_screen("press c"));
  EXPECT_FALSE(on_screen("Connect an AI"));
}

// The count is in characters, not bytes. The Cyrillic letters take two bytes each, so keeping the
// last four bytes would leave only two of them.
TEST(ConsoleMaskedKey, LastFourCharactersOnly) {
  EXPECT_EQ(masked_key("vka_0123456789abcdef"), "…cdef");
  EXPECT_EQ(masked_key("vka_"), "…vka_");
  EXPECT_EQ(masked_key("vka_ключ"), "…ключ");
  EXPECT_EQ(masked_key("vka_xключ"), "…ключ");
}

// The width is measured in characters. The rest of a broken word is treated as the start of a
// line, so "abcdefg hi" at width 5 gives "abcde" and then "fg hi". A word too long for a line
// starts on a new one even if the current line has room, as after "ab". Text without words still
// yields one empty line, so callers always get at least one.
TEST(ConsoleWrapWords, LinesOfAtMostWidthCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a long word is broken", std::string(30, 'x'), 12,
       {std::string(12, 'x'), std::string(12, 'x'), std::string(6, 'x')}},
      {"words joined by one space", "a bb ccc", 5, {"a bb", "ccc"}},
      {"runs of white space count once", "  a \t\n bb  ", 5, {"a bb"}},
      {"no words", " \t ", 5, {""}},
      {"empty", "", 5, {""}},
      {"a word after a broken word continues its line", "abcdefg hi", 5, {"abcde", "fg hi"}},
      {"the line before a long word is emitted first", "ab cdefghijk", 5, {"ab", "cdefg", "hijk"}},
      {"characters, not bytes", "ääää ööö", 4, {"ääää", "ööö"}},
      {"exact fit", "abc de", 6, {"abc de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_words(c.text, c.width), c.lines);
  }
}

TEST_F(ConsoleView, DeviceDetail) {
  App app = make_app(true);
  open(app, ViewKind::Devices);
  app.device_detail = DeviceDetail{"d1", "mac-1", {}, {}};
  // An open device without data has the same title in both states; only the loading flag decides
  // between the short notice and the explanation below.
  app.loading = true;
  EXPECT_EQ(draw_content(app, 40, 4)[0], "┌ mac-1 — no data yet ─────────────────┐");
  EXPECT_EQ(draw_content(app, 40, 4)[1], "│loading…                              │");
  app.loading = false;
  const std::vector<std::string> no_data = {
      "┌ mac-1 — no data yet ─────────────────┐",
      "│No controls or alerts have reached the│",
      "│backend for this device yet.          │",
      "│                                      │",
      "│This is normal for a Mac that just    │",
      "│joined, is offline, or hasn't granted │",
      "│Full Disk Access. Data appears once it│",
      "│sends its first heartbeat/alert.      │",
      "└──────────────────────────────────────┘",
  };
  EXPECT_EQ(draw_content(app, 40, 9), no_data);

  // As in the device list, the flag is read as a number: 1 gives the check mark, while the boolean
  // true gives the cross. The 30 letters of the second value wrap into lines of 14, 14 and 2, and
  // the row grows to three lines.
  app.device_detail->controls = {
      Json{{"control", "firewall"}, {"value", "on"}, {"compliant", 1}},
      Json{{"control", "filevault"}, {"value", std::string(30, 'v')}, {"compliant", true}},
  };
  app.device_detail->alerts = {Json{{"severity", "high"}, {"title", "Known malware"}, {"action", "quarantined"}}};
  // 47 columns: the value column wraps at 47 - 33 = 14, the floor being 12.
  const std::vector<std::string> expected = {
      "┌ mac-1 — controls ───────────────────────────┐",
      "│   control                    value          │",
      "│✓  firewall                   on             │",
      "│✗  filevault                  vvvvvvvvvvvvvv │",
      "│                              vvvvvvvvvvvvvv │",
      "│                              vv             │",
      "└─────────────────────────────────────────────┘",
      "┌ recent alerts ──────────────────────────────┐",
      "│severity  title                  action      │",
      "│high      Known malware          quarantined │",
      "│                                             │",
      "└─────────────────────────────────────────────┘",
  };
  // The 12 rows are divided into 7 for the controls and 5 for the alerts.
  EXPECT_EQ(draw_content(app, 47, 12), expected);
  EXPECT_EQ(style_of("✓"), fg(Color::Green));
  EXPECT_EQ(style_of("✗"), fg(Color::Red));
  EXPECT_EQ(style_of("high      Known"), kPlain) << "neither table has a selection";

  // Empty controls above alerts.
  app.device_detail->controls.clear();
  // Alerts alone are enough to show the tables instead of the explanation. The split stays 7 and 5
  // with no controls, so the alert is still on row 9.
  const auto rows = draw_content(app, 47, 12);
  EXPECT_EQ(rows[1], "│   control                    value          │");
  EXPECT_EQ(rows[2], "│                                             │");
  EXPECT_EQ(rows[9], "│high      Known malware          quarantined │");
}

TEST_F(ConsoleView, ConfirmationDialogPlacement) {
  struct Case {
    int width, height;
    Rect dialog;
  };
  // The dialog takes 60% of the width, rounded down, and is centred: 101 columns give 60 with 20
  // to the left, 80 give 48 with 16. In these cases it is 20 rows high, or as high as the screen
  // when that has fewer, as with 19.
  const Case cases[] = {
      {100, 50, {20, 15, 60, 20}},
      {101, 19, {20, 0, 60, 19}},
      {80, 24, {16, 2, 48, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    App app = make_app(true);
    open(app, ViewKind::Devices);
    // The open device is what lies under the dialog, and it has key hints of its own that the
    // confirmation must replace.
    app.device_detail = DeviceDetail{"d1", "mac-1", {}, {}};
    app.confirmation = Confirmation{"Isolate mac-1? This cuts it off the network except Velko's channel.",
                                    {PendingAction::IsolateDevice{"d1"}}};
    draw(app, c.width, c.height);
    const Rect& d = c.dialog;
    // Last column and row that belong to the dialog, hence the minus one; the loops below stop
    // before them to leave out the border.
    const int right = d.x + d.width - 1, bottom = d.y + d.height - 1;
    EXPECT_EQ(screen_.cell(d.x, d.y).text, "┌");
    EXPECT_EQ(screen_.cell(right, d.y).text, "┐");
    EXPECT_EQ(screen_.cell(d.x, bottom).text, "└");
    EXPECT_EQ(screen_.cell(right, bottom).text, "┘");
    EXPECT_EQ(screen_.cell(d.x, d.y).style, fg(Color::Yellow));
    // The title starts with a blank after the corner, so its first letter is two cells in.
    EXPECT_EQ(screen_.cell(d.x + 1, d.y).text + screen_.cell(d.x + 2, d.y).text, " c");
    EXPECT_EQ(screen_.cell(d.x + 2, d.y).style, kPlain) << "the title is in no colour";
    // The inside is cleared: nothing of the frame below shows through.
    for (int y = d.y + 1; y < bottom; ++y)
      for (int x = d.x + 1; x < right; ++x) {
        // The borders between menu and content stand at columns 21 and 22, which lie inside the
        // dialog at all three sizes. Without clearing they would show up here.
        EXPECT_NE(screen_.cell(x, y).text, "│") << x << "," << y;
        EXPECT_EQ(screen_.cell(x, y).style, kPlain) << x << "," << y;
      }
    // On the 19-row screen the dialog covers the last row, so the hints can be checked only on the
    // other two.
    if (d.y + d.height < c.height) {
      EXPECT_EQ(screen_.row_text(c.height - 1).rfind(" y confirm · any other key cancel   ", 0), 0u);
    }
  }
  // The prompt, wrapped at word boundaries, then the choices.
  App app = make_app(false);
  app.confirmation = Confirmation{"Restore quarantined file to /Users/ann/Downloads/x.pdf ?",
                                  {PendingAction::RestoreQuarantined{"0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"}}};
  draw(app, 80, 24);
  auto inside = [&](int y) {
    std::string s;
    // At 80 x 24 the dialog starts at column 16 and is 48 wide, so its inside is columns 17 to 62,
    // and row 3 is the first below the border. The prompt needs 56 columns and has 46, so it
    // breaks before the path.
    for (int x = 17; x < 63; ++x) s += screen_.cell(x, y).text;
    return trim_end(s);
  };
  EXPECT_EQ(inside(3), "Restore quarantined file to");
  EXPECT_EQ(inside(4), "/Users/ann/Downloads/x.pdf ?");
  EXPECT_EQ(inside(5), "");
  EXPECT_EQ(inside(6), "[y] yes    [any other key] no");
}

TEST_F(ConsoleView, TinyScreensDrawWithoutFailing) {
  App app = make_app(true, "vkj_t");
  app.agent_status = sample_status();
  // The pending confirmation makes every frame draw the dialog as well, on top of a view that
  // already has too little room.
  app.confirmation = Confirmation{"Remove?", {PendingAction::RemoveDevice{"d"}}};
  // The sizes lie around the fixed parts of the layout: 22 columns are just the menu and 23 leave
  // one for the content, while 3 rows are just the header and 4 add the hints. Nothing is
  // compared; the test passes when every size, zero included, is drawn without a crash.
  for (int w : {0, 1, 5, 22, 23, 30})
    for (int h : {0, 1, 3, 4, 6, 8}) {
      for (ViewKind v : {ViewKind::Dashboard, ViewKind::AiAgents, ViewKind::Devices, ViewKind::AddDevice}) {
        open(app, v);
        draw(app, w, h);
      }
    }
}

}  // namespace
}  // namespace velko::cli::tui
