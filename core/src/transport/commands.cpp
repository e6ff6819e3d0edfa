/*
 * Maps a command name to work on the agent. `dispatch_command` takes out the two update commands,
 * which start their own runs, and posts the rest to the blocking pool, where `run_command` picks
 * the branch and calls the agent. Failures are logged or dropped, since the caller has already
 * moved on. Commands posted one after another may overlap or finish in another order if the pool
 * has several threads.
 */
#include "transport/commands.h"

#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "policy.h"
#include "posture/cis_engine.h"
#include "status_records.h"
#include "transport/updates.h"

namespace velko::core::transport {

namespace {

// The text argument `key`, or nothing (no object, no such key, not text).
std::optional<std::string> text_arg(const util::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The home folder recorded at start-up; "/" when missing or unreadable.
std::string stored_home(agent::Agent& agent) {
  auto home = agent.state()->config_get("home");
  if (!home.ok() || !home.value()) return "/";
  return *home.value();
}

// All or nothing: the items are gathered first, and one that cannot be read drops the whole list
// before the agent is touched. An empty array is valid and still reaches `set_trainings`.
void training_sync(agent::Agent& agent, const util::Json& args) {
  const util::Json* list = nullptr;
  if (args.is_object()) {
    auto it = args.find("trainings");
    if (it != args.end()) list = &*it;
  }
  if (list == nullptr) {
    spdlog::warn("training_sync without trainings — ignored");
    return;
  }
  if (!list->is_array()) {
    // A JSON null under the key counts as found, so it ends here and not at the warning above.
    spdlog::warn("training_sync payload not understood — ignored error={}",
                 fmt::format("invalid type: {}, expected a sequence", list->is_null() ? "null" : list->type_name()));
    return;
  }
  std::vector<TrainingItem> items;
  items.reserve(list->size());
  for (const auto& raw : *list) {
    auto item = training_item_from_value(raw);
    if (!item.ok()) {
      spdlog::warn("training_sync payload not understood — ignored error={}", item.error().message());
      return;
    }
    items.push_back(std::move(item).value());
  }
  if (auto st = agent.set_trainings(items); !st.ok()) spdlog::error("training_sync failed error={}", st.error().text());
}

}  // namespace

void run_command(const std::shared_ptr<agent::Agent>& agent, const std::string& name, const util::Json& args) {
  const std::string home = stored_home(*agent);
  if (name == "scan") {
    const std::string profile = text_arg(args, "profile").value_or("quick");
    if (!agent::Agent::scan_start(agent, profile, home))
      spdlog::info("scan command ignored: a scan is already running");
  } else if (name == "set_odv") {
    auto key = text_arg(args, "key");
    auto value = text_arg(args, "value");
    // Empty text counts as present and goes on; a missing or non-text argument stops here without
    // a log record.
    if (!key || !value) return;
    if (auto st = agent->set_odv(*key, *value); !st.ok()) {
      spdlog::error("set_odv failed error={} key={}", st.error().text(), *key);
    }
  } else if (name == "isolate") {
    if (auto st = agent->set_isolation(false); !st.ok()) spdlog::error("isolate failed error={}", st.error().text());
  } else if (name == "unisolate") {
    if (auto st = agent->set_isolation(true); !st.ok()) spdlog::error("unisolate failed error={}", st.error().text());
  } else if (name == "org_info") {
    auto org = text_arg(args, "name");
    if (!org) return;
    if (auto st = agent->set_org_name(*org); !st.ok()) spdlog::error("org_info failed error={}", st.error().text());
  } else if (name == "inventory") {
    (void)agent->refresh_software_default();
    // The report is requested whether or not the refresh worked, as the refresh result is
    // discarded.
    agent->request_software_report();
  } else if (name == "apply_profile") {
    auto profile_name = text_arg(args, "profile");
    if (!profile_name) return;
    auto profile = parse_profile(*profile_name);
    if (!profile) return;
    (void)agent->cis_apply(*profile);
  } else if (name == "training_sync") {
    training_sync(*agent, args);
  }
}

void dispatch_command(const std::shared_ptr<agent::Agent>& agent, const std::string& name, const util::Json& args,
                      const BackendContext& ctx) {
  if (name == "update_content") {
    spawn_content_update(agent, ctx);
    return;
  }
  if (name == "update_agent") {
    spawn_update(agent, ctx);
    return;
  }
  // The job may run after the caller's message is gone, so it captures copies, and the shared
  // pointer keeps the agent alive until then. `post` never runs the job inside this call.
  boost::asio::post(ctx.blocking, [agent, name, args] { run_command(agent, name, args); });
}

}  // namespace velko::core::transport
