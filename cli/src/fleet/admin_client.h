// The tool's authorised requests to the fleet backend's admin API, and their
// small helpers.
//
// Every request carries "authorization: Bearer <key>"; a body is compact JSON
// sent as "application/json"; a reply is read as JSON. A reply status of 400
// or above is a failure whose message is the reply's "error" text, else
// "HTTP <status>"; a transport failure is the HTTP client's text.
//
// Backend address: `admin_call` and `fetch_org_id` use the built-in base URL
// and never read VELKO_BACKEND. Test setting: VELKO_TEST_BACKEND_URL replaces
// that base URL when its host is a loopback address (127.0.0.0/8, [::1],
// "localhost"), and is ignored otherwise, so no setting can send the admin
// key off the machine to another host; VELKO_TEST_CA_FILE names a CA bundle
// trusted, in place of the system's roots, for loopback hosts only. The
// product never sets either.
//
// Thread-safety: the functions share no state; calls on several threads are
// independent. All of them block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/cli_error.h"
#include "util/json.h"

namespace velko::cli {

// The fleet backend: a built-in setting.
inline constexpr const char* kDefaultBackendUrl = "https://api.velko.ai";
// The installer script that a new Mac fetches with its join token.
inline constexpr const char* kInstallerUrl = "https://get.velko.ai/install.sh";

// The base URL `admin_call` and `fetch_org_id` use: kDefaultBackendUrl, or
// the loopback test setting above.
std::string backend_base_url();

// The CA bundle of the test setting above (used by the HTTP client for
// loopback hosts only), or none.
std::optional<std::string> backend_test_ca_file();

// True when `key` is at least 4 bytes long and begins with the admin-key
// prefix.
bool admin_key_form_ok(std::string_view key);

// The content of the saved admin key file ".config/velko/admin_token" under
// `home`, trimmed; none when the file is missing, is not a regular file,
// cannot be read, is larger than 64 KiB or is not UTF-8. Never waits: a pipe
// or other special file in its place is refused, not read.
std::optional<std::string> saved_key_text(const std::string& home);
// saved_key_text when it passes `admin_key_form_ok`, else none.
std::optional<std::string> saved_admin_key(const std::string& home);

// The admin key: VELKO_ADMIN_TOKEN when it is set and valid UTF-8 (exactly as
// given; nothing else is consulted, so a value of the wrong form gives none),
// else "~/.config/velko/admin_token" under `home_dir` (trimmed). None when
// there is no key or it fails `admin_key_form_ok`.
std::optional<std::string> admin_key();

// "no admin token — this machine is not an admin console (expected
// ~/.config/velko/admin_token)"
CliError no_admin_token_error();

// One request with the admin key to the base URL followed by `path` (which
// starts with "/"). "DELETE" and "POST" are sent as such, any other method as
// GET; `body` is sent when given (with DELETE too). Only the 30-second
// connection time-out applies.
CliResult<core::util::Json> admin_call(std::string_view method, std::string_view path,
                                       const std::optional<core::util::Json>& body);

// One request with `key` to the full `url`: GET without a body, POST with
// one. Time-outs as in admin_call.
CliResult<core::util::Json> backend_call(const std::string& url, const std::string& key,
                                         const std::optional<core::util::Json>& body);

// A GET of `base` followed directly by `path`, as backend_call makes it: the
// reply, or the failure's outermost message.
using UrlReply = std::variant<core::util::Json, std::string>;
UrlReply backend_url(const std::string& base, const std::string& key, const std::string& path);

// The outcome of `fetch_org_id`.
struct OrgLookup {
  struct Found {
    std::string org_id;
    bool operator==(const Found&) const = default;
  };
  // The backend refused the key (status 401).
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  // Any other outcome.
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Found, Unauthorized, Unavailable> outcome;
};

// The organisation id of `key`: a GET of "/v1/devices" on the base URL with a
// 30-second connection and 6-second overall time-out, whose reply object's
// "org_id" text is the id.
OrgLookup fetch_org_id(const std::string& key);

// Its text when `v` is a JSON string, else none.
std::optional<std::string> json_string(const core::util::Json& v);
// Its value when `v` is a JSON integer that fits a signed 64-bit value (not
// a float, not an unsigned value above that range), else none.
std::optional<int64_t> json_int(const core::util::Json& v);
// The member `key` of `obj`; null when `obj` is no object or has no such
// member. The pointer lives as long as `obj`.
const core::util::Json* json_member(const core::util::Json& obj, std::string_view key);

// The names of the caller's connectors used within the last 30 days, in the
// order of the "admins" array: entries whose "kind" is "app", whose "person"
// is `you` and whose "last_used" (Unix seconds) is at most 2,591,999 seconds
// before `now`; the name is the "label" without its leading "connector:"
// prefixes, cut before the first " · ", and passed through `terminal_text`
// (the names are printed).
std::vector<std::string> recent_connector_names(const core::util::Json& admins, std::string_view you, int64_t now);

// `text` percent-encoded as one URL path segment or query value: every byte
// but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX";
// "." and ".." become "%2E" and "%2E%2E", so that they stay a segment.
std::string percent_encode(std::string_view text);

}  // namespace velko::cli
