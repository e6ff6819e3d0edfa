// The console's organisation views (devices, organisation posture), the Add
// a device page and the detail of one fleet device. Fleet data are the
// backend's JSON objects; every field is shown through `json_text`.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "main/command_tree.h"
#include "tui/views.h"
#include "util/text.h"

namespace velko::cli::tui {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// An offline device unseen for longer than this (30 days or more) is dormant.
constexpr int64_t kDormantAfter = 2591999;

// The member as a signed 64-bit integer, when it is a JSON integer in range.
std::optional<int64_t> int_member(const Json& object, std::string_view key) {
  // None covers a missing member and a value of another type alike; `device_state` then shows no
  // age and `draw_org_posture` counts 0.
  const Json* v = json_member(object, key);
  return v ? json_int(*v) : std::nullopt;
}

bool is_online(const Json& device) {
  const Json* v = json_member(device, "online");
  // Only a JSON true counts as online; a missing member, 1 or "true" reads as offline.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Whether a JSON value is an integer other than 0 (the backend's flags).
bool int_flag(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return false;
  // Unsigned values are read first because one above the signed 64-bit maximum would not fit the
  // signed read below. A JSON true is not a number, so it reads as not set here, unlike in
  // `is_online`.
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  return false;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // The times come from outside and may be extreme, and signed overflow is undefined in C++.
  // Overflow needs operands of opposite sign, so the sign of `a` tells the direction: a negative
  // `a` went below the minimum, otherwise the result went above the maximum.
  if (__builtin_sub_overflow(a, b, &out)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

std::string device_host(const Json& device) {
  // Owner and host name are shown together when both exist, else whichever is there; the id is the
  // last resort so that the row still names its device.
  const std::string owner = json_text(device, "owner"), host = json_text(device, "hostname");
  if (!owner.empty() && !host.empty()) return owner + " · " + host;
  if (!owner.empty()) return owner;
  if (!host.empty()) return host;
  return json_text(device, "id");
}

TableCell device_state(const Json& device, int64_t now) {
  // Isolation comes first, so it shows for online and offline devices alike; an online device that
  // is not isolated has a blank state.
  if (int_flag(device, "isolated")) return TableCell("isolated", fg(Color::Red));
  if (!is_online(device)) {
    if (auto seen = int_member(device, "last_seen")) {
      const int64_t age = saturating_sub(now, *seen);
      // An age of 2592000 seconds shows "dormant 30d", while 2591999 shows nothing. A `last_seen`
      // ahead of `now` gives a negative age and stays blank too.
      if (age > kDormantAfter) return TableCell(fmt::format("dormant {}d", age / kSecondsPerDay), fg(Color::Yellow));
    }
  }
  return TableCell("");
}

void draw_devices(Screen& screen, const App& app, const Rect& area, int64_t now) {
  Table table;
  table.columns = {fixed("", 2), at_least("host", 16), fixed("platform", 10), fixed("agent", 10), fixed("state", 13)};
  table.rows.reserve(app.devices.size());
  // Rows keep the order of `app.devices`, because the selected row number is also the index by
  // which the app finds the device to act on. Sorting or filtering only here would make a key act
  // on another device than the highlighted one.
  for (const auto& d : app.devices) {
    table.rows.push_back({is_online(d) ? TableCell("●", fg(Color::Green)) : TableCell("○", fg(Color::DarkGray)),
                          TableCell(device_host(d)), TableCell(json_text(d, "platform")),
                          TableCell(json_text(d, "agent_version")), device_state(d, now)});
  }
  table.selected = selected_row(app, table.rows.size());
  table.highlight = row_highlight(app);
  draw_table(screen, draw_titled_block(screen, area, "Fleet — devices  (Enter: open · x: remove)"), table);
}

void draw_org_posture(Screen& screen, const App& app, const Rect& area) {
  // Stays on screen until a posture has been stored in the app.
  std::string text = "loading…";
  if (app.org_posture) {
    const Json& p = *app.org_posture;
    const int64_t devices = int_member(p, "devices").value_or(0);
    const int64_t passing = int_member(p, "passing").value_or(0);
    const int64_t total = int_member(p, "total").value_or(0);
    // Wide arithmetic: passing × 100 does not fit in 64 bits for every count.
    const __int128 pct = total >= 1 ? static_cast<__int128>(passing) * 100 / total : 0;
    text = fmt::format("Devices: {}\nControls passing: {}/{}  ({}%)", devices, passing, total, pct);
  }
  draw_paragraph(screen, draw_titled_block(screen, area, "Fleet — org posture"), text_lines(text), Wrap::None);
}

void draw_add_device(Screen& screen, const App& app, const Rect& area) {
  const Style cyan = fg(Color::Cyan), gray = fg(Color::DarkGray), strong = bold(Style{});
  std::vector<Line> lines;
  lines.emplace_back("Add a Mac to this organization", strong);
  lines.emplace_back();
  lines.emplace_back("On the other Mac, run this one command (no account needed):");
  lines.emplace_back();
  // The token is printed whole because the command has to work when typed by hand on the other
  // Mac.
  if (app.join_token) {
    lines.emplace_back(fmt::format("  curl -sSf {} | sh -s -- --join {}", kInstallerUrl, *app.join_token), cyan);
    lines.emplace_back();
    lines.emplace_back("  press c to copy this command to the clipboard", gray);
  } else {
    lines.emplace_back("  (no join token found on this Mac)", gray);
  }
  // `launch_settings` passes on a key only when the fleet views are enabled, so without them the
  // page ends after the join command.
  if (app.admin_key) {
    // Both places below that show the key use this masked text, so the command on screen is for
    // reading and would not work if typed as shown.
    const std::string masked = masked_key(*app.admin_key);
    lines.emplace_back();
    lines.emplace_back("Connect an AI assistant to manage the fleet", strong);
    lines.emplace_back();
    lines.emplace_back(std::string("  MCP server:   ") + kDefaultMcpUrl, cyan);
    lines.push_back(Line({Span{"  Admin token:  ", Style{}}, Span{masked, fg(Color::Yellow)}}));
    lines.emplace_back("  This token is how you (and your AI) manage every machine — keep it safe.", gray);
    lines.emplace_back();
    lines.emplace_back("Connect an agent", strong);
    lines.emplace_back();
    lines.emplace_back("  Claude Code, Cursor & Claude Desktop — one command (press a to copy):", gray);
    lines.emplace_back("    velko connect", cyan);
    lines.emplace_back();
    lines.emplace_back("  Claude Code only, manual (press m to copy):", gray);
    lines.emplace_back(fmt::format("    claude mcp add --scope user --transport http velko {} --header \"Authorization: "
                                   "Bearer {}\"",
                                   kDefaultMcpUrl, masked),
                       cyan);
    lines.emplace_back();
    lines.emplace_back(fmt::format("  Codex / other agents:  {}", kConnectGuideUrl), gray);
  }
  draw_paragraph(screen, draw_titled_block(screen, area, "Add a device"), lines, Wrap::KeepBlanks);
}

}  // namespace

std::string masked_key(std::string_view key) {
  // Made valid first, so that stepping back by code points lands on character boundaries and the
  // cut cannot split a character.
  const std::string valid = core::util::utf8_lossy(key);
  size_t start = valid.size();
  // Steps back over four characters, so a key ending in "wxyz" shows as "…wxyz"; the check on
  // `start` ends the walk at the front of a shorter text.
  for (int i = 0; i < 4 && start > 0; ++i) core::util::prev_code_point(valid, start);
  return "…" + valid.substr(start);
}

std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  // With a width of 0 the splitting loop in `take_word` would cut off nothing each time and never
  // end.
  width = std::max<size_t>(width, 1);
  std::vector<std::string> lines;
  std::string current;
  size_t current_len = 0;
  // Adds one word to the line being built. `current_len` is the length of `current` in characters,
  // not bytes, and must change along with it. With width 7, "one two three" gives "one two" (3 + 1
  // + 3 = 7 still fits) and "three".
  auto take_word = [&](std::string_view word) {
    size_t len = core::util::char_count(word);
    // Splits a word longer than a whole line: with width 3, "abcdefgh" gives "abc" and "def", and
    // "gh" goes on as the start of a line that later words may join. As the loop stops at `len` <=
    // `width`, the rest is never empty.
    while (len > width) {
      // The unfinished line goes out before the first piece, or the text would come out in the
      // wrong order.
      if (!current.empty()) {
        lines.push_back(std::move(current));
        current.clear();
        current_len = 0;
      }
      const std::string_view head = core::util::take_chars(word, width);
      lines.emplace_back(head);
      word.remove_prefix(head.size());
      len -= width;
    }
    if (current.empty()) {
      current = word;
      current_len = len;
    } else if (current_len + 1 + len > width) {
      // The 1 in the test above is the joining space; a word that starts a line needs none.
      lines.push_back(std::move(current));
      current = word;
      current_len = len;
    } else {
      current += ' ';
      current += word;
      current_len += 1 + len;
    }
  };
  // Must outlive the loop, as `s` and the words cut from it are views into this string.
  const std::string valid = core::util::utf8_lossy(text);
  const std::string_view s = valid;
  size_t pos = 0, word_start = std::string_view::npos;
  while (pos < s.size()) {
    // The position before decoding, as `next_code_point` moves `pos` past the character; a word
    // ends here, before the white space.
    const size_t at = pos;
    const char32_t cp = core::util::next_code_point(s, pos);
    if (core::util::is_white_space(cp)) {
      // Acting only when a word is open makes a run of blanks count as one; line breaks in the
      // text are plain separators as well.
      if (word_start != std::string_view::npos) take_word(s.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // The last word has no white space after it to trigger `take_word` in the loop.
  if (word_start != std::string_view::npos) take_word(s.substr(word_start));
  if (!current.empty()) lines.push_back(std::move(current));
  // Blank text still gives one empty line, so callers can rely on a non-empty result.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

void draw_fleet_view(Screen& screen, const App& app, const Rect& area, int64_t now) {
  switch (app.view_kind()) {
    case ViewKind::Devices:
      draw_devices(screen, app, area, now);
      return;
    case ViewKind::OrgPosture:
      draw_org_posture(screen, app, area);
      return;
    // Covers `AddDevice`, but also any view that is not a fleet view, so the caller has to choose
    // the right views before calling.
    default:
      draw_add_device(screen, app, area);
      return;
  }
}

void draw_device_detail(Screen& screen, const App& app, const Rect& area) {
  // Read without a check: call this only while a device is open.
  const DeviceDetail& d = *app.device_detail;
  // Both lists are empty before the load and also after one that found nothing; `loading` tells
  // the two apart. When just one list has entries, both tables are drawn and the other has no
  // rows.
  if (d.controls.empty() && d.alerts.empty()) {
    const std::string text = app.loading
                                 ? "loading…"
                                 : "No controls or alerts have reached the backend for this device yet.\n\nThis is "
                                   "normal for a Mac that just joined, is offline, or hasn't granted Full Disk "
                                   "Access. Data appears once it sends its first heartbeat/alert.";
    draw_paragraph(screen, draw_titled_block(screen, area, d.name + " — no data yet"), text_lines(text), Wrap::Trim);
    return;
  }
  // The controls get 55% of the height, rounded: 11 of 20 rows, leaving 9 for the alerts.
  const int top_rows = static_cast<int>(std::lround(area.height * 0.55));
  auto [top, bottom] = split_top(area, top_rows);

  // Cells are wrapped before the table is laid out, so this must follow the columns below: their
  // fixed widths 2 and 26 make up 28 of the 33. A pane 80 wide leaves 47 for the value. The floor
  // of 12 equals the value column's minimum and is applied before the cast, since a negative width
  // would turn into a huge one.
  const size_t value_width = static_cast<size_t>(std::max(top.width - 33, 12));
  Table controls;
  controls.columns = {fixed("", 2), fixed("control", 26), at_least("value", 12)};
  controls.rows.reserve(d.controls.size());
  for (const auto& c : d.controls) {
    std::vector<Line> value;
    for (auto& l : wrap_words(json_text(c, "value"), value_width)) value.emplace_back(std::move(l));
    // A control whose "compliant" member is missing or not an integer gets the cross, the same as
    // one that failed.
    controls.rows.push_back({int_flag(c, "compliant") ? TableCell("✓", fg(Color::Green)) : TableCell("✗", fg(Color::Red)),
                             TableCell(json_text(c, "control")), TableCell(std::move(value))});
  }
  draw_table(screen, draw_titled_block(screen, top, d.name + " — controls"), controls);

  Table alerts;
  alerts.columns = {fixed("severity", 9), at_least("title", 20), fixed("action", 12)};
  // Unlike the control values above, alert titles are not wrapped here; each field goes into its
  // cell as one text.
  alerts.rows.reserve(d.alerts.size());
  for (const auto& a : d.alerts)
    alerts.rows.push_back({TableCell(json_text(a, "severity")), TableCell(json_text(a, "title")),
                           TableCell(json_text(a, "action"))});
  draw_table(screen, draw_titled_block(screen, bottom, "recent alerts"), alerts);
}

}  // namespace velko::cli::tui
