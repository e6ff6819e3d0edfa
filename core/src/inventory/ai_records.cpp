#include "inventory/ai_records.h"

#include <algorithm>

namespace velko::core::inventory {

using util::Fields;
using util::Json;
using util::JsonWriter;

size_t AiInventory::external_servers() const {
  return static_cast<size_t>(std::count_if(servers.begin(), servers.end(), [](const McpServer& s) { return !s.is_velko; }));
}

void write_record(JsonWriter& w, const AiAgent& v) {
  w.begin_object().key("name").str(v.name).key("source").str(v.source).key("server_count").u64(v.server_count);
  w.end_object();
}

void write_record(JsonWriter& w, const McpServer& v) {
  w.begin_object().key("agent").str(v.agent).key("name").str(v.name).key("transport").str(v.transport);
  w.key("endpoint").str(v.endpoint).key("is_velko").boolean(v.is_velko).end_object();
}

void write_record(JsonWriter& w, const AiInventory& v) {
  w.begin_object().key("agents").begin_array();
  for (const auto& a : v.agents) write_record(w, a);
  w.end_array().key("servers").begin_array();
  for (const auto& s : v.servers) write_record(w, s);
  w.end_array().end_object();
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

Result<AiInventory> ai_inventory_from_value(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(Fields f, Fields::of(v, "struct AiInventory"));
  AiInventory inv;
  VELKO_ASSIGN_OR_RETURN(const Json* agents, f.require("agents"));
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
