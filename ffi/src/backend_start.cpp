// Where the backend channel joins the start-up. This build has no backend
// channel: a configured address is recorded as not served, and the daemon
// runs on its own.

#include "agent_log.h"
#include "boundary.h"

namespace velko::ffi {

void spawn_backend_task(velko_agent_handle& /*handle*/, BackendStart /*start*/) {
  // The address itself is not logged: it may carry credentials.
  logger_for("velko_ffi")->warn("backend channel not in this build; not connecting");
}

}  // namespace velko::ffi
