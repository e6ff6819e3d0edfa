// `AgentApi` over the core's `agent::Agent`: what the daemon hands to the
// control socket's dispatch.
#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "ipc/agent_api.h"
#include "update/self_update.h"

namespace velko::core::ipc {

struct AgentAdapterOptions {
  // How the self-update reaches the release host and the installer.
  update::SelfUpdateOptions self_update;
  // The state database path; the self-update stages under its folder.
  std::string state_db{paths::kStateDb};
  // Unenrolment with the backend (the backend channel provides it); not
  // set: "unenroll" fails with a platform error saying so.
  std::function<boost::asio::awaitable<Result<bool>>(std::shared_ptr<agent::Agent>)> unenroll;
};

std::shared_ptr<AgentApi> make_agent_api(std::shared_ptr<agent::Agent> agent, AgentAdapterOptions options = {});

}  // namespace velko::core::ipc
