// Where the backend channel joins the start-up: the backend task, spawned
// on the handle's runtime, with its blocking work on the runtime's pool.
//
// Test setting: `VELKO_TEST_BACKEND_CA` names a CA bundle that the backend
// channel (WebSocket session and enrolment) trusts instead of the system's
// roots, so that whole-daemon tests can run a local backend with a
// throw-away CA. The product never sets it.

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "agent_log.h"
#include "boundary.h"
#include "handle.h"
#include "transport/backend_context.h"
#include "transport/client.h"

namespace velko::ffi {

namespace {

namespace asio = boost::asio;

constexpr const char* kTestCaVariable = "VELKO_TEST_BACKEND_CA";

// Keeps the context alive for as long as the task runs.
asio::awaitable<void> backend_task(core::transport::TaskStart start, std::shared_ptr<core::state::State> state,
                                   std::shared_ptr<core::agent::Agent> agent,
                                   std::shared_ptr<const core::transport::BackendContext> ctx) {
  co_await core::transport::run(std::move(start), std::move(state), std::move(agent), *ctx);
}

}  // namespace

void spawn_backend_task(velko_agent_handle& handle, BackendStart start) {
  auto ctx = std::make_shared<core::transport::BackendContext>();
  ctx->blocking = handle.runtime->blocking();
  ctx->state_db = handle.state_db;
  if (const char* ca = std::getenv(kTestCaVariable); ca != nullptr && *ca != '\0') {
    ctx->test_ca_file = std::string(ca);
    logger_for("velko_ffi")->warn("backend trusts a test CA instead of the system roots (test setting)");
  }

  core::transport::TaskStart task{std::move(start.url),      std::move(start.join_token),
                                  std::move(start.hostname), std::move(start.os_version),
                                  std::move(start.owner),    std::move(start.company_marker)};
  asio::co_spawn(handle.runtime->executor(),
                 backend_task(std::move(task), handle.agent->state(), handle.agent, std::move(ctx)),
                 [](std::exception_ptr e) { log_panic(e); });
}

}  // namespace velko::ffi
