// The backend's commands: what a "command" message of the session starts.
//
// `dispatch_command` never waits for a command and never fails: the two
// update commands start their detached runs (see updates.h) on the calling
// task; every other name becomes one job on the blocking pool that nobody
// waits for, holding its own reference to the agent and copies of the name
// and the arguments. Results reach nobody but the agent log and the agent's
// state; the session acknowledges every command right after this returns.
//
// Commands (name compared exactly; any other name does nothing and logs
// nothing): "update_agent", "update_content", "scan" {"profile"},
// "set_odv" {"key","value"}, "isolate", "unisolate", "org_info" {"name"},
// "inventory", "apply_profile" {"profile"}, "training_sync" {"trainings"}.
// An argument that is missing, not in an object, or of the wrong type
// counts as missing.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "transport/backend_context.h"
#include "util/json.h"

namespace velko::core::transport {

void dispatch_command(const std::shared_ptr<agent::Agent>& agent, const std::string& name, const util::Json& args,
                      const BackendContext& ctx);

// The job of a non-update command, run on the calling thread (blocking).
// Exposed so that tests can run one command to its end.
void run_command(const std::shared_ptr<agent::Agent>& agent, const std::string& name, const util::Json& args);

}  // namespace velko::core::transport
