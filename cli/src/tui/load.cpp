// Loading the views' data: the daemon views synchronously on the main
// thread, the fleet views on detached worker threads.
#include <type_traits>

#include "fleet/backend_api.h"
#include "tui/app.h"

namespace velko::cli::tui {

namespace {

namespace ipc = core::ipc;
namespace rq = core::ipc::req;

constexpr const char* kLoadingText = "loading…";

// The list of a reply of the list kind `L`. An empty JSON array decodes as
// the alerts kind, so for the other list views it counts as their own empty
// list.
template <typename L>
std::optional<decltype(L::items)> list_of(const std::optional<ipc::ResponseData>& data) {
  if (!data) return std::nullopt;
  if (const auto* l = std::get_if<L>(&*data)) return l->items;
  // Only an empty alerts reply is converted. One that holds items is a real mismatch and falls
  // through to nullopt.
  if constexpr (!std::is_same_v<L, ipc::AlertsData>) {
    if (const auto* a = std::get_if<ipc::AlertsData>(&*data); a && a->items.empty()) return decltype(L::items){};
  }
  // Callers keep the list they already have on nullopt, whereas an empty list would replace it.
  return std::nullopt;
}

// The array member `key` of a backend reply object (copied), else empty.
std::vector<Json> array_member(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

using BackendUrl = decltype(ConsoleIo::backend_url);

// Runs on a worker thread and gets everything it needs as arguments, so it touches no App state.
// The outcome travels through tx to App::apply. A reply that is a string is the error text; a JSON
// reply without a devices array counts as an empty list, not as a failure.
void fetch_devices(const BackendUrl& backend_url, const Sender<LoadResult>& tx, const std::string& base,
                   const std::string& key) {
  auto reply = backend_url(base, key, std::string(api::kDevices));
  LoadResult::Devices msg;
  if (auto* e = std::get_if<std::string>(&reply)) msg.result = std::move(*e);
  else msg.result = array_member(std::get<Json>(reply), "devices");
  (void)tx.send(LoadResult{std::move(msg)});  // fails only after the console ended
}

void fetch_posture(const BackendUrl& backend_url, const Sender<LoadResult>& tx, const std::string& base,
                   const std::string& key) {
  // Unlike the device list, the reply is passed on whole, without a check of its shape.
  auto reply = backend_url(base, key, std::string(api::kPosture));
  LoadResult::Posture msg;
  if (auto* e = std::get_if<std::string>(&reply)) msg.result = std::move(*e);
  else msg.result = std::move(std::get<Json>(reply));
  (void)tx.send(LoadResult{std::move(msg)});
}

void fetch_device_detail(const BackendUrl& backend_url, const Sender<LoadResult>& tx, const std::string& base,
                         const std::string& key, const std::string& id) {
  // Both requests are made, one after the other, before either is examined. If one fails, neither
  // list is delivered, and if both fail, the error of the controls request is the one sent.
  auto controls = backend_url(base, key, api::device_controls(id));
  auto alerts = backend_url(base, key, api::device_alerts(id));
  // The id goes back with the result so that App::apply can tell which device the lists belong to.
  LoadResult::DeviceDetail msg{id, {}};
  if (auto* e = std::get_if<std::string>(&controls)) {
    msg.result = std::move(*e);
  } else if (auto* e2 = std::get_if<std::string>(&alerts)) {
    msg.result = std::move(*e2);
  } else {
    msg.result = LoadResult::DeviceDetail::Lists{array_member(std::get<Json>(controls), "controls"),
                                                 array_member(std::get<Json>(alerts), "alerts")};
  }
  (void)tx.send(LoadResult{std::move(msg)});
}

}  // namespace

// Sets the loading flag and text before the job is spawned. refresh relies on the flag to leave
// that text standing, and apply ends both when a result arrives.
void App::start_worker(std::function<void(Sender<LoadResult>)> job) {
  loading = true;
  status_line = kLoadingText;
  // The job owns its copies and its sender; nothing joins it.
  io.spawn([job = std::move(job), tx = worker_tx]() { job(tx); });
}

// Loads the data of the current view after moving to the first row and closing any open device.
// Daemon views are filled before this returns; fleet views only start a worker, and their data
// arrives through apply. When a request fails, the data loaded earlier stays in place.
void App::refresh() {
  row = 0;
  device_detail.reset();
  auto call = [this](const ipc::Request& r) { return io.agent_call(socket_path, r); };
  // The views whose failures are reported stop at the first one.
  auto report = [this](const CliError& e) { status_line = "error: " + e.message(); };
  using Reply = CliResult<std::optional<ipc::ResponseData>>;
  // Gives null when the reply holds a CliError. The cases that report errors dereference it only
  // after ruling that out; the others test the pointer.
  auto payload = [](Reply& r) -> std::optional<ipc::ResponseData>* {
    return std::get_if<std::optional<ipc::ResponseData>>(&r);
  };

  switch (view_kind()) {
    case ViewKind::Dashboard: {
      auto r = call(rq::Status{});
      // Returning here skips the clearing of the status line at the end, which would wipe out the
      // error just written.
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      auto& d = *payload(r);
      // A reply may carry no data at all, so the optional is tested before its kind. Here both an
      // empty and a foreign reply are reported, while the other views silently keep what they had.
      const auto* s = d ? std::get_if<core::AgentStatus>(&*d) : nullptr;
      if (!s) return report(CliError("unexpected reply"));
      agent_status = *s;
      break;
    }
    case ViewKind::Alerts: {
      auto r = call(rq::Alerts{100});
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      if (auto l = list_of<ipc::AlertsData>(*payload(r))) alerts = std::move(*l);
      break;
    }
    case ViewKind::Quarantine: {
      auto r = call(rq::QuarantineList{});
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      if (auto l = list_of<ipc::QuarantineData>(*payload(r))) quarantine = std::move(*l);
      break;
    }
    case ViewKind::CisPosture: {
      auto r = call(rq::CisStatus{});
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      auto& d = *payload(r);
      if (const auto* c = d ? std::get_if<ipc::data::Cis>(&*d) : nullptr) cis_summary = CisSummary{c->passing, c->total};
      break;
    }
    case ViewKind::AiAgents: {
      auto r = call(rq::AiInventory{});
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      auto& d = *payload(r);
      if (const auto* inv = d ? std::get_if<core::inventory::AiInventory>(&*d) : nullptr) ai_inventory = *inv;
      break;
    }
    case ViewKind::AiActivity: {
      auto r = call(rq::AiActivity{200});
      if (auto* e = std::get_if<CliError>(&r)) return report(*e);
      if (auto l = list_of<ipc::AiActivityData>(*payload(r))) ai_activity = std::move(*l);
      break;
    }
    case ViewKind::Software: {
      // Failures of these three views are not reported; the second request
      // goes out whatever the first gave.
      auto r = call(rq::Software{false});
      if (auto* p = payload(r))
        if (auto l = list_of<ipc::SoftwareData>(*p)) software = std::move(*l);
      auto v = call(rq::Vulnerabilities{});
      if (auto* p = payload(v))
        if (auto l = list_of<ipc::VulnerabilitiesData>(*p)) vulnerabilities = std::move(*l);
      break;
    }
    case ViewKind::Extensions: {
      auto r = call(rq::Extensions{false});
      if (auto* p = payload(r))
        if (auto l = list_of<ipc::ExtensionsData>(*p)) extensions = std::move(*l);
      break;
    }
    case ViewKind::StartupItems: {
      auto r = call(rq::Startup{false});
      if (auto* p = payload(r))
        if (auto l = list_of<ipc::StartupData>(*p)) startup = std::move(*l);
      break;
    }
    case ViewKind::Devices:
      // The job captures copies of its inputs and not this, because it runs on another thread
      // while the main thread goes on using the App.
      start_worker([fetch = io.backend_url, base = backend_base, key = admin_key.value_or("")](
                       Sender<LoadResult> tx) { fetch_devices(fetch, tx, base, key); });
      break;
    case ViewKind::OrgPosture:
      start_worker([fetch = io.backend_url, base = backend_base, key = admin_key.value_or("")](
                       Sender<LoadResult> tx) { fetch_posture(fetch, tx, base, key); });
      break;
    case ViewKind::AddDevice:
      break;
  }
  // The fleet views have just set loading, so their text survives. A worker still running from an
  // earlier view likewise keeps its text when a daemon view is refreshed.
  if (!loading) status_line.clear();
}

// Sends the software request with true where refresh sends false, then fetches the vulnerabilities
// again. The second request goes out even if the first failed, and its own failure leaves both the
// old findings and the status line as they are.
void App::rescan_software() {
  auto r = io.agent_call(socket_path, rq::Software{true});
  if (auto* e = std::get_if<CliError>(&r)) {
    status_line = "rescan failed: " + e->message();
  } else if (auto l = list_of<ipc::SoftwareData>(std::get<0>(r))) {
    software = std::move(*l);
    status_line = "rescanned — re-checking vulnerabilities (updates in a moment; press r again to see)";
  } else {
    // The agent answered without a software list, so the one on screen stays.
    status_line = "rescan requested";
  }
  auto v = io.agent_call(socket_path, rq::Vulnerabilities{});
  if (auto* p = std::get_if<std::optional<ipc::ResponseData>>(&v))
    if (auto l = list_of<ipc::VulnerabilitiesData>(*p)) vulnerabilities = std::move(*l);
}

// Does not open the device itself: the lists are taken over only if device_detail holds this same
// id when the result arrives.
void App::load_device_detail(const std::string& id) {
  start_worker([fetch = io.backend_url, base = backend_base, key = admin_key.value_or(""), id](
                   Sender<LoadResult> tx) { fetch_device_detail(fetch, tx, base, key, id); });
}

void App::reload_device_detail() {
  if (device_detail) load_device_detail(std::string(device_detail->id));
}

// Stores a worker's result in the App, moving the data out of the message. Loading and its text
// are ended first, so that an error set afterwards remains visible. On an error the data shown
// before is kept.
void App::apply(LoadResult message) {
  loading = false;
  status_line.clear();
  auto fail = [this](const std::string& text) { status_line = "error: " + text; };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, LoadResult::Devices>) {
          if (auto* e = std::get_if<std::string>(&m.result)) return fail(*e);
          devices = std::move(std::get<std::vector<Json>>(m.result));
        } else if constexpr (std::is_same_v<M, LoadResult::Posture>) {
          if (auto* e = std::get_if<std::string>(&m.result)) return fail(*e);
          org_posture = std::move(std::get<Json>(m.result));
        } else {
          // An error is shown whichever device is open; lists only reach
          // the device they were loaded for.
          if (auto* e = std::get_if<std::string>(&m.result)) return fail(*e);
          // If device A is closed and B opened while A is loading, A's lists arrive with A's id
          // and are dropped here; otherwise B would show the controls of A.
          if (!device_detail || device_detail->id != m.id) return;
          auto& lists = std::get<LoadResult::DeviceDetail::Lists>(m.result);
          device_detail->controls = std::move(lists.controls);
          device_detail->alerts = std::move(lists.alerts);
        }
      },
      message.kind);
}

}  // namespace velko::cli::tui
