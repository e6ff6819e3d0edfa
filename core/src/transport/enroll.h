// Enrolment with the fleet backend: a join token becomes the device's
// credentials, stored in the `agent_config` table so that an enrolled device
// stays enrolled across restarts; unenrolment tells the backend that the
// device leaves and deletes them.
//
// Failures of the HTTP steps are `Error::platform` with these texts (the
// backend task classifies them by substring): "enroll request failed: {}",
// "enroll rejected: HTTP {code} {reason}", "bad enroll response: {}",
// "unenroll: backend returned {code}", or the HTTP client's text alone.
//
// The HTTP exchanges run on the blocking pool and never log the bearer
// tokens. https is verified (chain and host name) against the system's
// roots; http is spoken without TLS.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "state/state.h"

namespace velko::core::transport::enroll {

// The stored enrolment. `backend_url` is the base URL exactly as configured
// (a trailing "/" kept).
struct Credentials {
  std::string backend_url;
  std::string device_id;
  std::string org_id;
  std::string agent_token;

  bool operator==(const Credentials&) const = default;
};

// What the enrolment sends besides the token; absent fields are sent as null.
struct EnrollRequest {
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> os_version;
  std::optional<std::string> owner;

  bool operator==(const EnrollRequest&) const = default;
};

// The backend's enrolment reply.
struct EnrollResponse {
  std::string device_id;
  std::string org_id;
  std::string agent_token;

  bool operator==(const EnrollResponse&) const = default;
};

// The `agent_config` keys of the four credential values.
inline constexpr std::string_view kBackendUrlKey = "backend_url";
inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kOrgIdKey = "org_id";
inline constexpr std::string_view kAgentTokenKey = "agent_token";

inline constexpr std::chrono::seconds kEnrollTimeout{30};
inline constexpr std::chrono::seconds kUnenrollTimeout{10};
// Longest enrolment reply body read; a longer one is a bad response. The
// reply holds three short texts: anything near this size is not a reply.
inline constexpr size_t kMaxEnrollReply = 64 * 1024;

// Where the HTTP exchanges run and how they trust the backend.
struct HttpContext {
  // The runtime's blocking pool.
  boost::asio::any_io_executor blocking;
  // Test setting: trust this CA bundle instead of the system's roots. The
  // product never sets it.
  std::optional<std::string> test_ca_file;
  std::chrono::milliseconds enroll_timeout{kEnrollTimeout};
  std::chrono::milliseconds unenroll_timeout{kUnenrollTimeout};
};

// The stored credentials; nothing unless all four keys exist.
Result<std::optional<Credentials>> load(state::State& state);
// Deletes the four keys (agent token first); the first failure stops it.
Status clear(state::State& state);

// The stored credentials, or a new enrolment with `join_token` at
// `base_url` (trailing "/" removed, then "/v1/enroll"), stored before it is
// returned. Writes no log record.
boost::asio::awaitable<Result<Credentials>> ensure_enrolled(std::shared_ptr<state::State> state,
                                                            std::string base_url, std::string join_token,
                                                            EnrollRequest request, HttpContext http);

// Tells the backend that the device leaves and clears the credentials:
// false when none were stored (nothing sent), true when the backend accepted
// (2xx, 401 or 404) and they were cleared.
boost::asio::awaitable<Result<bool>> unenroll(std::shared_ptr<state::State> state, HttpContext http);

// The request body: {"hostname":..,"platform":..,"os_version":..,"owner":..}.
std::string enroll_body_json(const EnrollRequest& request);
// Reads a reply body: an object with the three texts (any order, others
// ignored, repeats refused) or an array of them; exactly one JSON value.
Result<EnrollResponse> parse_enroll_response(std::string_view body);
// `url` without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace velko::core::transport::enroll
