// Key handling and the actions keys start: the confirmations, the confirmed
// device and quarantine actions, and the copy commands of the Add a device
// page.
#include <limits>

#include "fleet/admin_client.h"
#include "fleet/backend_api.h"
#include "main/command_tree.h"
#include "tui/app.h"
#include "util/text.h"

namespace velko::cli::tui {

namespace {

namespace rq = core::ipc::req;

constexpr int64_t kDaySeconds = 86400;

// Left and 'h' count as back only where a popup or a device page is open; the normal view does not
// use this helper and moves the focus to the menu on those keys.
bool is_back(const Key& k) {
  return k.code == KeyCode::Esc || k.code == KeyCode::Backspace || k.code == KeyCode::Left || k.is('h');
}
bool is_up(const Key& k) { return k.code == KeyCode::Up || k.is('k'); }
bool is_down(const Key& k) { return k.code == KeyCode::Down || k.is('j'); }

// "offline", "not seen for N day(s)" or "never reported" for a device that
// is not online.
std::string offline_state(const Json* device, int64_t now) {
  // A missing device, a missing "last_seen" and a value that is not an integer all end as "never
  // reported".
  const Json* member = device ? json_member(*device, "last_seen") : nullptr;
  std::optional<int64_t> seen = member ? json_int(*member) : std::nullopt;
  if (!seen) return "never reported";
  int64_t last_seen = *seen;
  // A backend time far from the present must not overflow the age.
  int64_t age = 0;
  // On overflow only the direction matters: a time ahead of `now` becomes -1 and reads as
  // "offline", and one far in the past becomes the largest age.
  if (__builtin_sub_overflow(now, last_seen, &age)) age = last_seen > now ? -1 : std::numeric_limits<int64_t>::max();
  if (age < kDaySeconds) return "offline";
  // Whole days, rounded down: an age of 90000 s gives 1 and "not seen for 1 day", 200000 s gives 2
  // and "not seen for 2 days". Ages below 86400 s have already returned, so 0 days cannot appear.
  int64_t days = age / kDaySeconds;
  return "not seen for " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
}

}  // namespace

// Sends the key to the topmost layer: an open confirmation first, then the CVE popup, then the
// device page, then the normal view. A key goes to one layer only, so a key that cancels a prompt
// does not also act on the view beneath it.
void App::handle_key(const Key& key) {
  if (confirmation) {
    // The confirmation is moved out and cleared before the action runs, so the prompt is closed
    // whatever the action does and one answer cannot start it twice. Every key other than 'y' or
    // 'Y' cancels.
    Confirmation c = std::move(*confirmation);
    confirmation.reset();
    if (key.is('y') || key.is('Y')) run_action(c.action);
    else status_line = "cancelled";
    return;
  }
  if (cve_popup) return handle_popup_key(key);
  if (device_detail) return handle_device_key(key);
  handle_normal_key(key);
}

void App::handle_popup_key(const Key& key) {
  if (is_back(key)) {
    cve_popup.reset();
    // `row` is shared by the popup and the software list, so it goes back to the top when the
    // popup closes; the earlier position in the list is not kept.
    row = 0;
  } else if (is_up(key)) {
    if (row > 0) --row;
  } else if (is_down(key)) {
    // Adding 1 to `row` instead of subtracting 1 from the count keeps an empty list right: the
    // count is unsigned, and 0 - 1 would wrap to a huge number. While the popup is open,
    // `item_count` counts its findings, not the software.
    if (row + 1 < item_count()) ++row;
  } else if (key.is('q')) {
    quit = true;
  }
}

// The scan and isolation keys act on the open device, because `selected_device` prefers it to the
// list row. Removal has no key here and is offered only in the device list.
void App::handle_device_key(const Key& key) {
  if (is_back(key)) device_detail.reset();
  else if (key.is('s')) confirm_scan("quick");
  else if (key.is('S')) confirm_scan("full");
  else if (key.is('i')) confirm_isolation("Isolate");
  else if (key.is('u')) confirm_isolation("Un-isolate");
  else if (key.is('r')) reload_device_detail();
  else if (key.is('q')) quit = true;
}

// General keys are tested before those of a single view, so a view cannot give a new meaning to a
// key such as 'r', 'h' or 'q' without a change in this order. Up and down move either the row or
// the menu, depending on `focus`.
void App::handle_normal_key(const Key& key) {
  ViewKind view = view_kind();
  if (is_up(key)) {
    if (focus == Focus::Content) {
      if (row > 0) --row;
    } else if (menu_pos > 0) {
      --menu_pos;
      // Moving in the menu changes the view at once, without Enter, so its data is asked for on
      // each step. At either end of the menu nothing moves and nothing is reloaded.
      refresh();
    }
  } else if (is_down(key)) {
    if (focus == Focus::Content) {
      if (row + 1 < item_count()) ++row;
    } else if (menu_pos + 1 < selectable.size()) {
      ++menu_pos;
      refresh();
    }
  } else if (key.code == KeyCode::Left || key.is('h')) {
    focus = Focus::Menu;
  } else if (key.code == KeyCode::Right || key.is('l')) {
    focus = Focus::Content;
  } else if (key.code == KeyCode::Tab) {
    focus = focus == Focus::Menu ? Focus::Content : Focus::Menu;
  } else if (key.code == KeyCode::Enter) {
    handle_enter();
  } else if (key.is('q')) {
    quit = true;
  } else if (key.is('r')) {
    // The software view asks for a new scan instead of the plain refresh that the other views get.
    if (view == ViewKind::Software) rescan_software();
    else refresh();
  } else if (view == ViewKind::Devices) {
    if (key.is('s')) confirm_scan("quick");
    else if (key.is('S')) confirm_scan("full");
    else if (key.is('i')) confirm_isolation("Isolate");
    else if (key.is('u')) confirm_isolation("Un-isolate");
    else if (key.is('x')) confirm_remove_device();
  } else if (view == ViewKind::Quarantine) {
    if (key.is('d')) confirm_delete_quarantined();
  } else if (view == ViewKind::AddDevice) {
    if (key.is('c')) copy_join_command();
    else if (key.is('a')) copy_connect_command();
    else if (key.is('m')) copy_claude_command();
  }
}

// What Enter does depends on the view: it asks before a restore, opens the CVE popup or opens a
// device. In the remaining views it only moves the focus to the content.
void App::handle_enter() {
  switch (view_kind()) {
    case ViewKind::Quarantine:
      // Covers an empty list as well as a row left beyond the end after the list has shrunk.
      if (row < quarantine.size()) {
        const auto& e = quarantine[row];
        confirmation = Confirmation{
            "Restore quarantined file to " + core::util::utf8_lossy(e.original_path) + " ?",
            PendingAction{PendingAction::RestoreQuarantined{e.id.to_string()}}};
      }
      return;
    case ViewKind::Software:
      if (row < software.size()) {
        const auto& bundle = software[row].bundle_id;
        // The popup opens only for an app that has a bundle id and at least one finding, so it
        // does not start out empty.
        if (bundle && !vulns_for_app(vulnerabilities, *bundle).empty()) {
          cve_popup = *bundle;
          row = 0;
        }
      }
      return;
    case ViewKind::Devices:
      // No device is open here, so this is the device at `row`.
      if (auto dev = selected_device()) {
        device_detail = DeviceDetail{dev->first, std::move(dev->second), {}, {}};
        // Drops the position in the device list. From here on the open device, not `row`, decides
        // what `selected_device` returns.
        row = 0;
        load_device_detail(dev->first);
      }
      return;
    default:
      focus = Focus::Content;
  }
}

// The action stores the entry's id rather than its row, so a list that changes while the prompt is
// open cannot redirect the deletion to another file.
void App::confirm_delete_quarantined() {
  if (row >= quarantine.size()) return;
  const auto& e = quarantine[row];
  confirmation = Confirmation{"Permanently DELETE quarantined " + core::util::utf8_lossy(e.original_path) + " ?",
                              PendingAction{PendingAction::DeleteQuarantined{e.id.to_string()}}};
}

// `profile` serves both as a word in the prompt and as the value sent with the scan command, so
// its text must suit both uses.
void App::confirm_scan(const std::string& profile) {
  auto dev = selected_device();
  if (!dev) return;
  confirmation = Confirmation{"Run a " + profile + " scan on " + dev->second + "?",
                              PendingAction{PendingAction::ScanDevice{dev->first, profile}}};
}

void App::confirm_isolation(const std::string& verb) {
  auto dev = selected_device();
  if (!dev) return;
  // The verb is both the first word of the prompt and the switch: exactly "Isolate" isolates, and
  // any other text leads to the un-isolate action.
  bool isolate = verb == "Isolate";
  std::string prompt = verb + " " + dev->second + "?";
  if (isolate) prompt += " This cuts it off the network except Velko's channel.";
  PendingAction action = isolate ? PendingAction{PendingAction::IsolateDevice{dev->first}}
                                 : PendingAction{PendingAction::UnisolateDevice{dev->first}};
  confirmation = Confirmation{std::move(prompt), std::move(action)};
}

void App::confirm_remove_device() {
  auto dev = selected_device();
  if (!dev) return;
  // `selected_device` gives only id and name, so the full record is looked up again by id for its
  // online state. If none matches, the pointer stays null and the prompt says "never reported".
  const Json* device = nullptr;
  for (const auto& d : devices) {
    if (json_text(d, "id") == dev->first) {
      device = &d;
      break;
    }
  }
  std::string prompt;
  const Json* online = device ? json_member(*device, "online") : nullptr;
  // Only a JSON true counts as online. A missing member or another type takes the offline wording,
  // and the type test comes first because `get<bool>` throws on a value that is not a boolean.
  if (online && online->is_boolean() && online->get<bool>()) {
    prompt = dev->second +
             " is ONLINE. Removing it stops its reporting, but Velko stays installed there — to fully remove a Mac "
             "still in use, run `velko uninstall` on it. Remove anyway?";
  } else {
    prompt = "Remove " + dev->second + " from the organization (" + offline_state(device, io.now()) +
             ")? It disappears from the fleet and from evidence reports; its alert history is kept.";
  }
  confirmation = Confirmation{std::move(prompt), PendingAction{PendingAction::RemoveDevice{dev->first}}};
}

// Sends a command body to a path under the backend's base address. The function of the same name
// in `api` builds that path from a device id.
CliResult<Json> App::device_command(const std::string& path, const Json& body) {
  return io.backend_call(backend_base + path, admin_key.value_or(""), body);
}

// Runs a confirmed action and waits for its result. Quarantine actions go to the local daemon over
// the socket, device actions to the backend. Each branch yields a success text or a CliError,
// which keeps the status line and the reload in one place at the end.
void App::run_action(const PendingAction& action) {
  // The request, giving the success text or the failure.
  auto outcome = std::visit(
      [this](const auto& a) -> CliResult<std::string> {
        using A = std::decay_t<decltype(a)>;
        // Compiled for every action kind, even where it is not called, so each kind needs an `id`
        // member.
        auto command_path = [&] { return api::device_command(a.id); };
        auto daemon = [this](const core::ipc::Request& r, std::string done) -> CliResult<std::string> {
          auto got = io.agent_call(socket_path, r);
          if (auto* e = std::get_if<CliError>(&got)) return std::move(*e);
          return done;
        };
        auto device = [](CliResult<Json> got, std::string done) -> CliResult<std::string> {
          if (auto* e = std::get_if<CliError>(&got)) return std::move(*e);
          return done;
        };
        if constexpr (std::is_same_v<A, PendingAction::RestoreQuarantined>) {
          return daemon(rq::QuarantineRestore{a.id}, "restored");
        } else if constexpr (std::is_same_v<A, PendingAction::DeleteQuarantined>) {
          return daemon(rq::QuarantineDelete{a.id}, "deleted");
        } else if constexpr (std::is_same_v<A, PendingAction::ScanDevice>) {
          return device(device_command(command_path(), api::scan_command(a.profile)), a.profile + " scan requested");
        } else if constexpr (std::is_same_v<A, PendingAction::IsolateDevice>) {
          return device(device_command(command_path(), api::plain_command("isolate")),
                        "isolation requested");
        } else if constexpr (std::is_same_v<A, PendingAction::UnisolateDevice>) {
          return device(device_command(command_path(), api::plain_command("unisolate")),
                        "un-isolation requested");
        } else {
          // This last branch takes every kind not named above, so a new action kind without its
          // own branch would be sent as a device removal.
          auto got = io.backend_delete(backend_base + api::device(a.id), admin_key.value_or(""));
          if (auto* e = std::get_if<CliError>(&got)) return std::move(*e);
          // The backend's answer decides the text, not the state shown in the prompt, as the
          // device may have come online since. Without a true "was_online" the short text is used.
          const Json* was_online = json_member(std::get<Json>(got), "was_online");
          if (was_online && was_online->is_boolean() && was_online->get<bool>())
            return std::string("removed — that Mac still has Velko installed; run `velko uninstall` on it");
          return std::string("removed");
        }
      },
      action.kind);
  if (auto* e = std::get_if<CliError>(&outcome)) {
    status_line = "error: " + e->message();
    return;
  }
  // Reloads what is on screen: the open device page, otherwise the current view. The id is passed
  // as a copy, so it stays valid even if loading replaces `device_detail`. A failed action has
  // already returned and reloads nothing.
  if (device_detail) load_device_detail(std::string(device_detail->id));
  else refresh();
  // Set after the reload so that the outcome is the text left in the status line.
  status_line = std::move(std::get<std::string>(outcome));
}

void App::copy_join_command() {
  if (!join_token) {
    status_line = "no join token to copy";
    return;
  }
  // The token is checked just before copying, since it may have been rotated after the console
  // started. Only a result equal to false stops the copy.
  if (io.join_token_valid(*join_token) == false) {
    status_line = "join token was rotated — run `velko rotate-join` to mint a new one";
    return;
  }
  std::string cmd = std::string("curl -sSf ") + kInstallerUrl + " | sh -s -- --join " + *join_token;
  if (auto e = io.copy_to_clipboard(cmd)) status_line = "error: " + e->message();
  else status_line = "join command copied to clipboard";
}

void App::copy_connect_command() {
  if (!admin_key) {
    status_line = "no admin token on this Mac";
    return;
  }
  if (auto e = io.copy_to_clipboard("velko connect")) status_line = "error: " + e->message();
  else status_line = "connect command (with token) copied to clipboard";
}

void App::copy_claude_command() {
  if (!admin_key) {
    status_line = "no admin token on this Mac";
    return;
  }
  // The admin key is written into the command as a bearer header, so the command cannot be built
  // without one. The inner quotes keep the header a single shell argument, as it contains spaces.
  std::string cmd = std::string("claude mcp add --scope user --transport http velko ") + kDefaultMcpUrl +
                    " --header \"Authorization: Bearer " + *admin_key + "\"";
  if (auto e = io.copy_to_clipboard(cmd)) status_line = "error: " + e->message();
  else status_line = "Claude Code command copied to clipboard";
}

}  // namespace velko::cli::tui
