// Everything the agent sends over a backend session: the one send routine,
// the inventory senders, the heartbeat with its control report and the
// outbox delivery.
//
// All of them run on the session's single task and borrow its write half
// exclusively for the call; the per-session state they keep (the sent map,
// the heartbeat counter, the in-flight map) is created by the session and
// dies with it, so a new session starts with a full control list and sends
// every undelivered alert again. A returned error ends the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "transport/protocol.h"
#include "transport/sink.h"

namespace velko::core::transport {

// How long one frame may take to be accepted and flushed.
inline constexpr std::chrono::seconds kSendTimeout{20};

// Serialises `msg` and sends it as one text frame within `timeout` (the
// production value above; tests pass a short one). Errors: "send timeout",
// or the sink's own text. A send abandoned at its deadline leaves the sink
// unusable; the session then ends.
boost::asio::awaitable<SendStatus> send_json(FrameSink& sink, const ClientMsg& msg,
                                             std::chrono::steady_clock::duration timeout = kSendTimeout);

// The stored inventories, whole, in the store's order. An empty (or
// unreadable) inventory sends nothing and succeeds.
boost::asio::awaitable<SendStatus> send_software(std::shared_ptr<agent::Agent> agent, FrameSink& sink);
boost::asio::awaitable<SendStatus> send_extensions(std::shared_ptr<agent::Agent> agent, FrameSink& sink);
boost::asio::awaitable<SendStatus> send_startup(std::shared_ptr<agent::Agent> agent, FrameSink& sink);

// ---- Heartbeat ----

// What was last reported of each control in this session: (value, compliant).
using SentMap = std::unordered_map<std::string, std::pair<std::string, bool>>;
// Heartbeats since the last full list; at this count the next one is full.
inline constexpr uint32_t kFullListAfter = 120;

// One heartbeat: refreshes the protection and AI-assistant controls on
// `blocking` (a failure there is ignored), reads every control and sends the
// full list (empty map or counter at kFullListAfter) or only those whose
// value or compliance changed since their last report. `sent` and `counter`
// change only when the controls could be read. Errors: the store's error
// text, or the error of `send_json`.
boost::asio::awaitable<SendStatus> send_heartbeat(std::shared_ptr<agent::Agent> agent, FrameSink& sink,
                                                  SentMap& sent, uint32_t& counter,
                                                  boost::asio::any_io_executor blocking);

// ---- Outbox delivery ----

// Outbox rows sent in this session, by seq, with the drain instant of the send.
using InFlight = std::unordered_map<int64_t, std::chrono::steady_clock::time_point>;
// Rows looked at per drain.
inline constexpr uint32_t kDrainRows = 100;
// Age (in whole seconds) at which an unacknowledged row is sent again.
inline constexpr std::chrono::seconds kInFlightExpiry{60};

// One drain: queues the due repeat summaries, forgets in-flight entries of
// 60 seconds or more, and sends each of the 100 oldest pending "alert" rows
// that is not in flight as an "alert" message. A row whose body is not an
// alert is logged and retired (marked delivered). `start` is the drain's
// instant on the monotonic clock (tests pass their own). Errors: the store's
// error text from listing the rows, or the first send error (the rest of the
// rows are then not looked at).
boost::asio::awaitable<SendStatus> drain_outbox(
    std::shared_ptr<agent::Agent> agent, FrameSink& sink, InFlight& in_flight,
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

}  // namespace velko::core::transport
