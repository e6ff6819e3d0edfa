// The AI-assistant inventory records: the assistants configured in the homes
// and the MCP servers each is set up to use. Compact JSON, keys in
// declaration order, every key always present (the writers and the key list
// below follow one field table per record, in ai_records.cpp):
//   AiInventory  agents, servers
//   AiAgent      name, source, server_count
//   McpServer    agent, name, transport, endpoint, is_velko
// Readers accept keys in any order, ignore unknown keys, refuse a missing
// key or a value of the wrong kind (Json error with the texts of
// util/json.h) and, through `ai_inventory_from_json`, a key given twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/json.h"

namespace velko::core::inventory {

struct AiAgent {
  std::string name;    // "Claude Code", "Claude Desktop", "Cursor" or "Codex"
  std::string source;  // the configuration file it was read from
  uint64_t server_count = 0;

  bool operator==(const AiAgent&) const = default;
};

struct McpServer {
  std::string agent;      // the assistant whose file lists it
  std::string name;       // the server's name in that file
  std::string transport;  // "stdio", "http", the file's own "type" or "unknown"
  std::string endpoint;   // URL, command line or empty
  bool is_velko = false;  // the product's own hosted MCP service

  bool operator==(const McpServer&) const = default;
};

struct AiInventory {
  std::vector<AiAgent> agents;
  std::vector<McpServer> servers;

  // How many servers are not the product's own.
  size_t external_servers() const;

  bool operator==(const AiInventory&) const = default;
};

void write_record(util::JsonWriter& w, const AiAgent& v);
void write_record(util::JsonWriter& w, const McpServer& v);
void write_record(util::JsonWriter& w, const AiInventory& v);
std::string ai_inventory_to_json(const AiInventory& v);
// The inventory's keys in written order, against which an inventory given
// positionally (a JSON array) is read.
const std::vector<std::string_view>& ai_inventory_keys();

Result<AiAgent> ai_agent_from_value(const util::Json& v);
Result<McpServer> mcp_server_from_value(const util::Json& v);
Result<AiInventory> ai_inventory_from_value(const util::Json& v);
Result<AiInventory> ai_inventory_from_json(std::string_view text);

}  // namespace velko::core::inventory
