// The `mcp-bridge` command: a local MCP server over standard input and
// output that relays every JSON-RPC message of its client to the hosted MCP
// endpoint over MCP's streamable HTTP transport and writes the endpoint's
// answers back as lines.
//
// Each message is one POST of the line as it came; the answer is JSON or an
// event stream whose events are relayed while the stream is open. The
// endpoint's session id ("mcp-session-id") and the protocol version of the
// initialize answer go along with every later request; at the end of input a
// DELETE closes the session.
//
// Thread-safety: a `Bridge` is shared by the main thread and one thread per
// message. The URL, key and transport are read-only; the session id, the
// protocol version and the output each sit behind a lock of their own, held
// briefly and never two at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/messages.h"
#include "main/cli_error.h"
#include "main/command_tree.h"
#include "http/http.h"
#include "velko/version.h"

namespace velko::cli::bridge {

inline constexpr std::string_view kBridgeUserAgent = "velko-mcp-bridge/" VELKO_VERSION;
inline constexpr std::chrono::seconds kBridgeConnectTimeout{10};
// Longest silence of the endpoint within one answer.
inline constexpr std::chrono::seconds kBridgeReadTimeout{300};
// A plain (non-stream) answer larger than this is not relayed.
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// The bridge's key: VELKO_MCP_TOKEN when set (and UTF-8), else the trimmed
// content of "~/.config/velko/admin_token" in the invoking person's home; it
// must begin with the admin-key prefix.
CliResult<std::string> bridge_key();

class Bridge {
 public:
  // Writes bytes to the client (standard output in the command); called
  // under the output lock. Failures are the writer's to ignore.
  using WriteFn = std::function<void(std::string_view)>;
  // One streamed HTTP exchange (http::perform_stream in the command).
  using Transport = std::function<CliResult<http::StreamOutcome>(const http::Request&, http::StreamHandlers&)>;

  Bridge(std::string endpoint_url, std::string admin_key, Transport transport, WriteFn out);

  // Sends one message (a line without its line end) and writes whatever
  // answer is due. Never fails: a line that is not JSON is dropped; a
  // request gets exactly one answer, the endpoint's first one for its id or,
  // when none came (unreachable, a refused key, an HTTP status without one,
  // a broken or empty answer), a JSON-RPC error naming what failed; a
  // message with an id that is no request is answered only when the
  // endpoint cannot be reached or refuses the key; notifications never.
  void forward_message(std::string_view line);
  // Parses one answer body or event data and writes the messages due to the
  // client; `is_request`: the message answered was a request.
  void relay_reply(std::string_view text, bool is_request);
  // Writes one value as a compact JSON line.
  void write_line(const Json& value);
  // Writes the JSON-RPC error answer for `message_id`; nothing for a null id.
  void error_reply(const Json& message_id, std::string_view message);
  // Ends the session at the endpoint (one DELETE) when one is known; its
  // outcome is ignored.
  void close_session();

  std::optional<std::string> session_id() const;
  std::optional<std::string> protocol_version() const;

 private:
  void set_session_id(std::string_view value);
  void set_protocol_version(std::string value);
  http::Request post_request(std::string_view line) const;

  const std::string endpoint_url_;
  const std::string admin_key_;
  const Transport transport_;
  // One pool for every message, so that messages reuse the connection.
  const std::shared_ptr<http::ConnectionPool> pool_ = std::make_shared<http::ConnectionPool>();
  mutable std::mutex session_mutex_;
  std::optional<std::string> session_id_;  // guarded by session_mutex_
  mutable std::mutex version_mutex_;
  std::optional<std::string> protocol_version_;  // guarded by version_mutex_
  std::mutex out_mutex_;
  const WriteFn out_;  // called under out_mutex_
};

// Runs the bridge on standard input and output until the input ends.
std::optional<CliError> run_mcp_bridge(const cmd::McpBridge& command);

}  // namespace velko::cli::bridge
