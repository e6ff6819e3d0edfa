// The tool's side of the control socket: one connection, one request line,
// one reply line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ipc/request.h"
#include "ipc/response.h"
#include "main/cli_error.h"
#include "main/environment.h"

namespace velko::cli {

// The command runner's exchange. `timeout` bounds each wait for the reply
// (none: wait as long as the daemon takes, as for a scan). Connection
// failures come under "cannot connect to <path> (is the agent running?)"; a
// connection closed before any reply byte is "agent closed the connection".
CliResult<core::ipc::Response> send_request(const std::string& socket_path, const core::ipc::Request& request,
                                            std::optional<std::chrono::milliseconds> timeout);

// The console's exchange: a 15-second limit on each receive.
CliResult<core::ipc::Response> agent_request(const std::string& socket_path, const core::ipc::Request& request);

// agent_request, then the envelope: the payload (none when absent) when "ok"
// is true; else the reply's "error" text, or "agent error". Transport and
// decoding failures come under "agent not reachable (is it running?)".
CliResult<std::optional<core::ipc::ResponseData>> agent_call(const std::string& socket_path,
                                                             const core::ipc::Request& request);

}  // namespace velko::cli
