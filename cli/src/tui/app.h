// The state of one console run and the operations on it.
//
// `App` belongs to the console's main thread: the event loop changes it,
// drawing only reads it. Fleet loads run on detached worker threads that
// touch nothing of the `App`; each gets copies of what it needs and a
// `Sender` of the worker channel, sends exactly one `LoadResult` and ends.
// The loop applies those results between key presses, so no lock is needed.
//
// Every outside exchange goes through `ConsoleIo`, so the state machine can
// be driven without a terminal, a daemon or a backend.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "events/verdict.h"
#include "inventory/ai_records.h"
#include "inventory/records.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "main/cli_error.h"
#include "respond/entry.h"
#include "state/ai_action.h"
#include "status_records.h"
#include "tui/channel.h"
#include "tui/data.h"
#include "tui/key.h"

namespace velko::cli::tui {

// The kind of view a menu entry opens.
enum class ViewKind : uint8_t {
  Dashboard = 0,
  Alerts = 1,
  Quarantine = 2,
  CisPosture = 3,
  AiAgents = 4,
  AiActivity = 5,
  Software = 6,
  Extensions = 7,
  StartupItems = 8,
  Devices = 9,
  OrgPosture = 10,
  AddDevice = 11,
};

// One menu row; headings and blank separators have no view.
struct MenuEntry {
  std::string label;
  std::optional<ViewKind> view;
  bool operator==(const MenuEntry&) const = default;
};

// The pane that the arrow keys move in.
enum class Focus { Menu, Content };

// The last "cis_status" reply.
struct CisSummary {
  uint64_t passing = 0;
  uint64_t total = 0;
};

// The fleet device open in the content pane.
struct DeviceDetail {
  std::string id;    // the backend's "id"
  std::string name;  // "hostname", or the id when that is empty
  std::vector<Json> controls;  // empty until loaded
  std::vector<Json> alerts;    // empty until loaded
};

// What runs when a confirmation is answered with yes.
struct PendingAction {
  struct RestoreQuarantined { std::string id; };
  struct DeleteQuarantined { std::string id; };
  struct ScanDevice {
    std::string id;
    std::string profile;  // "quick" or "full"
  };
  struct IsolateDevice { std::string id; };
  struct UnisolateDevice { std::string id; };
  struct RemoveDevice { std::string id; };
  using Kind = std::variant<RestoreQuarantined, DeleteQuarantined, ScanDevice, IsolateDevice, UnisolateDevice,
                            RemoveDevice>;
  Kind kind;
};

// A question waiting for y or Y.
struct Confirmation {
  std::string prompt;
  PendingAction action;
};

// One message from a fleet worker to the event loop; each carries its data
// or the error text of the failed request.
struct LoadResult {
  struct Devices { std::variant<std::vector<Json>, std::string> result; };
  struct Posture { std::variant<Json, std::string> result; };
  struct DeviceDetail {
    struct Lists {
      std::vector<Json> controls;
      std::vector<Json> alerts;
    };
    std::string id;
    std::variant<Lists, std::string> result;
  };
  using Kind = std::variant<Devices, Posture, DeviceDetail>;
  Kind kind;
};

// The outside world as the console reaches it. Every call blocks its
// caller; `backend_url` is also called on worker threads, so it must be
// safe to call concurrently. `default_console_io` gives the real ones.
struct ConsoleIo {
  // One control-socket exchange (`agent_call`).
  std::function<CliResult<std::optional<core::ipc::ResponseData>>(const std::string& socket_path,
                                                                  const core::ipc::Request& request)>
      agent_call;
  // GET (no body) or POST (a body) of a full URL with the admin key.
  std::function<CliResult<Json>(const std::string& url, const std::string& key, const std::optional<Json>& body)>
      backend_call;
  // GET of base + path with the key; the error as its message text.
  std::function<std::variant<Json, std::string>(const std::string& base, const std::string& key,
                                                const std::string& path)>
      backend_url;
  // DELETE of a full URL with the admin key, no body.
  std::function<CliResult<Json>(const std::string& url, const std::string& key)> backend_delete;
  // Whether the backend still accepts the join token: none when it could not
  // tell (failure, time-out, no "valid" boolean).
  std::function<std::optional<bool>(const std::string& join_token)> join_token_valid;
  // Puts a text on the system clipboard.
  std::function<std::optional<CliError>(const std::string& text)> copy_to_clipboard;
  // Runs a job on a new detached thread.
  std::function<void(std::function<void()>)> spawn;
  // The current Unix time in seconds.
  std::function<int64_t()> now;
};

ConsoleIo default_console_io();

// What the launch decided, handed to the `App`.
struct ConsoleSettings {
  std::string socket_path;
  std::string backend_base;
  std::optional<std::string> admin_key;  // present only with the fleet views
  std::optional<std::string> join_token;
};

// The menu, with the FLEET section only when `fleet` is set.
std::vector<MenuEntry> build_menu(bool fleet);

class App {
 public:
  // Builds the initial state (menu by whether an admin key is given). Makes
  // no request.
  explicit App(ConsoleSettings settings, ConsoleIo io = default_console_io());

  // --- state (read by drawing; changed only on the main thread) ---
  std::string socket_path;
  std::string backend_base;
  std::optional<std::string> admin_key;
  std::optional<std::string> join_token;
  std::vector<MenuEntry> menu;
  std::vector<size_t> selectable;  // positions in `menu` of the rows with a view
  size_t menu_pos = 0;             // index into `selectable`
  size_t row = 0;                  // selected content row
  Focus focus = Focus::Menu;
  std::optional<core::AgentStatus> agent_status;
  std::vector<core::events::Alert> alerts;
  std::vector<core::respond::Entry> quarantine;
  std::optional<CisSummary> cis_summary;
  std::optional<core::inventory::AiInventory> ai_inventory;
  std::vector<core::state::AiAction> ai_activity;
  std::vector<core::inventory::SoftwareItem> software;
  std::vector<core::inventory::VulnFinding> vulnerabilities;
  std::vector<core::inventory::BrowserExtension> extensions;
  std::vector<core::inventory::StartupItem> startup;
  std::vector<Json> devices;
  std::optional<Json> org_posture;
  std::optional<DeviceDetail> device_detail;
  std::optional<std::string> cve_popup;  // bundle id whose findings are shown
  std::optional<Confirmation> confirmation;
  std::string status_line;
  bool loading = false;  // a fleet worker is outstanding
  bool quit = false;
  Sender<LoadResult> worker_tx;
  Receiver<LoadResult> worker_rx;
  ConsoleIo io;

  // --- queries ---
  // The view of the selected menu row (Dashboard for a row without one).
  ViewKind view_kind() const;
  // The number of rows of the current view (findings while the popup is open).
  size_t item_count() const;
  // The open device, else the device at `row`: (id, name).
  std::optional<std::pair<std::string, std::string>> selected_device() const;

  // --- loading ---
  // Reloads the current view; resets `row` and closes the open device.
  void refresh();
  // Software view: asks the daemon to rescan, then reloads the findings.
  void rescan_software();
  // Starts the worker that loads one device's controls and alerts.
  void load_device_detail(const std::string& id);
  void reload_device_detail();
  // Stores one worker message.
  void apply(LoadResult message);

  // --- keys and actions ---
  void handle_key(const Key& key);
  void confirm_scan(const std::string& profile);
  void confirm_isolation(const std::string& verb);
  void confirm_remove_device();
  void confirm_delete_quarantined();
  // Runs a confirmed action and reloads on success.
  void run_action(const PendingAction& action);
  // POST of backend_base + path with the admin key.
  CliResult<Json> device_command(const std::string& path, const Json& body);
  void copy_join_command();
  void copy_connect_command();
  void copy_claude_command();

 private:
  App(ConsoleSettings settings, ConsoleIo io, std::pair<Sender<LoadResult>, Receiver<LoadResult>> channel);
  void handle_normal_key(const Key& key);
  void handle_popup_key(const Key& key);
  void handle_device_key(const Key& key);
  void handle_enter();
  void start_worker(std::function<void(Sender<LoadResult>)> job);
};

}  // namespace velko::cli::tui
