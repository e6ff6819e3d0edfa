/*
 * Builds the request paths and JSON bodies for the admin calls, without sending anything. The
 * per-device paths extend one shared device path, so the id is encoded there once.
 */
#include "fleet/backend_api.h"

#include "fleet/admin_client.h"

namespace velko::cli::api {

using core::util::Json;

std::string device(std::string_view id) { return std::string(kDevices) + "/" + percent_encode(id); }

std::string device_command(std::string_view id) { return device(id) + "/command"; }

std::string device_controls(std::string_view id) { return device(id) + "/controls"; }

// Encoding keeps an "&" or "=" in the id from adding query parameters.
std::string device_alerts(std::string_view id) { return "/v1/alerts?device_id=" + percent_encode(id) + "&limit=50"; }

Json label_body(std::string_view label) { return Json{{"label", std::string(label)}}; }

Json scan_command(std::string_view profile) {
  return Json{{"command", "scan"}, {"args", Json{{"profile", std::string(profile)}}}};
}

Json plain_command(std::string_view name) { return Json{{"command", std::string(name)}}; }

}  // namespace velko::cli::api
