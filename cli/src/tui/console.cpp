/*
 * Settles at launch whether the console gets its fleet views, then runs the loop that draws it.
 * `run_console_command` passes the result of `launch_settings` to the `App`, refreshes it, opens
 * the terminal and hands both to `run_console`. The admin key survives the launch only when the
 * daemon's organisation equals the one on file or, with no file, the one the backend reports.
 * `launch_settings` reaches files, environment, daemon and backend only through `LaunchIo`, so it
 * can be driven with substitutes.
 */
#include "tui/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fleet/admin_client.h"
#include "fleet/backend_api.h"
#include "http/http.h"
#include "main/client.h"
#include "main/environment.h"
#include "main/keys.h"
#include "util/text.h"

namespace velko::cli::tui {

namespace {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<CliError> key_transport_error(std::string_view url) {
  std::string scheme = core::util::ascii_lower(url.substr(0, url.find(':')));
  if (scheme == "http" && !http::is_loopback_url(url))
    return CliError("refusing to send the admin key over plain HTTP to another host");
  return std::nullopt;
}

LaunchIo default_launch_io() {
  LaunchIo io;
  io.read_config = [](std::string_view name) { return read_config_file(name); };
  io.env = env_utf8;
  io.daemon_org_id = [](const std::string& socket_path) -> std::optional<std::string> {
    // Only the payload counts, not the reply's "ok".
    auto r = agent_request(socket_path, core::ipc::req::Status{});
    auto* resp = std::get_if<core::ipc::Response>(&r);
    if (!resp || !resp->data) return std::nullopt;
    const auto* s = std::get_if<core::AgentStatus>(&*resp->data);
    if (!s) return std::nullopt;
    return s->org_id;
  };
  io.backend_get = [](const std::string& url, const std::string& key) -> CliResult<Json> {
    if (auto e = key_transport_error(url)) return std::move(*e);
    return backend_call(url, key, std::nullopt);
  };
  io.write_org_id = [](const std::string& org_id) {
    // The folder is not created: without it there is nothing to keep.
    std::ofstream out(config_file_path("org_id"), std::ios::binary | std::ios::trunc);
    // If the file could not be opened this writes nothing, and the next launch finds no file and
    // asks the backend again.
    out << org_id;
  };
  return io;
}

ConsoleSettings launch_settings(const std::string& socket_path, const LaunchIo& io) {
  ConsoleSettings s;
  s.socket_path = socket_path;
  std::optional<std::string> key = io.read_config("admin_token");
  // A key without the expected prefix is treated as absent, which also spares the backend request
  // below.
  if (key && !has_prefix(*key, kAdminKeyPrefix)) key.reset();
  std::optional<std::string> org_file = io.read_config("org_id");
  s.backend_base = io.env("VELKO_BACKEND").value_or(kDefaultBackendUrl);

  // The daemon is asked whatever the key, as the first frame needs it anyway
  // and its answer never fails the launch.
  std::optional<std::string> daemon_org = io.daemon_org_id(socket_path);
  bool fleet = false;
  if (key && daemon_org) {
    if (org_file) {
      // The file alone decides here: a different id leaves the fleet views off, without asking the
      // backend or rewriting the file.
      fleet = *org_file == *daemon_org;
    } else {
      auto reply = io.backend_get(s.backend_base + std::string(api::kDevices), *key);
      if (const Json* j = std::get_if<Json>(&reply); j && j->is_object()) {
        auto it = j->find("org_id");
        if (it != j->end() && it->is_string() && it->get<std::string>() == *daemon_org) {
          // Kept only after the match, so later launches can skip the request; a failed or
          // differing reply stores nothing.
          io.write_org_id(*daemon_org);
          fleet = true;
        }
      }
    }
  }
  if (fleet) s.admin_key = std::move(key);

  std::optional<std::string> token = io.read_config("join_token");
  if (token && has_prefix(*token, kJoinTokenPrefix)) s.join_token = std::move(token);
  return s;
}

std::optional<CliError> run_console(ConsoleTerminal& terminal, App& app) {
  while (true) {
    // Every waiting worker message is applied before the next frame.
    if (auto msg = app.worker_rx.try_recv()) {
      app.apply(std::move(*msg));
      // Going back to the top drains the queue, so several finished loads cost one frame.
      continue;
    }
    // Asked anew for each frame, so a resized window gets a screen of its new size.
    auto [w, h] = terminal.size();
    Screen screen(w, h);
    render(app, screen);
    if (auto e = terminal.draw(screen)) return e;
    auto key = terminal.next_key(kKeyWait);
    if (auto* e = std::get_if<CliError>(&key)) return std::move(*e);
    // An empty value means the wait ran out; the loop then goes round, which is how worker results
    // show up without a key press.
    if (auto& k = std::get<std::optional<Key>>(key)) {
      app.handle_key(*k);
      if (app.quit) return std::nullopt;
    }
  }
}

std::optional<CliError> run_console_command(const Cli& cli) {
  App app(launch_settings(cli.socket, default_launch_io()));
  // The first frame shows the Dashboard; a silent daemon delays it by up to
  // the exchange's time-out.
  app.refresh();
  auto terminal = CursesTerminal::open();
  if (auto* e = std::get_if<CliError>(&terminal)) return std::move(*e);
  auto& t = *std::get<std::unique_ptr<CursesTerminal>>(terminal);
  // Held in a variable so that the terminal is restored before a loop error is returned.
  auto result = run_console(t, app);
  t.restore();
  return result;
}

}  // namespace velko::cli::tui
