// The update triggers of the backend channel: one detached self-update run
// and one detached content run, started by the session's timers and by the
// backend's "update_agent" and "update_content" commands.
//
// Only one run of each kind works in the process at a time: the checks
// themselves take the process-wide flags (`update::self_update_in_flight`,
// shared with the control socket's "update", and
// `content::content_check_in_flight`), so a trigger that finds its kind busy
// reports "up to date" without a request and leaves the busy run alone.
//
// Both return at once; the run works on the blocking pool of `ctx` (the
// checks block on the network and on child processes) and reports its
// outcome in the agent log. Call from any thread.
#pragma once

#include <memory>

#include "agent/agent.h"
#include "transport/backend_context.h"

namespace velko::core::transport {

// Self-update run, staged in `update::staging_dir(ctx.state_db)`. Logs DEBUG
// "agent up to date", INFO "agent updated; restarting" (version, build) or
// WARN "update check failed" (error). It neither stops nor restarts the
// daemon.
void spawn_update(const std::shared_ptr<agent::Agent>& agent, const BackendContext& ctx);

// Content run over the agent's content root; nothing at all without one.
// Logs DEBUG "content up to date", INFO "content installed" (version, files)
// followed by one reload of the agent's content, or WARN "content update
// check failed" (error).
void spawn_content_update(const std::shared_ptr<agent::Agent>& agent, const BackendContext& ctx);

}  // namespace velko::core::transport
