/*
 * Queues the two kinds of update run as detached jobs on the blocking pool. Each job captures the
 * agent and copies of the settings it needs, so it holds no reference to the context and can
 * outlast the session that started it. Its outcome reaches nobody but the log, except that an
 * installed content version also queues a reload.
 */
#include "transport/updates.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "process_runner.h"

namespace velko::core::transport {

namespace asio = boost::asio;

void spawn_update(const std::shared_ptr<agent::Agent>& agent, const BackendContext& ctx) {
  std::string staging = update::staging_dir(ctx.state_db);
  asio::post(ctx.blocking, [agent, staging = std::move(staging), options = ctx.self_update] {
    // The agent's own runner wins when its options name one; otherwise the local one serves, and
    // both live until the job ends.
    std::shared_ptr<ProcessRunner> runner = agent->options().runner;
    PosixProcessRunner posix;
    ProcessRunner& r = runner ? *runner : static_cast<ProcessRunner&>(posix);
    auto outcome = update::check_and_install_inner(staging, r, options);
    if (!outcome.ok()) {
      spdlog::warn("update check failed error={}", outcome.error().text());
    } else if (!outcome.value()) {
      spdlog::debug("agent up to date");
    } else {
      spdlog::info("agent updated; restarting version={} build={}", outcome.value()->version, outcome.value()->build);
    }
  });
}

void spawn_content_update(const std::shared_ptr<agent::Agent>& agent, const BackendContext& ctx) {
  std::optional<std::string> root = agent->content_root();
  if (!root) return;
  asio::post(ctx.blocking, [agent, root = std::move(*root), options = ctx.content, blocking = ctx.blocking] {
    auto outcome = content::check_and_install_inner(root, options);
    if (!outcome.ok()) {
      spdlog::warn("content update check failed error={}", outcome.error().text());
      return;
    }
    // Success alone does not mean new files: any kind but Installed ends here, without a reload.
    if (outcome.value().kind != content::ContentCheck::Kind::Installed) {
      spdlog::debug("content up to date");
      return;
    }
    spdlog::info("content installed version={} files={}", outcome.value().version, outcome.value().files);
    // The reload is a job of its own: nobody waits for it.
    asio::post(blocking, [agent] { (void)agent->reload_content(); });
  });
}

}  // namespace velko::core::transport
