#include "transport/session.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/blocking.h"
#include "transport/commands.h"
#include "transport/periodic_timer.h"
#include "transport/protocol.h"
#include "transport/send.h"
#include "transport/updates.h"
#include "transport/ws_connection.h"
#include "util/datetime.h"

namespace velko::core::transport {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The loop's sources, in the order of their lookup.
enum Source : size_t {
  kHeartbeat,
  kAlert,
  kSelfUpdate,
  kContentUpdate,
  kIsolation,
  kInventory,
  kMaintenance,
  kSoftware,
  kFrame,
  kSourceCount
};

// What an action tells the loop: go on, or end with `status`.
struct Step {
  bool end = false;
  SendStatus status;
};
Step go_on() { return {}; }
Step end_with(SendStatus status) { return {true, std::move(status)}; }

using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;
using TakenChannel = asio::experimental::channel<void(error_code)>;

// Wakes the waiting loop from any thread; a wake given while the loop is
// busy is kept (once) for its next wait.
void wake(const std::weak_ptr<WakeChannel>& ch) {
  if (auto c = ch.lock()) c->try_send(error_code{});
}

// A close frame ends the session with success, but for the code of a
// removed device.
SendStatus outcome_of(const CloseFrame& close) {
  if (close.code == kDeviceRemovedCode) return SessionError{std::string(kDeviceRemovedText)};
  return std::nullopt;
}

class Session {
 public:
  Session(std::shared_ptr<agent::Agent> agent, const BackendContext& ctx, WsConnection& conn,
          asio::any_io_executor strand)
      : agent_(std::move(agent)),
        ctx_(ctx),
        conn_(conn),
        strand_(strand),
        wake_(std::make_shared<WakeChannel>(strand, 1)),
        taken_(strand, 1),
        rng_(std::random_device{}()) {
    std::weak_ptr<WakeChannel> weak = wake_;
    conn_.on_ping([weak] { wake(weak); });
  }
  ~Session() { conn_.on_ping(nullptr); }

  // Reads frames one at a time and hands each to the loop, reading the next
  // only once the loop took it. Never ends on its own: the session cancels it.
  asio::awaitable<void> reader() {
    for (;;) {
      Frame f = co_await conn_.read_frame();
      const bool last = !std::holds_alternative<TextFrame>(f);
      frame_ahead_ = std::move(f);
      wake(wake_);
      if (last) break;
      error_code ec;
      co_await taken_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    asio::steady_timer forever(strand_, Clock::time_point::max());
    error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<SendStatus> serve(const enroll::Credentials& creds) {
    const auto send_timeout = std::chrono::duration_cast<Clock::duration>(ctx_.session.send_timeout);
    // Greeting: each step waits for the one before; the first error ends it.
    {
      ClientMsg hello = HelloMsg{creds.device_id, std::string(kAgentVersion), kAgentBuild, agent_->content()->version};
      if (auto failed = co_await send_json(conn_, hello, send_timeout)) co_return failed;
    }
    if (auto failed = co_await send_heartbeat(agent_, conn_, sent_, counter_, ctx_.blocking)) co_return failed;
    if (auto failed = co_await send_inventories()) co_return failed;
    if (auto failed = co_await drain_outbox(agent_, conn_, in_flight_, Clock::now())) co_return failed;

    // The loop's start: the heartbeat's first tick (due at once) is the one
    // just taken by the greeting.
    const auto start = Clock::now();
    const auto& t = ctx_.session;
    timers_.emplace_back(start + t.heartbeat_period, t.heartbeat_period);
    last_ack_ = start;
    for (const TimerSpec* timer : {&t.self_update, &t.content_update, &t.isolation, &t.inventory, &t.maintenance}) {
      timers_.emplace_back(start + timer->first, timer->period);
    }
    alerts_.emplace(agent_->bus().alerts());
    software_ = agent_->software_report_signal();

    for (;;) {
      const size_t first = std::uniform_int_distribution<size_t>(0, kSourceCount - 1)(rng_);
      bool ran = false;
      for (size_t i = 0; i < kSourceCount && !ran; ++i) {
        const auto source = static_cast<Source>((first + i) % kSourceCount);
        if (!ready(source, Clock::now())) continue;
        ran = true;
        Step step = co_await act(source);
        if (step.end) co_return step.status;
      }
      if (!ran) co_await wait_for_any();
    }
  }

 private:
  PeriodicTimer& timer(Source s) { return timers_[s == kHeartbeat ? 0 : s - kSelfUpdate + 1]; }

  bool ready(Source s, Clock::time_point now) {
    switch (s) {
      case kHeartbeat:
      case kSelfUpdate:
      case kContentUpdate:
      case kIsolation:
      case kInventory:
      case kMaintenance:
        return timer(s).ready(now);
      case kAlert:
        if (!alert_ahead_ && !alerts_closed_) {
          alert_ahead_ = alerts_->try_recv();
          if (alert_ahead_ && std::holds_alternative<Closed>(*alert_ahead_)) {
            // Only after the agent's bus is gone; nothing more will come.
            alerts_closed_ = true;
            alert_ahead_.reset();
          }
        }
        return alert_ahead_.has_value();
      case kSoftware:
        return software_->is_raised();
      case kFrame:
        return frame_ahead_.has_value() || conn_.has_ping();
      case kSourceCount:
        break;
    }
    return false;
  }

  // Sleeps until a source may have become ready: the earliest timer, a
  // frame, an alert or the software signal.
  asio::awaitable<void> wait_for_any() {
    using namespace asio::experimental::awaitable_operators;
    std::weak_ptr<WakeChannel> weak = wake_;
    if (!alert_armed_->exchange(true) && !alerts_closed_) {
      alerts_->notify_when_ready([weak, armed = alert_armed_] {
        armed->store(false);
        wake(weak);
      });
    }
    if (!software_armed_->exchange(true)) {
      software_->notify_when_raised(weak, [weak, armed = software_armed_] {
        armed->store(false);
        wake(weak);
      });
    }
    Clock::time_point due = Clock::time_point::max();
    for (const auto& t : timers_) due = std::min(due, t.due());
    asio::steady_timer timer(strand_, due);
    error_code wec;
    error_code tec;
    co_await (wake_->async_receive(asio::redirect_error(asio::use_awaitable, wec)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
  }

  asio::awaitable<Step> act(Source s) {
    const auto now = Clock::now();
    switch (s) {
      case kHeartbeat:
        timer(s).fire(now);
        co_return co_await heartbeat(now);
      case kAlert:
        alert_ahead_.reset();
        // An alert or a lag report: either way the table holds the rows.
        co_return step_of(co_await drain_outbox(agent_, conn_, in_flight_, Clock::now()));
      case kSelfUpdate:
        timer(s).fire(now);
        spawn_update(agent_, ctx_);
        co_return go_on();
      case kContentUpdate:
        timer(s).fire(now);
        spawn_content_update(agent_, ctx_);
        co_return go_on();
      case kIsolation:
        timer(s).fire(now);
        asio::post(ctx_.blocking, [agent = agent_] { agent->refresh_isolation(); });
        co_return go_on();
      case kInventory: {
        timer(s).fire(now);
        auto job = [agent = agent_] {
          (void)agent->refresh_software_default();
          (void)agent->refresh_extensions_default();
          (void)agent->refresh_startup_default();
          return true;
        };
        // A failed job is ignored: the sends report what the store holds.
        (void)co_await ipc::run_blocking(ctx_.blocking, job);
        co_return step_of(co_await send_inventories());
      }
      case kMaintenance:
        timer(s).fire(now);
        asio::post(ctx_.blocking, [agent = agent_] {
          if (auto st = agent->cis_scheduled_pass(); !st.ok()) {
            spdlog::warn("scheduled CIS pass failed error={}", st.error().text());
          }
          agent->maintenance();
        });
        co_return go_on();
      case kSoftware:
        (void)software_->take();
        co_return step_of(co_await send_software(agent_, conn_));
      case kFrame:
        co_return co_await on_frame();
      case kSourceCount:
        break;
    }
    co_return go_on();
  }

  static Step step_of(SendStatus status) { return status ? end_with(std::move(status)) : go_on(); }

  asio::awaitable<Step> heartbeat(Clock::time_point now) {
    const auto silent = now - last_ack_;
    if (silent > ctx_.session.ack_deadline) {
      spdlog::warn("no heartbeat ack — reconnecting silent_secs={}",
                   std::chrono::duration_cast<std::chrono::seconds>(silent).count());
      co_return end_with(SessionError{"heartbeat ack timeout"});
    }
    if (auto failed = co_await send_heartbeat(agent_, conn_, sent_, counter_, ctx_.blocking))
      co_return end_with(failed);
    if (auto failed = co_await send_usage(agent_, conn_, ctx_.session.send_timeout)) co_return end_with(failed);
    co_return step_of(co_await drain_outbox(agent_, conn_, in_flight_, Clock::now()));
  }

  asio::awaitable<SendStatus> send_inventories() {
    if (auto failed = co_await send_software(agent_, conn_)) co_return failed;
    if (auto failed = co_await send_extensions(agent_, conn_)) co_return failed;
    co_return co_await send_startup(agent_, conn_);
  }

  asio::awaitable<Step> on_frame() {
    if (auto ping = conn_.take_ping()) co_return co_await pong(std::move(*ping));
    Frame f = std::move(*frame_ahead_);
    frame_ahead_.reset();
    if (auto* text = std::get_if<TextFrame>(&f)) {
      // Before and apart from reading the message: any frame with the
      // marker counts, whether or not it reads.
      if (text->text.find(kAckMarker) != std::string::npos) last_ack_ = Clock::now();
      auto failed = co_await handle_server_msg(agent_, text->text, conn_, ctx_);
      taken_.try_send(error_code{});
      co_return step_of(std::move(failed));
    }
    if (auto* close = std::get_if<CloseFrame>(&f)) co_return end_with(outcome_of(*close));
    if (std::holds_alternative<EndOfStream>(f)) co_return end_with(std::nullopt);
    co_return end_with(SessionError{std::get<ReadFailure>(f).text});
  }

  // Answers a ping within the pong limit.
  asio::awaitable<Step> pong(std::string payload) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(strand_, ctx_.session.pong_timeout);
    error_code ec;
    auto first = co_await (conn_.send_pong(std::move(payload)) ||
                           limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (first.index() == 1) co_return end_with(SessionError{"send timeout"});
    co_return step_of(std::move(std::get<0>(first)));
  }

  std::shared_ptr<agent::Agent> agent_;
  const BackendContext& ctx_;
  WsConnection& conn_;
  asio::any_io_executor strand_;

  SentMap sent_;
  uint32_t counter_ = 0;
  InFlight in_flight_;
  Clock::time_point last_ack_;
  std::vector<PeriodicTimer> timers_;  // heartbeat, then the five work timers in source order
  std::optional<Receiver<events::Alert>> alerts_;
  std::optional<RecvResult<events::Alert>> alert_ahead_;
  bool alerts_closed_ = false;
  std::shared_ptr<agent::WakeSignal> software_;
  std::optional<Frame> frame_ahead_;

  std::shared_ptr<WakeChannel> wake_;
  TakenChannel taken_;
  // Set while a wake-up is registered with the alert channel or the signal,
  // so that each holds at most one of this session's.
  std::shared_ptr<std::atomic<bool>> alert_armed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> software_armed_ = std::make_shared<std::atomic<bool>>(false);
  std::mt19937_64 rng_;
};

asio::awaitable<SendStatus> run_session(enroll::Credentials creds, std::shared_ptr<agent::Agent> agent,
                                        const BackendContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto strand = co_await asio::this_coro::executor;
  ConnectOptions options;
  options.timeout = ctx.session.connect_timeout;
  options.test_ca_file = ctx.test_ca_file;
  ConnectResult connected = co_await connect_ws(strand, session_address(creds.backend_url), creds.agent_token, options);
  if (auto* failed = std::get_if<SessionError>(&connected)) co_return std::move(*failed);
  std::unique_ptr<WsConnection> conn = std::move(std::get<0>(connected));
  spdlog::info("transport connected");

  Session session(std::move(agent), ctx, *conn, strand);
  auto ended = co_await (session.reader() || session.serve(creds));
  if (ended.index() == 0) co_return SessionError{"connection reader ended"};
  SendStatus status = std::move(std::get<1>(ended));
  // A send fails once the backend's close frame arrived, possibly before
  // the loop looked at that frame: the close, not the failed send, says how
  // the session ended (a removed device must not look like a lost network).
  if (status) {
    if (auto close = conn->received_close()) co_return outcome_of(*close);
  }
  co_return status;
}

}  // namespace

asio::awaitable<SendStatus> connect_and_serve(const enroll::Credentials& credentials,
                                              std::shared_ptr<agent::Agent> agent, const BackendContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, run_session(credentials, std::move(agent), ctx), asio::use_awaitable);
}

asio::awaitable<SendStatus> send_usage(std::shared_ptr<agent::Agent> agent, FrameSink& sink,
                                       std::chrono::milliseconds send_timeout) {
  std::vector<UsageWire> events = agent->usage().take();
  if (events.empty()) co_return std::nullopt;
  const ClientMsg msg = UsageMsg{events};
  SendStatus sent = co_await send_json(sink, msg, send_timeout);
  if (sent) agent->usage().put_back(std::move(events));
  co_return sent;
}

asio::awaitable<SendStatus> handle_server_msg(std::shared_ptr<agent::Agent> agent, std::string_view text,
                                              FrameSink& sink, const BackendContext& ctx) {
  auto read = read_server_msg(text);
  if (!read.ok()) co_return std::nullopt;
  ServerMsg& msg = read.value();
  if (std::holds_alternative<HeartbeatAck>(msg)) {
    // The agent's own clock, not the backend's "ts".
    (void)agent->state()->config_set(kLastReportOkKey, std::to_string(util::DateTime::now_utc().unix_seconds()));
  } else if (auto* ack = std::get_if<AlertAck>(&msg)) {
    if (auto id = util::Uuid::parse(ack->id)) (void)ack_alert(*agent, *id);
  } else if (auto* cmd = std::get_if<Command>(&msg)) {
    dispatch_command(agent, cmd->command, cmd->args, ctx);
    const ClientMsg reply = AckMsg{cmd->cmd_id};
    co_return co_await send_json(sink, reply, ctx.session.send_timeout);
  } else if (auto* vulns = std::get_if<Vulnerabilities>(&msg)) {
    std::vector<inventory::VulnFinding> findings;
    findings.reserve(vulns->items.size());
    for (const auto& v : vulns->items) findings.push_back(vuln_finding(v));
    (void)agent->store_vulnerabilities(findings);
  }
  co_return std::nullopt;
}

Status ack_alert(agent::Agent& agent, const util::Uuid& id) {
  auto done = agent.state()->outbox_ack_ref(id.to_string());
  if (!done.ok()) return done.error();
  return {};
}

}  // namespace velko::core::transport
