// What the backend channel is handed by the program that starts it: where
// its blocking work runs, how it trusts the backend and the content host,
// and its timings. Built once by the C boundary and passed down by
// reference; every timing defaults to the daemon's production value, and
// tests pass short ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "content/channel.h"
#include "paths.h"
#include "transport/enroll.h"
#include "transport/send.h"
#include "update/self_update.h"

namespace velko::core::transport {

using Millis = std::chrono::milliseconds;

// One periodic work timer of a session: first tick `first` after the loop
// starts, then every `period`.
struct TimerSpec {
  Millis first;
  Millis period;
};

struct SessionTimings {
  // Name resolution, TCP, TLS and the WebSocket upgrade together.
  Millis connect_timeout{std::chrono::seconds(30)};
  // Limit of one frame's send (`send_json`).
  Millis send_timeout{kSendTimeout};
  // Limit of the pong that answers a ping.
  Millis pong_timeout{std::chrono::seconds(20)};
  Millis heartbeat_period{std::chrono::seconds(30)};
  // A heartbeat tick that finds no acknowledgement for longer than this
  // ends the session.
  Millis ack_deadline{std::chrono::seconds(75)};
  TimerSpec self_update{std::chrono::seconds(120), std::chrono::seconds(21'600)};
  TimerSpec content_update{std::chrono::seconds(60), std::chrono::seconds(3'600)};
  TimerSpec isolation{std::chrono::seconds(60), std::chrono::seconds(300)};
  TimerSpec inventory{std::chrono::seconds(21'600), std::chrono::seconds(21'600)};
  TimerSpec maintenance{std::chrono::seconds(180), std::chrono::seconds(43'200)};
};

struct ReconnectTimings {
  // Join-token enrolment: the first retry delay, doubled up to the cap.
  Millis enroll_first_retry{std::chrono::seconds(30)};
  Millis enroll_max_retry{std::chrono::seconds(600)};
  // Session backoff in milliseconds: reset value and cap.
  uint64_t backoff_start_ms = 1'000;
  uint64_t backoff_max_ms = 30'000;
  // A session that ended normally after lasting longer than this resets
  // the backoff.
  Millis reset_after{std::chrono::seconds(60)};
  // Sleep after the backend refused the device ("401" or "4001").
  Millis refused_sleep{std::chrono::hours(1)};
};

struct BackendContext {
  // The runtime's blocking pool: inventory, isolation, maintenance, update
  // and command jobs, the heartbeat's control refresh, the HTTP exchanges.
  boost::asio::any_io_executor blocking;
  // The state database; the self-update stages beside it.
  std::string state_db{paths::kStateDb};
  // Test setting: trust this CA bundle instead of the system's roots, for
  // the WebSocket session and the enrolment. The product never sets it.
  std::optional<std::string> test_ca_file;
  // How the update runs reach the content host (its own CA test setting
  // included).
  update::SelfUpdateOptions self_update;
  content::ContentCheckOptions content;
  SessionTimings session;
  ReconnectTimings reconnect;

  enroll::HttpContext http() const {
    enroll::HttpContext h;
    h.blocking = blocking;
    h.test_ca_file = test_ca_file;
    return h;
  }
};

}  // namespace velko::core::transport
