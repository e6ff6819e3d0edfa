// What a `velko_agent_handle` holds: the runtime, the home text resolved at
// start, the handle's references to the agent and the bus, and the
// control-socket servers started on it.
//
// Only `velko_agent_start` creates a handle and only `velko_agent_shutdown`
// frees one; between the two its fields are only read, except the server
// list, which has its own lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "bus.h"
#include "ipc/server.h"
#include "runtime.h"
#include "velko.h"

struct velko_agent_handle {
  std::shared_ptr<velko::ffi::Runtime> runtime;
  std::string home;
  std::string state_db;
  std::shared_ptr<velko::core::agent::Agent> agent;
  std::optional<velko::core::Bus> bus;  // released first at shutdown
  // The agent's event subscription: how far it is behind the channel.
  std::shared_ptr<const velko::core::ReadGauge> road;

  std::mutex ipc_mu;
  std::vector<std::shared_ptr<velko::core::ipc::IpcServer>> ipc;  // guarded by ipc_mu
};

namespace velko::ffi {

// Publishes on the handle's bus; never blocks, never fails.
inline void publish(velko_agent_handle& handle, core::events::Event event) {
  if (handle.bus) (void)handle.bus->publish_event(std::move(event));
}

}  // namespace velko::ffi
