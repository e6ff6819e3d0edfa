// A scripted outside world for the console's `App`: a daemon that answers by
// command name, a backend that answers by URL, a clipboard that records, and
// worker threads that run when the test says so.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/request.h"
#include "ipc/response.h"
#include "tui/app.h"
#include "util/json.h"

namespace velko::cli::tui::testing {

using DaemonReply = CliResult<std::optional<core::ipc::ResponseData>>;

// The payload of a reply line's "data" member, given as JSON text.
inline std::optional<core::ipc::ResponseData> payload(std::string_view json) {
  auto v = core::util::parse_strict(json);
  EXPECT_TRUE(v.ok()) << json;
  auto d = core::ipc::deserialize_data(*v);
  EXPECT_TRUE(d.ok()) << json << ": " << (d.ok() ? "" : d.error().message());
  return std::move(*d);
}

inline const char* const kEntryA =
    R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","original_path":"/Users/a/evil.dmg","stored_path":"/q/1",)"
    R"("reason":"yara","quarantined_at":[2026,353,14,3,7,0,0,0,0],"status":"quarantined"})";
inline const char* const kEntryB =
    R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3302","original_path":"/Users/a/b.pkg","stored_path":"/q/2",)"
    R"("reason":"sig","quarantined_at":[2026,353,14,3,7,0,0,0,0],"status":"quarantined"})";

class World {
 public:
  // --- daemon ---
  // The reply to every later request of that command ("quarantine_list").
  void answer(const std::string& cmd, DaemonReply reply) { daemon_[cmd] = std::move(reply); }
  void answer_json(const std::string& cmd, std::string_view json) { answer(cmd, payload(json)); }
  void fail(const std::string& cmd, const std::string& message) { answer(cmd, CliError(message)); }
  // Every command without an answer fails as an unreachable daemon does.
  std::vector<std::string> requests;  // serialised, in order

  // --- backend ---
  void backend_answer(const std::string& url, std::variant<Json, std::string> reply) {
    std::lock_guard l(m_);
    backend_[url] = std::move(reply);
  }
  std::vector<std::string> backend_requests;  // "GET url" / "POST url body" / "DELETE url"
  std::optional<bool> join_valid;
  std::vector<std::string> join_checks;

  // --- clipboard ---
  std::vector<std::string> clipboard;
  std::optional<std::string> clipboard_error;

  // --- workers and clock ---
  std::deque<std::function<void()>> jobs;
  int64_t now = 1'800'000'000;
  // Runs the started workers in the order they were started.
  void run_jobs() {
    while (!jobs.empty()) {
      auto j = std::move(jobs.front());
      jobs.pop_front();
      j();
    }
  }

  ConsoleIo io() {
    ConsoleIo io;
    io.agent_call = [this](const std::string&, const core::ipc::Request& r) -> DaemonReply {
      requests.push_back(core::ipc::serialize(r));
      auto it = daemon_.find(std::string(core::ipc::command_name(r)));
      if (it == daemon_.end()) return CliError("agent not reachable (is it running?)");
      return it->second;
    };
    io.backend_url = [this](const std::string& base, const std::string&, const std::string& path) {
      return get(base + path);
    };
    io.backend_call = [this](const std::string& url, const std::string&,
                             const std::optional<Json>& body) -> CliResult<Json> {
      if (body) {
        std::lock_guard l(m_);
        backend_requests.push_back("POST " + url + " " + core::util::to_json_text(*body));
      }
      auto r = body ? lookup(url) : get(url);
      if (auto* e = std::get_if<std::string>(&r)) return CliError(*e);
      return std::get<Json>(r);
    };
    io.backend_delete = [this](const std::string& url, const std::string&) -> CliResult<Json> {
      {
        std::lock_guard l(m_);
        backend_requests.push_back("DELETE " + url);
      }
      auto r = lookup(url);
      if (auto* e = std::get_if<std::string>(&r)) return CliError(*e);
      return std::get<Json>(r);
    };
    io.join_token_valid = [this](const std::string& token) {
      join_checks.push_back(token);
      return join_valid;
    };
    io.copy_to_clipboard = [this](const std::string& text) -> std::optional<CliError> {
      if (clipboard_error) return CliError(*clipboard_error);
      clipboard.push_back(text);
      return std::nullopt;
    };
    io.spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    io.now = [this] { return now; };
    return io;
  }

 private:
  std::variant<Json, std::string> get(const std::string& url) {
    {
      std::lock_guard l(m_);
      backend_requests.push_back("GET " + url);
    }
    return lookup(url);
  }
  std::variant<Json, std::string> lookup(const std::string& url) {
    std::lock_guard l(m_);
    auto it = backend_.find(url);
    if (it == backend_.end()) return std::string("Could not connect to server");
    return it->second;
  }
  std::mutex m_;  // guards the backend's maps (workers may run on threads)
  std::map<std::string, DaemonReply> daemon_;
  std::map<std::string, std::variant<Json, std::string>> backend_;
};

inline constexpr const char* kBase = "https://backend.test";

// An App over `world`; with `fleet`, an admin key (so the fleet views).
inline App make_app(World& world, bool fleet = false, std::optional<std::string> join_token = std::nullopt) {
  ConsoleSettings s;
  s.socket_path = "/tmp/velko-test.sock";
  s.backend_base = kBase;
  if (fleet) s.admin_key = "vka_secret";
  s.join_token = std::move(join_token);
  return App(std::move(s), world.io());
}

// Selects the menu row of `view` without loading it.
inline void select_view(App& app, ViewKind view) {
  for (size_t i = 0; i < app.selectable.size(); ++i)
    if (app.menu[app.selectable[i]].view == view) app.menu_pos = i;
  ASSERT_EQ(app.view_kind(), view);
}

inline Key ch(char32_t c) { return Key::chr(c); }
inline Key code(KeyCode c) { return Key::of(c); }

}  // namespace velko::cli::tui::testing
