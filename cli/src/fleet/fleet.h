// The fleet administration commands: `devices` (list, remove), `admins`
// (list, revoke), `invite-admin` and `rotate-join`. They call the fleet
// backend with the admin key (admin_client.h), never the daemon, print to
// standard output and return nothing on success.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "main/cli_error.h"
#include "main/command_tree.h"
#include "util/json.h"

namespace velko::cli {

// The runner's entries.
std::optional<CliError> run_devices(const cmd::Devices& c);
std::optional<CliError> run_admins(const cmd::Admins& c);

std::optional<CliError> list_devices();
// Asks on standard output and reads the answer from standard input unless
// `yes`.
std::optional<CliError> remove_fleet_device(const std::string& id, bool yes);
std::optional<CliError> list_admins();
std::optional<CliError> revoke_admin(const std::string& label);
std::optional<CliError> invite_admin(const std::string& label);
// Also writes the new token to the person's "~/.config/velko/join_token"
// (when they keep that folder) and to the daemon's "/var/db/velko/join_token"
// (with root rights); failures of these writes are ignored.
std::optional<CliError> rotate_join();

// The printers of the two listings, from the backend's reply at Unix time
// `now`.
void print_devices(std::ostream& out, const core::util::Json& reply, int64_t now);
void print_admins(std::ostream& out, const core::util::Json& reply);

// The state column of one device entry: "online", "offline", "offline 3d",
// "DORMANT 30d — erased/sold? remove it" or "never reported".
std::string device_state(const core::util::Json& device, int64_t now);

}  // namespace velko::cli
