/*
 * Writes the assistant inventory as JSON and reads it back. Each record type has one table that
 * pairs its keys with its members, and the write_record overloads are driven by these tables. The
 * readers don't use them: they name each key again, so a new field has to be added both to its
 * table and to its reader.
 */
#include "inventory/ai_records.h"

#include <algorithm>
#include <tuple>

#include "inventory/record_fields.h"

namespace velko::core::inventory {

using util::Fields;
using util::Json;
using util::JsonWriter;

// Counted afresh from the list on each call, so it cannot drift from the servers: three servers
// with one marked is_velko give 2.
size_t AiInventory::external_servers() const {
  return static_cast<size_t>(std::count_if(servers.begin(), servers.end(), [](const McpServer& s) { return !s.is_velko; }));
}

namespace {

using fields::field;

// Each record's keys in written order.
constexpr auto kAiAgentFields = std::tuple{
    field("name", &AiAgent::name),
    field("source", &AiAgent::source),
    field("server_count", &AiAgent::server_count),
};
// Renaming a key here alone would produce text that mcp_server_from_value cannot read back.
constexpr auto kMcpServerFields = std::tuple{
    field("agent", &McpServer::agent),
    field("name", &McpServer::name),
    field("transport", &McpServer::transport),
    field("endpoint", &McpServer::endpoint),
    field("is_velko", &McpServer::is_velko),
};
// ai_inventory_keys is derived from this table too, so a key added here also appears in that list.
constexpr auto kAiInventoryFields = std::tuple{
    field("agents", &AiInventory::agents),
    field("servers", &AiInventory::servers),
};

}  // namespace

void write_record(JsonWriter& w, const AiAgent& v) { fields::write_object(w, v, kAiAgentFields); }
void write_record(JsonWriter& w, const McpServer& v) { fields::write_object(w, v, kMcpServerFields); }
void write_record(JsonWriter& w, const AiInventory& v) { fields::write_object(w, v, kAiInventoryFields); }

// The list is built once, on the first call, and the returned reference stays valid from then on.
const std::vector<std::string_view>& ai_inventory_keys() {
  static const auto keys = fields::keys_of(kAiInventoryFields);
  return keys;
}

std::string ai_inventory_to_json(const AiInventory& v) {
  JsonWriter w;
  write_record(w, v);
  return std::move(w).text();
}

Result<AiAgent> ai_agent_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(v, "struct AiAgent"));
  AiAgent a;
  VELKO_ASSIGN_OR_RETURN(a.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(a.source, f.str("source"));
  // Taken as written; it is not compared with the number of servers in the inventory.
  VELKO_ASSIGN_OR_RETURN(a.server_count, f.u64("server_count"));
  return a;
}

Result<McpServer> mcp_server_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(v, "struct McpServer"));
  McpServer s;
  VELKO_ASSIGN_OR_RETURN(s.agent, f.str("agent"));
  VELKO_ASSIGN_OR_RETURN(s.name, f.str("name"));
  VELKO_ASSIGN_OR_RETURN(s.transport, f.str("transport"));
  VELKO_ASSIGN_OR_RETURN(s.endpoint, f.str("endpoint"));
  VELKO_ASSIGN_OR_RETURN(s.is_velko, f.boolean("is_velko"));
  return s;
}

// One bad element fails the whole read, so a caller gets either the complete inventory or an
// error.
Result<AiInventory> ai_inventory_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(v, "struct AiInventory"));
  AiInventory inv;
  VELKO_ASSIGN_OR_RETURN(const Json* agents, f.require("agents"));
  // Checked explicitly because the loop would also accept other types: an object would be walked
  // by its member values, and a null would pass as an empty list.
  if (!agents->is_array()) return util::invalid_type(*agents, "a sequence");
  for (const auto& a : *agents) {
    VELKO_ASSIGN_OR_RETURN(AiAgent agent, ai_agent_from_value(a));
    inv.agents.push_back(std::move(agent));
  }
  VELKO_ASSIGN_OR_RETURN(const Json* servers, f.require("servers"));
  if (!servers->is_array()) return util::invalid_type(*servers, "a sequence");
  for (const auto& s : *servers) {
    VELKO_ASSIGN_OR_RETURN(McpServer server, mcp_server_from_value(s));
    inv.servers.push_back(std::move(server));
  }
  return inv;
}

Result<AiInventory> ai_inventory_from_json(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(Json v, util::parse_strict(text));
  return ai_inventory_from_value(v);
}

}  // namespace velko::core::inventory
