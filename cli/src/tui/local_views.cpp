// The console's views over the local daemon: dashboard, alerts, quarantine,
// CIS posture, AI agents, AI activity, software with its CVE list, browser
// extensions and startup items.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "inventory/extensions.h"
#include "inventory/startup.h"
#include "main/output.h"
#include "tui/views.h"
#include "util/text.h"

namespace velko::cli::tui {

namespace {

namespace ev = core::events;
namespace inv = core::inventory;

constexpr std::string_view kDash = "—";

// Only an absent value becomes a dash; a present but empty string stays empty.
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : std::string(kDash); }

// A content table inside a titled block.
void draw_table_block(Screen& screen, const Rect& area, std::string_view title, const Table& table) {
  draw_table(screen, draw_titled_block(screen, area, title), table);
}

void draw_paragraph_block(Screen& screen, const Rect& area, std::string_view title, const std::vector<Line>& lines,
                          Wrap wrap) {
  draw_paragraph(screen, draw_titled_block(screen, area, title), lines, wrap);
}

// Builds the table in which the cursor moves, shared by the list views here. The row count must be
// read before rows is moved into the table, since the clamp in selected_row depends on it. With no
// rows nothing is selected.
Table selectable_table(const App& app, std::vector<Column> columns, std::vector<TableRow> rows) {
  Table t;
  t.columns = std::move(columns);
  t.selected = selected_row(app, rows.size());
  t.rows = std::move(rows);
  t.highlight = row_highlight(app);
  return t;
}

// Shows a single waiting line until a status has been loaded. After that each line starts with a
// label filled up to 13 columns, so that the values align; a new label needs the same width, as
// "profile" does with six spaces.
void draw_dashboard(Screen& screen, const App& app, const Rect& area) {
  std::vector<Line> lines;
  if (!app.agent_status) {
    lines.emplace_back("connecting to the local agent…");
  } else {
    const core::AgentStatus& s = *app.agent_status;
    const Badge badge = status_badge(app);
    lines.push_back(Line({Span{"protection   ", Style{}}, Span{badge.text, fg(badge.color)}}));
    lines.emplace_back("profile      " + s.security_profile);
    // Three states are kept apart: an absent value shows as n/a and only a reported false as not
    // granted. status_badge, in contrast, treats absent like granted.
    lines.emplace_back(std::string("full disk    ") +
                       (!s.full_disk_access ? "n/a" : *s.full_disk_access ? "granted" : "not granted"));
    for (const auto& p : s.protections) {
      // The control name is padded to the same 13 columns as the fixed labels. A failing control
      // gets both a red value and a trailing sign, so it stands out without colour too.
      Line line({Span{pad(p.control, 13), Style{}}, Span{p.value, fg(p.compliant ? Color::Green : Color::Red)}});
      if (!p.compliant) line.spans.push_back(Span{"  ⚠", Style{}});
      lines.push_back(std::move(line));
    }
    lines.emplace_back(fmt::format("sigma rules  {} (self-test {})", s.sigma_rules, s.sigma_self_test_ok ? "ok" : "FAILED"));
    lines.emplace_back(fmt::format("yara rules   {}", s.yara_rules));
    lines.emplace_back("signatures   " + (s.signatures ? std::to_string(*s.signatures) : std::string("none")));
    // Version 0 is shown as a word and not as a number.
    lines.emplace_back("content ver  " +
                       (s.content_version == 0 ? std::string("unsigned") : std::to_string(s.content_version)));
    lines.emplace_back(fmt::format("agent        v{} (build {})", s.version, s.build));
  }
  draw_paragraph_block(screen, area, "Dashboard — this Mac", lines, Wrap::None);
}

// Picks the text of the last alert column. A phase string in the verdict's details wins over the
// action. The details are free-form JSON, so both the object and the member's type are checked
// before reading; a phase that is a number, for instance, is ignored. Without a phase, an alert
// with no action reads "alert".
std::string alert_phase_or_action(const ev::Alert& a) {
  const auto& details = a.verdict.details;
  if (details.is_object()) {
    auto it = details.find("phase");
    if (it != details.end() && it->is_string()) return it->get<std::string>();
  }
  return a.action == ev::Action::None ? std::string("alert") : std::string(ev::action_text(a.action));
}

void draw_alerts(Screen& screen, const App& app, const Rect& area) {
  std::vector<TableRow> rows;
  rows.reserve(app.alerts.size());
  for (const auto& a : app.alerts) {
    rows.push_back({TableCell(time_of_day(a.verdict.ts)), TableCell(std::string(ev::severity_text(a.verdict.severity))),
                    TableCell(a.verdict.title), TableCell(alert_phase_or_action(a))});
  }
  draw_table_block(screen, area, "Alerts — this Mac",
                   selectable_table(app,
                                    {fixed("time", 9), fixed("severity", 9), at_least("title", 20),
                                     fixed("phase/action", 12)},
                                    std::move(rows)));
}

void draw_quarantine(Screen& screen, const App& app, const Rect& area) {
  std::vector<TableRow> rows;
  rows.reserve(app.quarantine.size());
  for (const auto& e : app.quarantine) {
    // The id is cut to 8 characters, which fits its column of 9 with one to spare. Rows with the
    // same first 8 characters look alike here, though the entries differ.
    rows.push_back({TableCell(std::string(core::util::take_chars(e.id.to_string(), 8))),
                    TableCell(std::string(core::respond::entry_status_text(e.status))),
                    TableCell(core::util::utf8_lossy(e.original_path)), TableCell(e.reason)});
  }
  draw_table_block(screen, area, "Quarantine — this Mac",
                   selectable_table(app,
                                    {fixed("id", 9), fixed("status", 12), at_least("original path", 20),
                                     fixed("reason", 16)},
                                    std::move(rows)));
}

// Distinguishes an inventory that has not been loaded, one without agents, and one to show. In the
// last case the area is divided between the agents on top and their MCP servers below, and only
// the servers can be selected.
void draw_ai_agents(Screen& screen, const App& app, const Rect& area) {
  const std::string_view title = "AI agents — this Mac";
  if (!app.ai_inventory) {
    draw_paragraph_block(screen, area, title, {Line("scanning…")}, Wrap::None);
    return;
  }
  const inv::AiInventory& inventory = *app.ai_inventory;
  if (inventory.agents.empty()) {
    draw_paragraph_block(screen, area, title, {Line("No AI coding assistants found on this Mac.")}, Wrap::Trim);
    return;
  }
  // The upper block gets one row per agent and two for the block around them, so 3 agents take 5
  // rows. The cap of 32768 is applied while the value is still a size_t, which keeps the cast to
  // int in range.
  auto [top, bottom] = split_top(area, static_cast<int>(std::min<size_t>(inventory.agents.size() + 2, 1 << 15)));

  Table agents;
  // A header row would need one more line than the height computed above provides.
  agents.header = false;
  agents.columns = {fixed("", 18), at_least("", 10)};
  for (const auto& a : inventory.agents)
    agents.rows.push_back({TableCell(a.name), TableCell(fmt::format("{} server(s)", a.server_count))});
  draw_table_block(screen, top,
                   fmt::format("AI agents ({} found, {} external MCP servers)", inventory.agents.size(),
                               inventory.external_servers()),
                   agents);

  // The cursor runs over the servers, so app.row counts in inventory.servers and not in the list
  // of agents.
  std::vector<TableRow> rows;
  rows.reserve(inventory.servers.size());
  for (const auto& s : inventory.servers) {
    rows.push_back({s.is_velko ? TableCell("velko", fg(Color::Green)) : TableCell("external", fg(Color::Yellow)),
                    TableCell(s.agent), TableCell(s.name), TableCell(s.transport), TableCell(s.endpoint)});
  }
  draw_table_block(screen, bottom, "MCP servers",
                   selectable_table(app,
                                    {fixed("", 9), fixed("agent", 14), fixed("name", 14), fixed("via", 6),
                                     at_least("endpoint", 20)},
                                    std::move(rows)));
}

void draw_ai_activity(Screen& screen, const App& app, const Rect& area) {
  if (app.ai_activity.empty()) {
    draw_paragraph_block(screen, area, "AI activity — this Mac",
                         text_lines("No AI-agent activity yet.\n\nInstall the hook so Claude Code reports its tool "
                                    "calls:  velko hooks install\n(then start a new Claude Code session)."),
                         Wrap::Trim);
    return;
  }
  std::vector<TableRow> rows;
  rows.reserve(app.ai_activity.size());
  for (const auto& a : app.ai_activity) {
    // Works on a copy because the App is read-only here. Line breaks become spaces so that each
    // summary stays on the one line of its table row.
    std::string summary = a.summary;
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    // Any phase other than "attempted" is shown as completed.
    rows.push_back({TableCell(unix_time_of_day(a.ts)),
                    a.phase == "attempted" ? TableCell("attempted", fg(Color::Yellow))
                                           : TableCell("completed", fg(Color::DarkGray)),
                    TableCell(a.tool), TableCell(std::move(summary))});
  }
  draw_table_block(screen, area, fmt::format("AI activity — this Mac ({} recent)", app.ai_activity.size()),
                   selectable_table(app,
                                    {fixed("time", 9), fixed("phase", 10), fixed("tool", 10), at_least("action", 20)},
                                    std::move(rows)));
}

// Sums up an app's findings in one cell, the most urgent case first. The cell stays blank when the
// app has no bundle id to match by, or no findings. One exploited finding gives "1 exploited ·
// update" in red, whatever else is known. With none exploited, a fix in 5.2 and 2 critical
// findings, it reads "outdated · update → 5.2 · 2 crit", also in red; without critical ones it is
// yellow and ends after the version.
TableCell software_status(const std::vector<inv::VulnFinding>& findings, const inv::SoftwareItem& item) {
  if (!item.bundle_id) return TableCell("");
  const VulnSummary v = vuln_summary(findings, *item.bundle_id);
  if (v.findings == 0) return TableCell("");
  if (v.kev > 0) return TableCell(fmt::format("{} exploited · update", v.kev), fg(Color::Red));
  std::string text = "outdated · ";
  text += v.fixed_in ? "update → " + *v.fixed_in : std::string("update available");
  if (v.critical > 0) text += fmt::format(" · {} crit", v.critical);
  return TableCell(std::move(text), fg(v.critical > 0 ? Color::Red : Color::Yellow));
}

void draw_software(Screen& screen, const App& app, const Rect& area) {
  size_t outdated = 0;
  std::vector<TableRow> rows;
  rows.reserve(app.software.size());
  for (const auto& item : app.software) {
    // An app counts as outdated as soon as it has one finding, however many there are. Apps
    // without a bundle id cannot be matched and are left out of the count. The count has to be
    // complete before the title is formatted.
    if (item.bundle_id && !vulns_for_app(app.vulnerabilities, *item.bundle_id).empty()) ++outdated;
    rows.push_back({TableCell(item.name), TableCell(or_dash(item.version)), software_status(app.vulnerabilities, item)});
  }
  draw_table_block(
      screen, area,
      fmt::format("Software — this Mac ({} apps, {} outdated · Enter for CVEs)", app.software.size(), outdated),
      selectable_table(app, {at_least("application", 20), fixed("version", 18), at_least("status", 28)},
                       std::move(rows)));
}

// Orders severities for vuln_sort_order. The comparison is exact, so a missing severity and any
// other spelling, such as "critical" in lower case, both rank 0, below Low.
int severity_rank(const std::optional<std::string>& severity) {
  if (!severity) return 0;
  if (*severity == "Critical") return 4;
  if (*severity == "High") return 3;
  if (*severity == "Medium") return 2;
  if (*severity == "Low") return 1;
  return 0;
}

// Critical and High share a colour here although severity_rank keeps them apart. Low, missing and
// unknown values are all gray.
Color severity_color(const std::optional<std::string>& severity) {
  if (severity && (*severity == "Critical" || *severity == "High")) return Color::Red;
  if (severity && *severity == "Medium") return Color::Yellow;
  return Color::Gray;
}

// Lists the findings of one app in place of the software table. The bundle id serves as the name
// when no software item carries it, for instance after a reload dropped the app; the version is
// then left blank.
void draw_cve_list(Screen& screen, const App& app, const Rect& area, const std::string& bundle_id) {
  std::string name = bundle_id, version;
  for (const auto& item : app.software) {
    // An item without a bundle id never equals the string, so it is passed over without a separate
    // test. The first match wins.
    if (item.bundle_id == bundle_id) {
      name = item.name;
      version = item.version.value_or("");
      break;
    }
  }
  std::vector<const inv::VulnFinding*> findings = vulns_for_app(app.vulnerabilities, bundle_id);
  // Sorts pointers, so the findings held by the App keep their own order. The sort is stable:
  // findings of equal rank stay in the order they came in and do not change places from one frame
  // to the next.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const inv::VulnFinding* a, const inv::VulnFinding* b) { return vuln_sort_order(*a, *b); });
  const VulnSummary summary = vuln_summary(app.vulnerabilities, bundle_id);
  std::set<std::string> fixes;
  for (const auto* f : findings)
    if (f->fixed_in) fixes.insert(*f->fixed_in);
  const std::string update = summary.fixed_in ? ", update to " + *summary.fixed_in : std::string();
  const std::string single = summary.fixed_in && fixes.size() == 1 ? " · one update fixes all" : "";
  const std::string title = fmt::format("{} {} — OUTDATED{} · {} exploited · {} critical · {} total{}  (Esc)", name,
                                        version, update, summary.kev, summary.critical, summary.findings, single);

  std::vector<TableRow> rows;
  rows.reserve(findings.size());
  for (const auto* f : findings) {
    rows.push_back({TableCell(f->cve_id), TableCell(f->severity.value_or(""), fg(severity_color(f->severity))),
                    f->kev ? TableCell("Yes", fg(Color::Red)) : TableCell("No", fg(Color::Gray)),
                    TableCell(or_dash(f->fixed_in))});
  }
  draw_table_block(screen, area, title,
                   selectable_table(app,
                                    {fixed("CVE", 18), fixed("severity", 10), fixed("exploited", 9),
                                     at_least("fixed in", 14)},
                                    std::move(rows)));
}

void draw_extensions(Screen& screen, const App& app, const Rect& area) {
  size_t broad = 0;
  std::vector<TableRow> rows;
  rows.reserve(app.extensions.size());
  for (const auto& e : app.extensions) {
    TableCell access("");
    // The broad case is tested first, so such an extension is marked red and its number of host
    // permissions is not shown. Otherwise 3 host permissions give "3 site(s)" in yellow, and none
    // leave the cell blank.
    if (inv::extensions::reads_all_sites(e)) {
      ++broad;
      access = TableCell("reads all sites", fg(Color::Red));
    } else if (!e.host_permissions.empty()) {
      access = TableCell(fmt::format("{} site(s)", e.host_permissions.size()), fg(Color::Yellow));
    }
    rows.push_back({TableCell(e.browser), TableCell(e.name), TableCell(or_dash(e.version)), std::move(access)});
  }
  draw_table_block(screen, area,
                   fmt::format("Browser extensions — this Mac ({} · {} read all sites)", app.extensions.size(), broad),
                   selectable_table(app,
                                    {fixed("browser", 12), at_least("extension", 20), fixed("version", 14),
                                     at_least("access", 16)},
                                    std::move(rows)));
}

void draw_startup(Screen& screen, const App& app, const Rect& area) {
  size_t unusual = 0;
  std::vector<TableRow> rows;
  rows.reserve(app.startup.size());
  for (const auto& s : app.startup) {
    const bool odd = inv::startup::unusual_location(s);
    // Adds 1 for true and 0 for false, so the title's total always agrees with the number of
    // marked rows.
    unusual += odd;
    rows.push_back({TableCell(s.kind), TableCell(or_dash(s.label)), TableCell(or_dash(s.program)),
                    odd ? TableCell("unusual location", fg(Color::Yellow)) : TableCell("")});
  }
  draw_table_block(screen, area, fmt::format("Startup items — this Mac ({} · {} unusual)", app.startup.size(), unusual),
                   selectable_table(app,
                                    {fixed("kind", 14), at_least("label", 20), at_least("launches", 24),
                                     fixed("note", 18)},
                                    std::move(rows)));
}

}  // namespace

// Puts exploited findings ahead of all others and compares severity only within each group: an
// exploited Medium comes before a Critical that is not exploited. Two findings equal in both
// respects give false in either direction, which std::stable_sort requires of its comparison.
bool vuln_sort_order(const inv::VulnFinding& a, const inv::VulnFinding& b) {
  if (a.kev != b.kev) return a.kev;
  return severity_rank(a.severity) > severity_rank(b.severity);
}

// Takes the App first and the screen last, unlike the other drawing functions here. It has no
// table and so no selected row. The summary is absent until a refresh of this view has brought a
// CIS reply, and the hint is shown instead.
void draw_cis_panel(const App& app, const Rect& area, Screen& screen) {
  const std::string text =
      app.cis_summary ? fmt::format("CIS posture: {}/{} controls passing.\n\n(read-only here — apply profiles with "
                                    "`velko cis apply`)",
                                    app.cis_summary->passing, app.cis_summary->total)
                      : std::string("no CIS audit yet — run `velko cis audit`");
  draw_paragraph_block(screen, area, "CIS posture — this Mac", text_lines(text), Wrap::Trim);
}

// Chooses the drawing function for a view of the local daemon. draw_view has already sent an open
// device and the fleet views elsewhere. A new kind of view lands on the dashboard until it gets
// its own case here, or in draw_view if it belongs to the fleet.
void draw_local_view(Screen& screen, const App& app, const Rect& area) {
  switch (app.view_kind()) {
    case ViewKind::Alerts:
      draw_alerts(screen, app, area);
      return;
    case ViewKind::Quarantine:
      draw_quarantine(screen, app, area);
      return;
    case ViewKind::CisPosture:
      draw_cis_panel(app, area, screen);
      return;
    case ViewKind::AiAgents:
      draw_ai_agents(screen, app, area);
      return;
    case ViewKind::AiActivity:
      draw_ai_activity(screen, app, area);
      return;
    case ViewKind::Software:
      // The popup holds the bundle id of the app whose findings are listed. While it is set, the
      // list replaces the software table, and app.row counts CVE rows instead of apps.
      if (app.cve_popup) {
        draw_cve_list(screen, app, area, *app.cve_popup);
      } else {
        draw_software(screen, app, area);
      }
      return;
    case ViewKind::Extensions:
      draw_extensions(screen, app, area);
      return;
    case ViewKind::StartupItems:
      draw_startup(screen, app, area);
      return;
    default:
      draw_dashboard(screen, app, area);
      return;
  }
}

}  // namespace velko::cli::tui
