// Answering one control-socket request: the permission check of its class,
// the spacing of scans started by people, the agent call (blocking work on
// the blocking pool) and the reply.
//
// Every outcome is a `Response`; nothing escapes as an exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ipc/agent_api.h"
#include "ipc/ai_intake.h"
#include "ipc/blocking.h"
#include "ipc/request.h"
#include "ipc/response.h"
#include "ipc/scan_spacing.h"
#include "ipc/server.h"
#include "policy.h"
#include "velko/version.h"

namespace velko::core::ipc {

// The second look at an attempted AI action comes this long after it.
inline constexpr std::chrono::milliseconds kDeferredCheckDelay{15'000};
// Newest alerts, AI actions and quarantine entries a list reply holds when
// the request names no limit.
inline constexpr uint32_t kDefaultAlertLimit = 50;
inline constexpr uint32_t kDefaultAiActivityLimit = 200;
inline constexpr uint32_t kQuarantineListLimit = 200;
// Characters kept of an enrolment's owner text.
inline constexpr size_t kOwnerChars = 120;

// The daemon's own version, replied when a self-update installs nothing.
inline constexpr std::string_view kOwnVersion = velko::kVersion;

inline constexpr std::string_view kInvalidIdError = "invalid id";
inline constexpr std::string_view kProfileError = "profile must be essential|balanced|fortress";

struct DispatchOptions {
  // Delay of the deferred AI check.
  std::chrono::milliseconds deferred_delay = kDeferredCheckDelay;
  // Pending deferred AI checks at most.
  size_t max_deferred_checks = kMaxPendingDeferredChecks;
  // Commands' blocking tasks running on the blocking pool at once.
  size_t max_blocking_commands = kMaxBlockingCommands;
  // Wall clock, Unix seconds.
  std::function<int64_t()> clock;
};

// Everything one daemon's dispatch shares: built once, used by every
// connection at once.
class DispatchContext {
 public:
  // `blocking` is the blocking pool's executor; `home` the signed-in
  // person's home resolved at start-up.
  DispatchContext(std::shared_ptr<AgentApi> agent, std::string home, boost::asio::any_io_executor blocking,
                  DispatchOptions options = {});

  const std::shared_ptr<AgentApi>& agent() const { return agent_; }
  const std::string& home() const { return home_; }
  const boost::asio::any_io_executor& blocking() const { return blocking_; }
  const DispatchOptions& options() const { return options_; }
  ScanSpacing& scan_spacing() { return scan_spacing_; }
  DeferredSlots& deferred_slots() { return deferred_slots_; }
  BlockingSlots& blocking_slots() { return blocking_slots_; }
  int64_t now() const;

 private:
  std::shared_ptr<AgentApi> agent_;
  std::string home_;
  boost::asio::any_io_executor blocking_;
  DispatchOptions options_;
  ScanSpacing scan_spacing_;
  DeferredSlots deferred_slots_;
  BlockingSlots blocking_slots_;
};

// Answers one request of a peer (`peer_uid` absent when its credentials
// could not be read). Runs in the connection's task.
boost::asio::awaitable<Response> dispatch(std::shared_ptr<DispatchContext> ctx, std::optional<uint32_t> peer_uid,
                                          Request request);

// `dispatch` over `ctx`, in the form the server takes.
Dispatcher make_dispatcher(std::shared_ptr<DispatchContext> ctx);

// Success, or the refusal text: root passes at once; otherwise a running
// background scan refuses, then the spacing (checked and recorded in one
// step).
std::optional<std::string> scan_allowed(DispatchContext& ctx, std::optional<uint32_t> peer_uid);

// ASCII letters lower-cased, then exactly "essential", "balanced" or
// "fortress".
std::optional<SecurityProfile> parse_profile_text(std::string_view text);

}  // namespace velko::core::ipc
