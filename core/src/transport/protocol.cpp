#include "transport/protocol.h"

namespace velko::core::transport {

std::string_view client_msg_type(const ClientMsg& msg) {
  static constexpr std::string_view kNames[] = {"hello",      "heartbeat", "alert", "software",
                                                "extensions", "startup",   "ack",   "usage"};
  return kNames[msg.index()];
}

std::string write_client_msg(const ClientMsg&) { return {}; }
AlertWire alert_wire(const events::Alert&) { return {}; }
ControlWire control_wire(const state::ControlState&) { return {}; }
SoftwareWire software_wire(const inventory::SoftwareItem&) { return {}; }
ExtensionWire extension_wire(const inventory::BrowserExtension&) { return {}; }
StartupWire startup_wire(const inventory::StartupItem&) { return {}; }
inventory::VulnFinding vuln_finding(const VulnWire&) { return {}; }
Result<ServerMsg> read_server_msg(std::string_view) { return Error::json("not yet"); }

}  // namespace velko::core::transport
