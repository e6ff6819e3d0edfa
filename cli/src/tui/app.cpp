/*
 * Sets up the console's state and answers what is selected in it. The menu is built once, with
 * fleet pages only when an admin key is present, and `menu_pos` counts through the entries that
 * open a view, not through the menu lines. The key handling relies on these answers: the current
 * view decides what a key means, the item count limits `row`, and the selected device is the
 * target of device actions.
 */
#include "tui/app.h"

#include <thread>

#include "util/datetime.h"

namespace velko::cli::tui {

std::vector<MenuEntry> build_menu(bool fleet) {
  std::vector<MenuEntry> m{
      {"LOCAL", std::nullopt},
      {"  Dashboard", ViewKind::Dashboard},
      {"  Alerts", ViewKind::Alerts},
      {"  Quarantine", ViewKind::Quarantine},
      {"  CIS posture", ViewKind::CisPosture},
      {"  AI agents", ViewKind::AiAgents},
      {"  AI activity", ViewKind::AiActivity},
      {"  Software", ViewKind::Software},
      {"  Extensions", ViewKind::Extensions},
      {"  Startup items", ViewKind::StartupItems},
  };
  if (fleet) {
    m.push_back({"", std::nullopt});
    m.push_back({"FLEET", std::nullopt});
    m.push_back({"  Devices", ViewKind::Devices});
    m.push_back({"  Org posture", ViewKind::OrgPosture});
  }
  m.push_back({"", std::nullopt});
  m.push_back({"SETTINGS", std::nullopt});
  m.push_back({"  Add a device", ViewKind::AddDevice});
  return m;
}

// Makes the channel first and delegates, so that both ends of the one pair can be moved into
// separate members.
App::App(ConsoleSettings settings, ConsoleIo io) : App(std::move(settings), std::move(io), make_channel<LoadResult>()) {}

// `menu` is built from the member `admin_key`, not from the settings, so `admin_key` must be
// declared before `menu` in the class: members are initialized in declaration order.
App::App(ConsoleSettings settings, ConsoleIo io_in, std::pair<Sender<LoadResult>, Receiver<LoadResult>> channel)
    : socket_path(std::move(settings.socket_path)),
      backend_base(std::move(settings.backend_base)),
      admin_key(std::move(settings.admin_key)),
      join_token(std::move(settings.join_token)),
      menu(build_menu(admin_key.has_value())),
      worker_tx(std::move(channel.first)),
      worker_rx(std::move(channel.second)),
      io(std::move(io_in)) {
  for (size_t i = 0; i < menu.size(); ++i)
    if (menu[i].view) selectable.push_back(i);
}

ViewKind App::view_kind() const {
  if (menu_pos >= selectable.size()) return ViewKind::Dashboard;
  return menu[selectable[menu_pos]].view.value_or(ViewKind::Dashboard);
}

// Views without a selectable list give 0, which keeps the down key from moving `row`.
size_t App::item_count() const {
  switch (view_kind()) {
    case ViewKind::Alerts: return alerts.size();
    case ViewKind::Quarantine: return quarantine.size();
    case ViewKind::AiActivity: return ai_activity.size();
    case ViewKind::Extensions: return extensions.size();
    case ViewKind::StartupItems: return startup.size();
    case ViewKind::Devices: return devices.size();
    case ViewKind::AiAgents: return ai_inventory ? ai_inventory->servers.size() : 0;
    case ViewKind::Software:
      return cve_popup ? vulns_for_app(vulnerabilities, *cve_popup).size() : software.size();
    default: return 0;
  }
}

std::optional<std::pair<std::string, std::string>> App::selected_device() const {
  // The open device comes first because `row` was set to 0 when its page opened and may point at
  // another device.
  if (device_detail) return std::pair{device_detail->id, device_detail->name};
  if (row >= devices.size()) return std::nullopt;
  std::string id = json_text(devices[row], "id");
  std::string name = json_text(devices[row], "hostname");
  // A device without a hostname is shown by its id. The copy is made before `id` is moved from
  // below.
  if (name.empty()) name = id;
  return std::pair{std::move(id), std::move(name)};
}

}  // namespace velko::cli::tui
