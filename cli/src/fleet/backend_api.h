// The fleet backend's admin API as the tool calls it: the paths of its
// twelve calls (each appended directly to a base URL) and their request
// bodies. Device ids are percent-encoded as one path segment, and as a query
// value in the alerts call. Requests go through admin_client.h.
//
//   GET    /v1/admins                  -> "you", "admins"
//   POST   /v1/admins    {"label"}     -> "send_to_invitee", "if_they_already_run_velko"
//   DELETE /v1/admins    {"label"}     -> "ok", "error"
//   GET    /v1/devices                 -> "org_id", "devices"
//   DELETE /v1/devices/{id}            -> "was_online"
//   POST   /v1/devices/{id}/command {"command": "scan", "args": {"profile"}} | {"command": "isolate"|"unisolate"}
//   GET    /v1/devices/{id}/controls   -> "controls"
//   GET    /v1/alerts?device_id={id}&limit=50 -> "alerts"
//   GET    /v1/posture                 -> "devices", "passing", "total"
//   POST   /v1/join-token/rotate       -> "join_token", "install_command"
//   GET    /v1/join-token/valid        -> "valid" (bearer: the join token)
//   POST   /v1/events/script {"name", "item", "client"} (bearer only in keep-chats mode)
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace velko::cli::api {

inline constexpr std::string_view kAdmins = "/v1/admins";
inline constexpr std::string_view kDevices = "/v1/devices";
inline constexpr std::string_view kPosture = "/v1/posture";
inline constexpr std::string_view kJoinTokenRotate = "/v1/join-token/rotate";
inline constexpr std::string_view kJoinTokenValid = "/v1/join-token/valid";
inline constexpr std::string_view kScriptEvent = "/v1/events/script";

// "/v1/devices/{id}"
std::string device(std::string_view id);
// "/v1/devices/{id}/command"
std::string device_command(std::string_view id);
// "/v1/devices/{id}/controls"
std::string device_controls(std::string_view id);
// "/v1/alerts?device_id={id}&limit=50"
std::string device_alerts(std::string_view id);

// {"label": label}: the body of inviting and revoking an admin.
core::util::Json label_body(std::string_view label);
// {"command": "scan", "args": {"profile": profile}}
core::util::Json scan_command(std::string_view profile);
// {"command": name}, for "isolate" and "unisolate".
core::util::Json plain_command(std::string_view name);

}  // namespace velko::cli::api
