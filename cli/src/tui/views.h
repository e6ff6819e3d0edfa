// What the console draws: the frame (header with the protection badge, menu,
// content pane, footer with key hints and the status line, the confirmation
// dialog) and the content of every view. Drawing reads the `App` only; it
// never changes state, makes no request and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/admin_client.h"
#include "inventory/records.h"
#include "tui/app.h"
#include "tui/screen.h"
#include "tui/widgets.h"

namespace velko::cli::tui {

// The assistant connection guide named on the Add a device page (the
// installer address is the admin client's `kInstallerUrl`).
inline constexpr std::string_view kConnectGuideUrl = "https://docs.velko.ai/connect";

// The frame's fixed sizes.
inline constexpr int kHeaderRows = 3;
inline constexpr int kFooterRows = 1;
inline constexpr int kMenuColumns = 22;

// Draws the whole screen for `app`; `now` (Unix seconds) dates the fleet
// devices. `render` is this with the clock of `app.io` (the system clock
// when it has none).
void draw_frame(Screen& screen, const App& app, int64_t now);

struct Badge {
  std::string text;
  Color color = Color::Default;
};
// The protection badge of the header and the dashboard.
Badge status_badge(const App& app);

// The footer's key hints for the state of `app`.
std::string_view key_hints(const App& app);

// The content pane of the current view (or the open device) into `area`.
void draw_view(Screen& screen, const App& app, const Rect& area, int64_t now);

// The centred dialog of `confirmation` over `area` (the whole screen).
void draw_confirm_dialog(Screen& screen, const Rect& area, const Confirmation& confirmation);

// The row highlight of a content table for the focus of `app`.
Style row_highlight(const App& app);
// The selected row of a content table of `count` rows: none when empty,
// else `app.row` limited to the last row.
std::optional<size_t> selected_row(const App& app, size_t count);

// --- views of this Mac ---
void draw_local_view(Screen& screen, const App& app, const Rect& area);
void draw_cis_panel(const App& app, const Rect& area, Screen& screen);
// Whether finding `a` goes before `b` in the CVE list: known-exploited
// first, then by severity ("Critical", "High", "Medium", "Low", others).
bool vuln_sort_order(const core::inventory::VulnFinding& a, const core::inventory::VulnFinding& b);

// --- fleet views and the device detail ---
void draw_fleet_view(Screen& screen, const App& app, const Rect& area, int64_t now);
void draw_device_detail(Screen& screen, const App& app, const Rect& area);
// The lines of a control's value, each of at most `width` characters
// (Unicode scalar values): words joined by one space, a longer word broken.
std::vector<std::string> wrap_words(std::string_view text, size_t width);
// An admin key as it may be shown: "…" and its last four characters.
std::string masked_key(std::string_view key);

}  // namespace velko::cli::tui
