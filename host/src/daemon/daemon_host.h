// The daemon's entry, in the order the host starts things: probe mode, the
// system log, the 0700 state folder, the configuration (then the backend
// secrets leave the environment), the core with the host callbacks, the
// start lines, the control socket, then the event source in active or
// waiting mode on the main queue.
//
// The core is reached through `CoreBoundary`, which the program implements
// over the C boundary (`velko_agent_start`, `velko_ipc_start`, the push
// exports); tests put a recording one in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/config.h"
#include "daemon/event_modes.h"
#include "daemon/host_log.h"
#include "daemon/main_queue.h"
#include "daemon/record_sink.h"
#include "es/source_setting.h"
#include "host_context.h"
#include "process_runner.h"
#include "velko.h"

namespace velko::host::daemon {

class CoreBoundary : public RecordSink {
 public:
  struct Report {
    int64_t signatures = -1;
    uint64_t yara_rules = 0;
    uint64_t sigma_rules = 0;
    bool self_test_ok = false;
  };
  // Starts the core with the configuration and the host's callback table
  // (`velko_agent_start`); none when the core cannot start.
  virtual std::optional<Report> start(const HostConfig& config, const velko_platform_callbacks& callbacks) = 0;
  // Starts the control socket at `path`, mode 0666, with the host's peer
  // check (`velko_ipc_start`); false when it cannot.
  virtual bool start_control_socket(const std::string& path) = 0;
  // Stops the core once the daemon ends, after the event source has stopped
  // and before the host's callback context goes away; the pushes do nothing
  // afterwards. The default does nothing.
  virtual void stop() {}
  // Waits, at most `limit`, until the core's event road can take more
  // events (`velko_intake_wait`); false when it stayed full. Called on the
  // event sources' delivery threads. The default never waits.
  virtual bool wait_for_intake(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // Alerts the core could not store since its start
  // (`velko_alert_write_failures`). The default: none.
  virtual uint64_t alert_write_failures() { return 0; }
};

struct EntryOptions {
  EnvLookup env = process_env;
  ConfigPaths paths;
  std::string users_root{core::paths::kUsersDir};
  std::string library{core::paths::kLibraryDir};
  // The peer check in force, for the control-socket line.
  std::string peer_gate{kPeerGate};
};

// Everything the running daemon owns after its start.
class DaemonHost {
 public:
  // Runs the start sequence up to the armed mode timers on `queue`. Exit
  // status when the start ends the process (1: the core could not start).
  // `self` is the path the program was started with (for the probe child).
  static std::optional<int> start(std::unique_ptr<DaemonHost>& out, const std::string& self, CoreBoundary& core,
                                  HostLog& log, MainQueue& queue, core::ProcessRunner& runner, EntryOptions options);

  bool active() const { return modes_ && modes_->active(); }
  const HostConfig& config() const { return config_; }
  // Detaches the event clients and stops the source: no record is pushed
  // afterwards. The callback context stays until destruction.
  void stop_events();

 private:
  DaemonHost() = default;
  HostConfig config_;
  HostContext context_;
  std::unique_ptr<es::EventSource> source_;
  std::unique_ptr<EventModes> modes_;
};

// The whole program: probe mode or the daemon; returns the exit status.
int run_daemon(int argc, const char* const* argv, CoreBoundary& core);

}  // namespace velko::host::daemon
