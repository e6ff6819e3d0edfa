// The console's real outside world: the daemon's socket, the fleet backend,
// the clipboard, threads and the clock.
#include <chrono>
#include <thread>

#include "fleet/admin_client.h"
#include "fleet/backend_api.h"
#include "http/http.h"
#include "main/client.h"
#include "tui/app.h"
#include "tui/clipboard.h"
#include "tui/console.h"
#include "util/json.h"

namespace velko::cli::tui {

namespace {

// The join-token check must not hold the console for long.
constexpr std::chrono::seconds kJoinCheckTimeout{3};

// A reply of the backend as the console's removal reads it: JSON on a
// success status; on an error status the reply's "error" text, else
// "HTTP <status>".
CliResult<Json> read_delete_reply(CliResult<http::Response> sent) {
  if (auto* e = std::get_if<CliError>(&sent)) return std::move(*e);
  const auto& reply = std::get<http::Response>(sent);
  if (reply.status >= 200 && reply.status < 300) {
    auto v = core::util::parse_strict(reply.body);
    if (!v.ok()) return CliError(v.error().message());
    return std::move(*v);
  }
  if (auto v = core::util::parse_strict(reply.body); v.ok()) {
    if (const Json* error = json_member(*v, "error"); error && error->is_string())
      return CliError(error->get<std::string>());
  }
  return CliError("HTTP " + std::to_string(reply.status));
}

}  // namespace

ConsoleIo default_console_io() {
  ConsoleIo io;
  io.agent_call = [](const std::string& socket_path, const core::ipc::Request& r) { return agent_call(socket_path, r); };
  io.backend_call = [](const std::string& url, const std::string& key,
                       const std::optional<Json>& body) -> CliResult<Json> {
    if (auto e = key_transport_error(url)) return std::move(*e);
    return backend_call(url, key, body);
  };
  io.backend_url = [](const std::string& base, const std::string& key, const std::string& path) -> UrlReply {
    if (auto e = key_transport_error(base + path)) return e->message();
    return backend_url(base, key, path);
  };
  io.backend_delete = [](const std::string& url, const std::string& key) -> CliResult<Json> {
    if (auto e = key_transport_error(url)) return std::move(*e);
    http::Request r;
    r.method = "DELETE";
    r.url = url;
    r.headers.push_back({"authorization", "Bearer " + key});
    r.test_ca_file = backend_test_ca_file();
    return read_delete_reply(http::perform(r));
  };
  io.join_token_valid = [](const std::string& token) -> std::optional<bool> {
    // Always the built-in backend: the token belongs to it whatever the
    // console's own backend setting says.
    http::Request r;
    r.url = backend_base_url() + std::string(api::kJoinTokenValid);
    r.headers.push_back({"authorization", "Bearer " + token});
    r.timeout = kJoinCheckTimeout;
    r.test_ca_file = backend_test_ca_file();
    auto sent = http::perform(r);
    auto* reply = std::get_if<http::Response>(&sent);
    if (!reply || reply->status < 200 || reply->status >= 300) return std::nullopt;
    auto v = core::util::parse_strict(reply->body);
    if (!v.ok()) return std::nullopt;
    const Json* valid = json_member(*v, "valid");
    if (!valid || !valid->is_boolean()) return std::nullopt;
    return valid->get<bool>();
  };
  io.copy_to_clipboard = [](const std::string& text) { return copy_to_clipboard(text); };
  io.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  io.now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  return io;
}

}  // namespace velko::cli::tui
