/*
 * Forwards the daemon's calls to the C boundary through the one core handle that this object owns.
 * A null handle means that no core is running, which holds before a successful `start` and again
 * after `stop`. Host records are turned into C views just for the length of a push.
 */
#include "program/boundary_core.h"

#include "peer_check.h"
#include "program/c_records.h"

namespace velko::host::program {
namespace {

// The control socket's permission bits: every local user may connect; the
// peer check decides who is served.
constexpr int kControlSocketMode = 0666;

}  // namespace

BoundaryCore::~BoundaryCore() { stop(); }

void BoundaryCore::stop() {
  // Makes a second call do nothing, so the destructor can follow an explicit `stop`.
  if (!handle_) return;
  velko_agent_shutdown(handle_);
  handle_ = nullptr;
}

std::optional<daemon::CoreBoundary::Report> BoundaryCore::start(const daemon::HostConfig& config,
                                                                const velko_platform_callbacks& callbacks) {
  // A second start would overwrite the handle of the running core, which could then no longer be
  // shut down.
  if (handle_) return std::nullopt;
  const velko_start_config c = make_start_config(config, callbacks);
  velko_start_report r{};
  handle_ = velko_agent_start(&c, &r);
  if (!handle_) return std::nullopt;
  return Report{r.signatures, r.yara_rules, r.sigma_rules, r.self_test_ok != 0};
}

bool BoundaryCore::start_control_socket(const std::string& path) {
  return velko_ipc_start(handle_, path.c_str(), kControlSocketMode, cb_verify_peer, nullptr) == 0;
}

void BoundaryCore::push_exec(const daemon::ExecRecord& record) {
  if (!handle_) return;
  // The view is a named local, so its argument pointer arrays live until the push returns.
  const CExecView view(record);
  velko_push_exec(handle_, &view.get());
}

void BoundaryCore::push_file(const daemon::FileRecord& record) {
  if (!handle_) return;
  const CFileView view(record);
  velko_push_file(handle_, &view.get());
}

void BoundaryCore::push_control(const std::string& name, const std::string& value, bool enabled) {
  velko_push_control(handle_, name.c_str(), value.c_str(), enabled ? 1 : 0);
}

void BoundaryCore::set_es_active(bool active) { velko_set_es_active(handle_, active ? 1 : 0); }

bool BoundaryCore::wait_for_intake(std::chrono::milliseconds limit) {
  // Without a core there is no intake to wait for, so the caller goes on at once.
  if (!handle_) return true;
  return velko_intake_wait(handle_, static_cast<int64_t>(limit.count())) == 0;
}

uint64_t BoundaryCore::alert_write_failures() { return velko_alert_write_failures(handle_); }

}  // namespace velko::host::program
