// One backend session: a WebSocket connection to the fleet backend from the
// connection attempt to its end.
//
// `connect_and_serve` connects (see ws_connection.h), greets the backend
// (hello, a full heartbeat, the three stored inventories, the pending
// outbox) and then serves one loop over nine sources: the heartbeat timer,
// the alert broadcast, five work timers (self-update, content update,
// isolation refresh, inventory refresh, maintenance), the software-changed
// signal and the incoming frames. Each time it looks, the loop starts from
// a source chosen uniformly at random and runs the first ready source's
// action to its end before it looks again; a source not chosen keeps what it
// has. A timer tick taken late fires once and the next is due one period
// later; missed ticks are not made up.
//
// Everything runs on one strand of the session's own, so the write half has
// one user at a time; the blocking work (control refresh, inventory,
// isolation, maintenance, commands, update runs) goes to the blocking pool
// of the context. Timers and the per-session state (sent map, heartbeat
// counter, in-flight map) live and die with the session; detached jobs and
// runs started by it go on after it.
//
// Session results: nothing (success: a close frame without code 4001, or
// the end of the stream) or a `SessionError` whose text the reconnect loop
// reads: "connect timeout", "heartbeat ack timeout", "closed by backend:
// 4001 device removed", "send timeout", or a text passed through from the
// WebSocket client, the senders or the store.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/agent.h"
#include "transport/backend_context.h"
#include "transport/enroll.h"
#include "transport/sink.h"
#include "util/uuid.h"

namespace velko::core::transport {

// A text frame holding this (byte for byte, anywhere) refreshes the
// session's last acknowledgement time, whatever else it holds.
inline constexpr std::string_view kAckMarker = "\"heartbeat_ack\"";
// The close code of a device the backend removed, and the session's text.
inline constexpr uint16_t kDeviceRemovedCode = 4001;
inline constexpr std::string_view kDeviceRemovedText = "closed by backend: 4001 device removed";
// The setting an acknowledged heartbeat writes (Unix seconds as text).
inline constexpr std::string_view kLastReportOkKey = "last_report_ok";

// Runs one session to its end. Must be awaited on an executor whose
// io_context the blocking pool is not (the session takes a strand of it).
boost::asio::awaitable<SendStatus> connect_and_serve(const enroll::Credentials& credentials,
                                                     std::shared_ptr<agent::Agent> agent, const BackendContext& ctx);

// Sends the queued usage events as one "usage" message; nothing when none
// are queued. A failed send puts the events back at the front of the queue.
boost::asio::awaitable<SendStatus> send_usage(std::shared_ptr<agent::Agent> agent, FrameSink& sink,
                                              std::chrono::milliseconds send_timeout);

// Reacts to one backend frame's text: records an acknowledged heartbeat,
// marks acknowledged alerts delivered, dispatches and acknowledges a
// command, stores vulnerability findings. An unreadable text is dropped
// silently; store failures are dropped. Fails only with the send error of a
// command's acknowledgement.
boost::asio::awaitable<SendStatus> handle_server_msg(std::shared_ptr<agent::Agent> agent, std::string_view text,
                                                     FrameSink& sink, const BackendContext& ctx);

// Marks delivered every undelivered outbox row of the alert `id`.
Status ack_alert(agent::Agent& agent, const util::Uuid& id);

}  // namespace velko::core::transport
