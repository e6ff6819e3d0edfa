// The exports that start, steer and stop the core.

#include "boundary.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "agent_log.h"
#include "callback_platform.h"
#include "callback_verifier.h"
#include "content/bundle.h"
#include "content/update.h"
#include "detect/scan_handle.h"
#include "handle.h"
#include "intake.h"
#include "ipc/agent_adapter.h"
#include "ipc/dispatch.h"
#include "paths.h"
#include "policy.h"
#include "state/state.h"
#include "transport/enroll.h"
#include "util/text.h"
#include "util/uuid.h"
#include "velko.h"

namespace velko::ffi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::agent::Agent;

std::shared_ptr<spdlog::logger> ffi_log() { return logger_for("velko_ffi"); }

// Turns the host's C configuration into a running agent, or returns null. Only state_db and sigma
// are required; the other texts may be null or invalid UTF-8 and then count as absent. State,
// content and agent are built before the runtime, so failures up to there have no runtime threads
// to stop.
velko_agent_handle* start_agent(const velko_start_config& config, velko_start_report* report) {
  auto state_db = strict_text(config.state_db);
  if (!state_db) return nullptr;
  // Needs the database path, and has to run before the first ffi_log() line below. A null or
  // invalid state_db therefore returns null without a log entry.
  init_logging(*state_db);
  auto sigma = strict_text(config.sigma);
  if (!sigma) return nullptr;
  std::string home = strict_text(config.home).value_or("/");

  auto opened = core::state::State::open(*state_db);
  if (!opened.ok()) {
    ffi_log()->error("failed to open state db error={}", opened.error().text());
    return nullptr;
  }
  std::shared_ptr<core::state::State> state = opened.value();

  // For "/opt/velko/sigma/macos" the root is "/opt/velko". Without a grandparent the root falls
  // back to kContentRoot, but the CIS lookup below is then skipped, not tried under the fallback.
  const auto grandparent = sigma_grandparent(*sigma);
  const std::string root = grandparent.value_or(std::string(core::paths::kContentRoot));
  // A content update cut short by a stop of the daemon leaves its folders
  // beside the root: finish the swap or clear them before the content loads.
  core::content::recover_interrupted_swap(root);
  auto layout = core::content::Layout::with_paths(root, *sigma, strict_text(config.signatures), strict_text(config.yara));

  // The initialisers are positional, so their order must follow the field order of
  // velko_platform_callbacks.
  const velko_platform_callbacks callbacks{config.ctx,
                                           config.cb_move,
                                           config.cb_restore,
                                           config.cb_delete,
                                           config.cb_setxattr,
                                           config.cb_strip_exec,
                                           config.cb_kill,
                                           config.cb_isolate,
                                           config.cb_notify,
                                           config.cb_assess_signature,
                                           config.cb_prepare_scan_thread};
  auto platform = std::make_shared<CallbackPlatform>(callbacks);
  std::optional<core::agent::CisPaths> cis;
  if (grandparent) cis = cis_paths_under(*grandparent);

  core::Bus bus = core::Bus::make_default();
  auto policy = std::make_shared<const core::Policy>(core::Policy::make_default());
  std::shared_ptr<Agent> agent =
      Agent::with_layout(state, policy, std::move(layout), platform, bus, std::move(cis), agent_options_for(*state_db));

  // Filled before the runtime starts, so a later failure can return null with the report already
  // written. In signatures, -1 means that no count is available, which differs from a count of 0.
  if (report != nullptr) {
    const auto r = agent->startup_report();
    report->signatures = r.signatures ? static_cast<int64_t>(*r.signatures) : -1;
    report->yara_rules = r.yara_rules;
    report->sigma_rules = r.sigma_rules;
    report->self_test_ok = r.self_test_passed() ? 1 : 0;
  }

  std::shared_ptr<Runtime> runtime;
  try {
    runtime = Runtime::start();
  } catch (const std::system_error& e) {
    ffi_log()->error("async runtime not started error={}", e.what());
    return nullptr;
  }

  // Declared before stop_on_failure and so destroyed after it: on an early exit the runtime is
  // shut down while the handle still holds the agent and the bus.
  auto handle = std::make_unique<velko_agent_handle>();
  handle->runtime = runtime;
  handle->home = home;
  handle->state_db = *state_db;
  handle->agent = agent;
  handle->bus = bus;
  // From here on a failure must not leave threads running.
  struct StopOnFailure {
    std::shared_ptr<Runtime> rt;
    ~StopOnFailure() {
      if (rt) rt->shutdown();
    }
  } stop_on_failure{runtime};

  (void)state->config_set("home", home);
  agent->reapply_isolation();

  // The gauge has to be taken before `events` is moved into the coroutine. It is what
  // velko_intake_wait reads later to hold back the host's intake threads.
  auto events = agent->subscribe();
  handle->road = events.gauge();
  // The completion handler also runs when the coroutine ends normally, and log_panic then receives
  // a null exception_ptr.
  asio::co_spawn(runtime->executor(), Agent::run_from(agent, std::move(events), runtime->blocking()),
                 [](std::exception_ptr e) { log_panic(e); });

  // Start-up inventory: detached; what fails is dropped by the agent.
  asio::post(runtime->blocking(), [agent] {
    (void)agent->refresh_software_default();
    (void)agent->refresh_extensions_default();
    (void)agent->refresh_startup_default();
  });

  const char* url = config.backend_url;
  // Three cases: a null or invalid address starts no backend and logs nothing, an empty one is
  // logged, and any other text starts the backend task.
  if (auto u = strict_text(url); u && !u->empty()) {
    BackendStart start{*u,
                       strict_text(config.join_token),
                       strict_text(config.hostname),
                       strict_text(config.owner),
                       strict_text(config.os_version),
                       std::nullopt};
    // "/var/db/velko/state.db" gives the marker "/var/db/velko/company_pending"; a bare "state.db"
    // has no folder and leaves the marker absent.
    const fs::path dir = fs::path(*state_db).parent_path();
    if (!dir.empty()) start.company_marker = (dir / "company_pending").string();
    spawn_backend_task(*handle, std::move(start));
  } else if (u) {
    ffi_log()->info("backend address empty; no backend channel");
  }

  // Disarms the guard, whose destructor skips an empty pointer; the handle keeps its own reference
  // to the runtime. This belongs after the last step that can throw.
  stop_on_failure.rt.reset();
  return handle.release();
}

// Returns 0 once the server is started and 1 on failure. Each successful call adds another server
// to the handle, and all of them run until velko_agent_shutdown.
int ipc_start(velko_agent_handle& handle, const char* path, int mode, velko_verify_peer_fn verify, void* ctx) {
  auto p = strict_text(path);
  if (!p) return 1;
  std::shared_ptr<const core::ipc::PeerVerifier> verifier;
  // A CallbackVerifier built on a null function would refuse each peer, so a host that passes no
  // function gets AllowAll instead.
  if (verify != nullptr) {
    verifier = std::make_shared<CallbackVerifier>(verify, ctx);
  } else {
    verifier = std::make_shared<core::ipc::AllowAll>();
  }
  core::ipc::AgentAdapterOptions adapter;
  adapter.state_db = handle.state_db;
  core::transport::enroll::HttpContext http;
  http.blocking = handle.runtime->blocking();
  // Test setting shared with the backend task: trust this CA bundle instead
  // of the system's roots. The product never sets it.
  if (const char* ca = std::getenv("VELKO_TEST_BACKEND_CA"); ca != nullptr && *ca != '\0') http.test_ca_file = ca;
  // Captures the HTTP context by value, because the adapter keeps this function after ipc_start
  // has returned.
  adapter.unenroll = [http](std::shared_ptr<Agent> agent) {
    return core::transport::enroll::unenroll(agent->state(), http);
  };
  auto api = core::ipc::make_agent_api(handle.agent, std::move(adapter));
  auto dispatch = std::make_shared<core::ipc::DispatchContext>(api, handle.home, handle.runtime->blocking());
  // Only the permission bits of `mode` reach the socket file.
  const mode_t bits = static_cast<mode_t>(mode) & 0777;
  auto server = core::ipc::IpcServer::bind(handle.runtime->executor(), *p, bits, std::move(verifier),
                                           core::ipc::make_dispatcher(std::move(dispatch)));
  if (!server.ok()) {
    ffi_log()->error("ipc server not started path={} error={}", *p, server.error().text());
    return 1;
  }
  std::shared_ptr<core::ipc::IpcServer> s = server.value();
  {
    // The server is listed before it starts, so that shutdown can find it. The lock covers only
    // the list and is released before start() runs.
    std::lock_guard lock(handle.ipc_mu);
    handle.ipc.push_back(s);
  }
  s->start();
  return 0;
}

// Shared by the restore and delete exports. A null handle, an id that is not a UUID and a refusal
// by the agent all give 1, so the host cannot tell them apart.
int quarantine_op(velko_agent_handle* handle, const char* id, bool restore) {
  if (handle == nullptr) return 1;
  auto text = strict_text(id);
  if (!text) return 1;
  auto uuid = core::util::Uuid::parse(*text);
  if (!uuid) return 1;
  const core::Status done = restore ? handle->agent->quarantine_restore(*uuid) : handle->agent->quarantine_delete(*uuid);
  return done.ok() ? 0 : 1;
}

}  // namespace

std::optional<std::string> sigma_grandparent(const std::string& sigma) {
  const fs::path p(sigma);
  if (!p.has_parent_path()) return std::nullopt;
  const fs::path parent = p.parent_path();
  // The parent of "/" is "/" itself, so has_parent_path() alone would let "/sigma" through; the
  // comparison stops it. "/sigma/macos" passes and gives "/". A trailing slash counts as an empty
  // last component: "/c/sigma/macos/" gives "/c/sigma".
  if (!parent.has_parent_path() || parent == parent.parent_path()) return std::nullopt;
  return parent.parent_path().string();
}

std::optional<core::agent::CisPaths> cis_paths_under(const std::string& root) {
  const fs::path manifest = fs::path(root) / "cis" / "manifest.json";
  std::error_code ec;
  (void)fs::status(manifest, ec);
  // With the error_code overloads, a manifest that cannot be examined counts as absent instead of
  // throwing. Only the manifest is tested; the scripts folder is handed on unchecked.
  if (ec || !fs::exists(manifest, ec) || ec) return std::nullopt;
  return core::agent::CisPaths{manifest.string(), (fs::path(root) / "cis" / "scripts").string()};
}

core::agent::AgentOptions agent_options_for(const std::string& state_db) {
  core::agent::AgentOptions o;
  o.state_db = state_db;
  const fs::path dir = fs::path(state_db).parent_path();
  // A bare file name such as "state.db" has no folder, so state_dir and quarantine_dir keep the
  // defaults of AgentOptions.
  if (dir.empty()) return o;
  o.state_dir = dir.string();
  o.quarantine_dir = (dir / "quarantine").string();
  return o;
}

}  // namespace velko::ffi

// ---- Exports ----

using velko::ffi::log_panic;

// Exceptions from start_agent end here as a log entry and a null result, because they must not
// unwind into C callers. If the runtime was already up, the guard in start_agent has stopped it by
// then.
extern "C" velko_agent_handle* velko_agent_start(const velko_start_config* config, velko_start_report* report) {
  if (config == nullptr) return nullptr;
  try {
    return velko::ffi::start_agent(*config, report);
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("unknown exception");
  }
  return nullptr;
}

extern "C" int velko_ipc_start(velko_agent_handle* handle, const char* path, int mode, velko_verify_peer_fn verify,
                               void* verify_ctx) {
  if (handle == nullptr) return 1;
  try {
    return velko::ffi::ipc_start(*handle, path, mode, verify, verify_ctx);
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("unknown exception");
  }
  return 1;
}

// Returns the number of verdicts in the report, so 0 is a valid result and -1 marks failure. The
// scan is called directly, and the host's thread waits for it.
extern "C" int64_t velko_scan_profile(velko_agent_handle* handle, const char* profile) {
  if (handle == nullptr) return -1;
  try {
    auto p = velko::ffi::strict_text(profile);
    if (!p) return -1;
    auto report = handle->agent->scan_profile(*p, handle->home, velko::core::detect::scanner::ScanHandle());
    if (!report.ok()) return -1;
    return static_cast<int64_t>(report->verdicts.size());
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("unknown exception");
  }
  return -1;
}

// The null check on the handle is left to quarantine_op. An exception becomes 1 without a log
// entry.
extern "C" int velko_quarantine_restore(velko_agent_handle* handle, const char* id) {
  try {
    return velko::ffi::quarantine_op(handle, id, true);
  } catch (...) {
    return 1;
  }
}

extern "C" int velko_quarantine_delete(velko_agent_handle* handle, const char* id) {
  try {
    return velko::ffi::quarantine_op(handle, id, false);
  } catch (...) {
    return 1;
  }
}

// Takes only memory from the malloc family, since it ends in free(); null is accepted and does
// nothing.
extern "C" void velko_string_free(char* s) { std::free(s); }

// Frees the handle, so no other export may be using it or be called with it once this begins.
// Servers are stopped first, then the bus reference is dropped and the runtime shut down.
extern "C" void velko_agent_shutdown(velko_agent_handle* handle) {
  if (handle == nullptr) return;
  try {
    std::vector<std::shared_ptr<velko::core::ipc::IpcServer>> servers;
    {
      // Swapping the list out keeps ipc_mu from being held while the servers stop.
      std::lock_guard lock(handle->ipc_mu);
      servers.swap(handle->ipc);
    }
    for (auto& s : servers) s->stop();
    handle->bus.reset();
    handle->runtime->shutdown();
    // Drops these server references only after the runtime has shut down.
    servers.clear();
    // Nothing can start a scan any more; the one running is ended, so that
    // no callback reaches the host after its stop.
    if (handle->agent && !handle->agent->end_background_scan(std::chrono::seconds(5))) {
      // The wait is limited to five seconds; after that the shutdown goes on and the handle is
      // still deleted.
      velko::ffi::ffi_log()->warn("background scan still running at shutdown");
    }
  } catch (...) {
    // Stopping is best effort; the handle is freed regardless.
  }
  delete handle;
}
