// The rule that tells the product's own MCP server from every other entry
// of an assistant's configuration, shared by the AI inventory and by the
// tool that writes those entries (`velko connect`, `disconnect`). Pure and
// thread-safe.
#pragma once

#include <string_view>

#include "util/json.h"

namespace velko::core::inventory {

// The domain under which the backend and the hosted MCP endpoint are reached.
inline constexpr std::string_view kServiceDomain = "velko.ai";
// True when `endpoint` is an https URL whose host is `domain` or one of its
// subdomains; a name or a mere mention of the domain proves nothing.
bool is_product_endpoint(std::string_view endpoint, std::string_view domain = kServiceDomain);

// The entries `velko connect` writes, which the inventory and the tool both
// recognise as the product's own MCP server:
// - the bridge: an object whose "command" is the installed tool, or the copy
//   of it that a home keeps for its chats, and whose first "args" element is
//   "mcp-bridge" (whatever follows, such as "--url" and an address);
// - a server named "velko" (ASCII case ignored) whose endpoint is https on
//   the service domain (`is_product_endpoint`).
// A name alone, or an endpoint alone under another name, proves nothing.
inline constexpr std::string_view kInstalledTool = "/usr/local/bin/velko";
inline constexpr std::string_view kKeptToolInHome = "/.config/velko/bin/velko";
inline constexpr std::string_view kBridgeArgument = "mcp-bridge";
inline constexpr std::string_view kOwnServerName = "velko";
bool is_bridge_entry(const util::Json& config);
bool is_own_endpoint(std::string_view name, std::string_view endpoint);

}  // namespace velko::core::inventory
