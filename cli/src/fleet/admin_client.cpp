/*
 * Builds the authorised JSON requests to the fleet backend, turns the answers into JSON or an
 * error, and finds the admin key they need. A call looks up the key in the environment or else in
 * the saved file, joins the base URL and a path, sends one blocking request and hands the result
 * to a shared reply reader. The organisation lookup reads its response itself, because it must
 * tell a refused key from other failures. The remaining helpers read JSON members without throwing
 * on a wrong type, pick out recent connector names and encode text for URLs.
 */
#include "fleet/admin_client.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "assistants/assistants.h"
#include "assistants/config_file.h"
#include "fleet/backend_api.h"
#include "http/http.h"
#include "main/environment.h"
#include "main/keys.h"
#include "main/output.h"
#include "util/text.h"

namespace velko::cli {

namespace {

using core::util::Json;

// A key file holds one short line; anything larger is not a key.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// fetch_org_id answers a prompt of `connect`: it must not keep it waiting.
constexpr std::chrono::seconds kOrgLookupTimeout{6};
// A connector counts as recent when used less than 30 days ago.
constexpr int64_t kRecentConnectorSeconds = 30 * 86400 - 1;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Without a body there is no content-type header either, so a GET or a bare DELETE carries just
// the authorisation.
http::Request json_request(std::string method, std::string url, const std::string& key,
                           const std::optional<Json>& body) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"authorization", "Bearer " + key});
  if (body) {
    r.headers.push_back({"content-type", "application/json"});
    r.body = core::util::to_json_text(*body);
  }
  r.test_ca_file = backend_test_ca_file();
  return r;
}

// Reply reading shared by admin_call and backend_call.
CliResult<Json> read_reply(CliResult<http::Response> sent) {
  // A transport failure passes through unchanged; from here on `sent` holds a response.
  if (auto* e = std::get_if<CliError>(&sent)) return std::move(*e);
  const auto& reply = std::get<http::Response>(sent);
  if (reply.status >= 200 && reply.status < 300) {
    // A success status is not enough: a 2xx reply whose body does not parse as JSON is reported as
    // an error, so callers can rely on having a parsed value.
    auto v = core::util::parse_strict(reply.body);
    if (!v.ok()) return CliError("invalid JSON in the backend's reply: " + v.error().message());
    return std::move(*v);
  }
  // Redirects are not followed (the request carries the key), so a status
  // below 400 that is no success is a failure too.
  if (reply.status >= 400) {
    auto v = core::util::parse_strict(reply.body);
    // An error body that is not JSON, or has no text under "error", falls through to the plain
    // status message below.
    if (v.ok()) {
      if (const Json* error = json_member(*v, "error"); error && error->is_string())
        return CliError(error->get<std::string>());
    }
  }
  return CliError(fmt::format("HTTP {}", reply.status));
}

}  // namespace

std::string backend_base_url() {
  // The loopback test guards the key, since requests built on this address carry it; any other
  // value is passed over and the built-in address is used.
  if (auto test = env("VELKO_TEST_BACKEND_URL"); test && http::is_loopback_url(*test)) return *test;
  return kDefaultBackendUrl;
}

std::optional<std::string> backend_test_ca_file() {
  auto file = env("VELKO_TEST_CA_FILE");
  // A variable set to the empty text counts as unset, so no empty file name reaches the request.
  if (file && file->empty()) return std::nullopt;
  return file;
}

bool admin_key_form_ok(std::string_view key) { return has_prefix(key, kAdminKeyPrefix); }

std::optional<std::string> saved_key_text(const std::string& home) {
  auto read = assistants::read_text_file(assistants::home_path(home, assistants::kAdminTokenFile), kMaxKeyFileBytes);
  const auto* text = std::get_if<std::string>(&read);
  if (!text || !core::util::is_valid_utf8(*text)) return std::nullopt;
  return std::string(core::util::trim_white_space(*text));
}

std::optional<std::string> saved_admin_key(const std::string& home) {
  auto key = saved_key_text(home);
  if (!key || !admin_key_form_ok(*key)) return std::nullopt;
  return key;
}

std::optional<std::string> admin_key() {
  // A set variable of the wrong form ends the search here, without a look at the saved file. A
  // value that is not valid UTF-8 is treated as if unset, and the file is tried.
  if (auto v = env("VELKO_ADMIN_TOKEN"); v && core::util::is_valid_utf8(*v)) {
    if (!admin_key_form_ok(*v)) return std::nullopt;
    return v;
  }
  auto home = home_dir();
  if (!std::holds_alternative<std::string>(home)) return std::nullopt;
  return saved_admin_key(std::get<std::string>(home));
}

CliError no_admin_token_error() {
  return CliError("no admin token — this machine is not an admin console (expected ~/.config/velko/admin_token)");
}

CliResult<Json> admin_call(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  auto key = admin_key();
  if (!key) return no_admin_token_error();
  // The comparison is exact, so a lower-case "delete" would go out as GET.
  std::string m = method == "DELETE" || method == "POST" ? std::string(method) : std::string("GET");
  auto request = json_request(std::move(m), backend_base_url() + std::string(path), *key, body);
  return read_reply(http::perform(request));
}

CliResult<Json> backend_call(const std::string& url, const std::string& key, const std::optional<Json>& body) {
  auto request = json_request(body ? "POST" : "GET", url, key, body);
  return read_reply(http::perform(request));
}

UrlReply backend_url(const std::string& base, const std::string& key, const std::string& path) {
  auto reply = backend_call(base + path, key, std::nullopt);
  if (auto* e = std::get_if<CliError>(&reply)) return e->message();
  return std::move(std::get<Json>(reply));
}

OrgLookup fetch_org_id(const std::string& key) {
  auto request = json_request("GET", backend_base_url() + std::string(api::kDevices), key, std::nullopt);
  // The other calls leave the request's overall time-out at its default; this one shortens it
  // before sending.
  request.timeout = kOrgLookupTimeout;
  auto sent = http::perform(request);
  const auto* reply = std::get_if<http::Response>(&sent);
  if (!reply) return {OrgLookup::Unavailable{}};
  // This must come before the range check below, which would otherwise turn a refused key into
  // Unavailable.
  if (reply->status == 401) return {OrgLookup::Unauthorized{}};
  if (reply->status < 200 || reply->status >= 300) return {OrgLookup::Unavailable{}};
  auto v = core::util::parse_strict(reply->body);
  if (!v.ok()) return {OrgLookup::Unavailable{}};
  const Json* org = json_member(*v, "org_id");
  if (!org || !org->is_string()) return {OrgLookup::Unavailable{}};
  return {OrgLookup::Found{org->get<std::string>()}};
}

std::optional<std::string> json_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<int64_t> json_int(const Json& v) {
  // Unsigned values are tested first because is_number_integer is true for them as well, and
  // reading a large one as signed would wrap. For example, 9223372036854775807 is returned, while
  // 9223372036854775808 gives none.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::vector<std::string> recent_connector_names(const Json& admins, std::string_view you, int64_t now) {
  std::vector<std::string> names;
  if (!admins.is_array()) return names;
  for (const Json& a : admins) {
    const Json* kind = json_member(a, "kind");
    // The type is checked before get_ref, which throws on a mismatch; an entry of the wrong shape
    // is skipped and the rest of the list still counts.
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "app") continue;
    const Json* person = json_member(a, "person");
    if (!person || !person->is_string() || person->get_ref<const std::string&>() != you) continue;
    const Json* used = json_member(a, "last_used");
    auto last_used = used ? json_int(*used) : std::nullopt;
    // The difference is taken wide: both ends may be anywhere in 64 bits.
    if (!last_used || __int128(now) - __int128(*last_used) > kRecentConnectorSeconds) continue;
    const Json* label = json_member(a, "label");
    if (!label || !label->is_string()) continue;
    std::string_view name = label->get_ref<const std::string&>();
    constexpr std::string_view kConnectorPrefix = "connector:";
    while (name.substr(0, kConnectorPrefix.size()) == kConnectorPrefix) name.remove_prefix(kConnectorPrefix.size());
    // Without the separator, find returns npos and the whole name stays. "connector:connector:Foo
    // · Mac" ends up as "Foo".
    name = name.substr(0, name.find(" · "));
    // The names are shown as they are; the backend's text must not reach
    // the terminal as control sequences or lines of its own.
    names.push_back(terminal_text(name));
  }
  return names;
}

std::string percent_encode(std::string_view text) {
  // A segment of dots alone would be read as "this folder" or "the parent"
  // and removed from the path; encoded, it stays one segment.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned so that those above 0x7F format as two hex digits: "é" in UTF-8
  // becomes "%C3%A9", and "a b/c" becomes "a%20b%2Fc".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace velko::cli
