// The console's fleet paths through the real HTTP client against the
// admin-API double: worker loads, device commands, removal and the join-token
// check.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_backend_fixture.h"
#include "tui/app.h"

namespace velko::cli::tui {
namespace {

using velko::cli::testing::AdminBackend;

// Keys and refreshes go into an `App` whose list and detail loads run on real threads, while
// confirmed commands and the join-token check finish inside `handle_key`. A load leaves its
// message in `worker_rx` and then counts itself in `Jobs`; `apply_next` waits for that count and
// hands the message to `App::apply`, which is what changes the shown state. A test therefore sets
// the replies first, selects a view, presses keys, calls `apply_next` for a load whose result it
// needs, and then compares the status line with the requests the double recorded.
class ConsoleBackend : public ::testing::Test {
 protected:
  // The skip leaves `backend_` and `app_` null. The test body does not run then, but TearDown
  // does, and it must cope with that state.
  void SetUp() override {
    if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "Debian's python3-aiohttp is not installed";
    backend_ = std::make_unique<AdminBackend>();
    ASSERT_TRUE(backend_->up());
    ConsoleSettings s;
    s.socket_path = "/nonexistent/velko.sock";
    s.backend_base = backend_->url();
    s.admin_key = "vka_key";
    s.join_token = "vkj_join";
    // Starting from the default callbacks keeps the HTTP calls real; just `spawn` and the
    // clipboard are replaced below.
    ConsoleIo io = default_console_io();
    // The workers run on threads of their own, as in the console; each one
    // says when it is done, so that a test can wait for its message. They are
    // joined at the end, so that none is still ending when the process exits.
    io.spawn = [this](std::function<void()> job) {
      // The thread holds its own reference to `Jobs`. It counts after `job()` returns, so whoever
      // sees the count finds the message already queued.
      workers_.emplace_back([job = std::move(job), jobs = jobs_] {
        job();
        jobs->one_done();
      });
    };
    io.copy_to_clipboard = [this](const std::string& text) -> std::optional<CliError> {
      clipboard_.push_back(text);
      return std::nullopt;
    };
    app_ = std::make_unique<App>(std::move(s), std::move(io));
  }
  // Runs after a skipped or failed test too. The join has to come before the members go, because
  // destroying a joinable `std::thread` ends the process.
  void TearDown() override {
    for (auto& t : workers_) t.join();
    ::unsetenv("VELKO_TEST_BACKEND_URL");
  }

  // Waits (bounded) for the next worker to finish and applies its message.
  void apply_next() {
    // The target is a running total: the second call waits until two workers have finished since
    // the test began, and returns at once if they already have.
    if (jobs_->wait_for(++applied_))
      if (auto m = app_->worker_rx.try_recv()) return app_->apply(std::move(*m));
    // A fatal failure leaves this function but not the calling test, which goes on to its next
    // line.
    FAIL() << "no worker message";
  }
  void select(ViewKind v) {
    // `menu_pos` is an index into `selectable`, not into `menu`, hence the double lookup. A view
    // without a row leaves the selection as it was.
    for (size_t i = 0; i < app_->selectable.size(); ++i)
      if (app_->menu[app_->selectable[i]].view == v) app_->menu_pos = i;
  }

  // How many workers have finished; shared with the worker threads.
  struct Jobs {
    std::mutex m;
    std::condition_variable cv;
    size_t done = 0;  // guarded by m
    void one_done() {
      std::lock_guard l(m);
      ++done;
      cv.notify_all();
    }
    // True once `n` workers have finished, within five seconds.
    bool wait_for(size_t n) {
      std::unique_lock l(m);
      // The condition is tested before sleeping, so a worker that finished earlier is not missed.
      return cv.wait_for(l, std::chrono::seconds(5), [&] { return done >= n; });
    }
  };
  std::shared_ptr<Jobs> jobs_ = std::make_shared<Jobs>();
  size_t applied_ = 0;
  std::unique_ptr<AdminBackend> backend_;
  std::unique_ptr<App> app_;
  std::vector<std::string> clipboard_;
  std::vector<std::thread> workers_;
};

TEST_F(ConsoleBackend, DevicesAndTheirDetailLoadOnWorkers) {
  backend_->answer("GET /v1/devices", 200, Json::parse(R"({"org_id":"o","devices":[{"id":"mac/1","hostname":"a"}]})"));
  // Replies are keyed by the decoded path without its query, so the id `mac/1` looks like two
  // segments here. The raw paths checked below show that it travels as one, `mac%2F1`.
  backend_->answer("GET /v1/devices/mac/1/controls", 200, Json::parse(R"({"controls":[{"control":"fw"}]})"));
  backend_->answer("GET /v1/alerts", 200, Json::parse(R"({"alerts":[{"title":"t"},{"title":"u"}]})"));
  select(ViewKind::Devices);
  app_->refresh();
  // This holds even if the worker has already finished, since its message waits for `apply_next`.
  EXPECT_EQ(app_->status_line, "loading…");
  apply_next();
  ASSERT_EQ(app_->devices.size(), 1u);
  app_->handle_key(Key::of(KeyCode::Enter));
  // One worker fetches both controls and alerts, so a single message completes the detail: two
  // messages for three requests in all.
  apply_next();
  ASSERT_TRUE(app_->device_detail);
  EXPECT_EQ(app_->status_line, "");
  EXPECT_EQ(app_->device_detail->controls.size(), 1u);
  EXPECT_EQ(app_->device_detail->alerts.size(), 2u);
  auto reqs = backend_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer vka_key");
  EXPECT_EQ(reqs[1]["raw_path"], "/v1/devices/mac%2F1/controls");
  EXPECT_EQ(reqs[2]["raw_path"], "/v1/alerts?device_id=mac%2F1&limit=50");

  // The error body is a plain string without an `error` member, so the status line falls back to
  // the HTTP code. The list loaded before stays.
  backend_->answer("GET /v1/devices", 502, Json("bad gateway"));
  app_->device_detail.reset();
  app_->refresh();
  apply_next();
  EXPECT_EQ(app_->status_line, "error: HTTP 502");
  EXPECT_EQ(app_->devices.size(), 1u);
}

TEST_F(ConsoleBackend, DeviceCommandsAndRemoval) {
  backend_->answer("GET /v1/devices", 200, Json::parse(R"({"devices":[{"id":"m1","hostname":"a","online":true}]})"));
  backend_->answer("POST /v1/devices/m1/command", 200, Json::parse("{}"));
  backend_->answer("DELETE /v1/devices/m1", 200, Json::parse(R"({"was_online":true})"));
  select(ViewKind::Devices);
  app_->refresh();
  apply_next();
  // Drops the GET of the first load, so that index 0 below is the command.
  backend_->forget_requests();
  app_->handle_key(Key::chr('S'));
  app_->handle_key(Key::chr('y'));
  EXPECT_EQ(app_->status_line, "full scan requested");
  apply_next();  // the reload
  auto reqs = backend_->requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["raw_path"], "/v1/devices/m1/command");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  EXPECT_EQ(reqs[0]["body"], R"({"command":"scan","args":{"profile":"full"}})");

  backend_->forget_requests();
  app_->handle_key(Key::chr('x'));
  app_->handle_key(Key::chr('y'));
  EXPECT_EQ(app_->status_line, "removed — that Mac still has Velko installed; run `velko uninstall` on it");
  apply_next();
  reqs = backend_->requests();
  EXPECT_EQ(reqs[0]["method"], "DELETE");
  EXPECT_EQ(reqs[0]["authorization"], "Bearer vka_key");
  EXPECT_TRUE(reqs[0]["body"].is_null());

  // The double still lists `m1` after the DELETE, so the reload brought it back and `x` can ask
  // about it again.
  backend_->answer("DELETE /v1/devices/m1", 403, Json::parse(R"({"error":"not your device"})"));
  app_->handle_key(Key::chr('x'));
  app_->handle_key(Key::chr('y'));
  EXPECT_EQ(app_->status_line, "error: not your device");
  backend_->answer_text("DELETE /v1/devices/m1", 200, "<html>");
  app_->handle_key(Key::chr('x'));
  app_->handle_key(Key::chr('y'));
  // A 200 reply that is not JSON counts as a failure; the check covers the prefix and leaves the
  // parser's wording open.
  EXPECT_EQ(app_->status_line.rfind("error: ", 0), 0u);
  EXPECT_NE(app_->status_line, "error: removed");
}

TEST_F(ConsoleBackend, JoinTokenCheckUsesTheBuiltInBackendWithTheToken) {
  ::setenv("VELKO_TEST_BACKEND_URL", backend_->url().c_str(), 1);
  app_->backend_base = "http://127.0.0.1:1";  // the console's own backend is not asked
  select(ViewKind::AddDevice);
  backend_->answer("GET /v1/join-token/valid", 200, Json::parse(R"({"valid":false})"));
  app_->handle_key(Key::chr('c'));
  EXPECT_EQ(app_->status_line, "join token was rotated — run `velko rotate-join` to mint a new one");
  EXPECT_TRUE(clipboard_.empty());
  auto reqs = backend_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer vkj_join");

  // A 200 reply stops the copy when it is an object with `valid` false. A missing member or a
  // reply that is no object lets it through.
  for (const char* reply : {R"({"valid":true})", R"({})", R"([false])"}) {
    backend_->answer("GET /v1/join-token/valid", 200, Json::parse(reply));
    app_->handle_key(Key::chr('c'));
    EXPECT_EQ(app_->status_line, "join command copied to clipboard") << reply;
  }
  // The same `valid` false under a 401 does not count as a rotated token, so the command is still
  // copied.
  backend_->answer("GET /v1/join-token/valid", 401, Json::parse(R"({"valid":false})"));
  app_->handle_key(Key::chr('c'));
  EXPECT_EQ(app_->status_line, "join command copied to clipboard");
  ::setenv("VELKO_TEST_BACKEND_URL", "http://127.0.0.1:1", 1);  // unreachable
  app_->handle_key(Key::chr('c'));
  EXPECT_EQ(app_->status_line, "join command copied to clipboard");
  // Three replies from the loop, the 401 and the unreachable backend make five; the rotated token
  // copied nothing.
  EXPECT_EQ(clipboard_.size(), 5u);
}

}  // namespace
}  // namespace velko::cli::tui
