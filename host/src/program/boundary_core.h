// The daemon's `CoreBoundary` over the C boundary's exports: the core is
// started with `velko_agent_start`, the control socket with
// `velko_ipc_start` and the host's peer check, and the host's records go in
// through the push exports as C views built on the caller's stack.
//
// Thread rules: `start` and `start_control_socket` are called once, at the
// entry, before any push; the pushes may then come from any thread at once
// (the exports allow it). Before `start` succeeds the pushes do nothing.
#pragma once

#include <optional>
#include <string>

#include "daemon/daemon_host.h"
#include "velko.h"

namespace velko::host::program {

class BoundaryCore final : public daemon::CoreBoundary {
 public:
  BoundaryCore() = default;
  // Stops the core when `stop` has not.
  ~BoundaryCore() override;
  BoundaryCore(const BoundaryCore&) = delete;
  BoundaryCore& operator=(const BoundaryCore&) = delete;

  std::optional<Report> start(const daemon::HostConfig& config, const velko_platform_callbacks& callbacks) override;
  bool start_control_socket(const std::string& path) override;
  // `velko_agent_shutdown`: the core's threads end before the process's own
  // objects are destroyed.
  void stop() override;

  void push_exec(const daemon::ExecRecord& record) override;
  void push_file(const daemon::FileRecord& record) override;
  void push_control(const std::string& name, const std::string& value, bool enabled) override;
  void set_es_active(bool active) override;
  bool wait_for_intake(std::chrono::milliseconds limit) override;
  uint64_t alert_write_failures() override;

 private:
  velko_agent_handle* handle_ = nullptr;
};

}  // namespace velko::host::program
