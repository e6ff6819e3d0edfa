// The host's system log: syslog under the identity of the product's
// subsystem (the stand-in for the unified log's subsystem and category).
#pragma once

#include <string_view>

namespace velko::host {

// The log identity: subsystem, then category.
inline constexpr const char* kSystemLogIdent = "ai.velko.esclient";
inline constexpr const char* kSystemLogCategory = "core";

// Opens the connection under `kSystemLogIdent` (daemon facility). Called
// once at the program's entry; records written before go out under the
// program's name.
void open_system_log();
// One record at notice level ("default" level of the platform's log),
// prefixed with the category. Safe from any thread.
void system_log(std::string_view text);

}  // namespace velko::host
