/*
 * Paints one complete console frame into a Screen from the App state, which it only reads. The
 * entry point settles the current time, then the frame is cut into header, menu, content and
 * footer, and each part is painted into its own rectangle. The content area goes to an open device
 * detail first, and otherwise to a fleet or a local view. A pending confirmation is painted last
 * because it has to cover what is already there. The badge, row highlight and selected row are
 * small functions of the same state, which the local views use too.
 */
#include <chrono>

#include "tui/views.h"

namespace velko::cli::tui {

namespace {

void draw_header(Screen& screen, const App& app, const Rect& area) {
  const Rect inner = draw_titled_block(screen, area, "");
  if (inner.empty()) return;
  const Badge badge = status_badge(app);
  Line line({Span{" Velko  ", Style{}}, Span{badge.text, bold(fg(badge.color))}, Span{"   ", Style{}}});
  if (app.agent_status) {
    line.spans.push_back(Span{"v" + app.agent_status->version + " · " +
                                  std::to_string(app.agent_status->sigma_rules) + " sigma rules",
                              fg(Color::DarkGray)});
  }
  put_line(screen, inner.x, inner.y, line, inner.width);
}

void draw_menu(Screen& screen, const App& app, const Rect& area) {
  const Rect inner = draw_titled_block(screen, area, "menu");
  // menu_pos counts positions in selectable, whose values are indexes into menu. A position past
  // the end of selectable leaves no entry highlighted.
  std::optional<size_t> selected;
  if (app.menu_pos < app.selectable.size()) selected = app.selectable[app.menu_pos];
  for (size_t i = 0; i < app.menu.size() && static_cast<int>(i) < inner.height; ++i) {
    const MenuEntry& entry = app.menu[i];
    Style style;
    if (!entry.view) {
      style = bold(fg(Color::DarkGray));
    } else if (selected && *selected == i) {
      style = app.focus == Focus::Menu ? Style{Color::Black, Color::Cyan, false, false} : bold(fg(Color::Cyan));
    }
    const int y = inner.y + static_cast<int>(i);
    // The whole row is filled before the label is put, so the highlight spans the menu's width and
    // not just the text.
    screen.fill(Rect{inner.x, y, inner.width, 1}, " ", style);
    screen.put(inner.x, y, entry.label, style, inner.width);
  }
}

void draw_footer(Screen& screen, const App& app, const Rect& area) {
  if (area.empty()) return;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "error: unexpected reply" turns red.
  const bool error = app.status_line.rfind("error", 0) == 0;
  std::string hints = " ";
  hints += key_hints(app);
  const Line line({Span{std::move(hints), fg(Color::DarkGray)}, Span{"   ", Style{}},
                   Span{app.status_line + "  ", fg(error ? Color::Red : Color::Green)}});
  put_line(screen, area.x, area.y, line, area.width);
}

}  // namespace

Badge status_badge(const App& app) {
  if (!app.agent_status) return {"… connecting", Color::DarkGray};
  if (app.agent_status->realtime_protection) return {"● Protected", Color::Green};
  // An unreported disk access counts as granted here, so the yellow badge appears only when the
  // agent said false.
  if (app.agent_status->full_disk_access.value_or(true)) return {"■ Real-time off", Color::Red};
  return {"▲ Waiting for Full Disk Access", Color::Yellow};
}

std::string_view key_hints(const App& app) {
  // The confirmation is tested first and an open device second, since each takes over from the
  // view beneath it.
  if (app.confirmation) return "y confirm · any other key cancel";
  if (app.device_detail)
    return "Esc back · s quick scan · S full scan · i isolate · u un-isolate · r refresh · q quit";
  switch (app.view_kind()) {
    case ViewKind::Quarantine:
      return "↑↓ move · Enter restore · d delete · Tab focus · r refresh · q quit";
    case ViewKind::Software:
      return "↑↓ move · Enter CVEs · r rescan software · Tab focus · q quit";
    case ViewKind::Extensions:
      return "↑↓ move · ⚠ = reads all sites · Tab focus · r refresh · q quit";
    case ViewKind::StartupItems:
      return "↑↓ move · ⚠ = unusual location · Tab focus · r refresh · q quit";
    case ViewKind::Devices:
      return "↑↓ move · Enter open · s scan · i isolate · u un-isolate · x remove · r refresh · q quit";
    case ViewKind::AddDevice:
      return "c join cmd · a connect cmd · m claude cmd · ↑↓ menu · q quit";
    default:
      return "↑↓ navigate · Tab focus · r refresh · q quit";
  }
}

Style row_highlight(const App& app) {
  return app.focus == Focus::Content ? Style{Color::Black, Color::Cyan, false, false}
                                     : Style{Color::DarkGray, Color::Default, false, true};
}

// Clamps the shared row to a list of this size: row 7 with 3 entries gives 2. The zero case must
// return first, because count - 1 would wrap around.
std::optional<size_t> selected_row(const App& app, size_t count) {
  if (count == 0) return std::nullopt;
  return std::min(app.row, count - 1);
}

void draw_view(Screen& screen, const App& app, const Rect& area, int64_t now) {
  if (area.empty()) return;
  if (app.device_detail) {
    draw_device_detail(screen, app, area);
    return;
  }
  switch (app.view_kind()) {
    case ViewKind::Devices:
    case ViewKind::OrgPosture:
    case ViewKind::AddDevice:
      draw_fleet_view(screen, app, area, now);
      return;
    default:
      draw_local_view(screen, app, area);
      return;
  }
}

void draw_confirm_dialog(Screen& screen, const Rect& area, const Confirmation& confirmation) {
  // An area of 100 by 50 at the origin gives a dialog 60 wide and 20 high at x 20, y 15. With
  // fewer than 20 rows it takes the full height and starts at the area's top.
  const int w = area.width * 60 / 100;
  const int h = area.height < 20 ? area.height : 20;
  const int x = area.x + (area.width - w) / 2;
  const int y = area.height >= 20 ? area.y + (area.height - 20) / 2 : area.y;
  const Rect dialog{x, y, w, h};
  screen.fill(dialog, " ", Style{});
  const Rect inner = draw_titled_block(screen, dialog, "confirm", fg(Color::Yellow));
  draw_paragraph(screen, inner, text_lines(confirmation.prompt + "\n\n[y] yes    [any other key] no"), Wrap::Trim);
}

void draw_frame(Screen& screen, const App& app, int64_t now) {
  screen.clear();
  const Rect whole = screen.area();
  // The order of the cuts sets the layout: header and footer come off first and span the full
  // width, and the menu gets only the rows between them.
  auto [header, rest] = split_top(whole, kHeaderRows);
  auto [footer, body] = split_bottom(rest, kFooterRows);
  auto [menu, content] = split_left(body, kMenuColumns);
  draw_header(screen, app, header);
  draw_menu(screen, app, menu);
  draw_view(screen, app, content, now);
  draw_footer(screen, app, footer);
  if (app.confirmation) draw_confirm_dialog(screen, whole, *app.confirmation);
}

void render(const App& app, Screen& screen) {
  int64_t now = 0;
  if (app.io.now) {
    now = app.io.now();
  } else {
    // Used only when io.now is not set. A clock standing before the epoch gives 0, not a negative
    // time.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    now = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  draw_frame(screen, app, now);
}

}  // namespace velko::cli::tui
