/*
 * Exchanges a join token for credentials and later gives them up, with the state store as the
 * record of whether the device is enrolled. `ensure_enrolled` looks there first; if `load` finds
 * no complete set, it posts the request, parses the reply and writes the four values. `unenroll`
 * goes the other way and ends in `clear`. Both coroutines hand the blocking HTTP call to the pool
 * through `post_on_pool`, so the thread they run on stays free meanwhile.
 */
#include "transport/enroll.h"

// g++ 12 reports the frame allocation of Asio's awaitable coroutines as a
// mismatched new/delete pair, a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/http.h"
#include "ipc/blocking.h"
#include "transport/http_post.h"
#include "util/json.h"

namespace velko::core::transport::enroll {

namespace asio = boost::asio;

namespace {

// The order is part of the format: an array reply is matched by position, so ["d1","o1","t1"]
// gives device d1, organisation o1 and token t1.
const std::vector<std::string_view> kResponseKeys{"device_id", "org_id", "agent_token"};

// Runs one POST on the blocking pool; a job that ended by an exception is a
// request failure with its description.
asio::awaitable<PostResult> post_on_pool(const asio::any_io_executor& pool, PostRequest request) {
  // Posting to an empty executor would throw, so this case becomes an ordinary failure first.
  if (!pool) co_return PostFailure{PostFailure::Kind::Setup, "no blocking pool for the HTTP client"};
  auto job = [req = std::move(request)]() { return http_post(req); };
  auto joined = co_await ipc::run_blocking(pool, job);
  if (joined.index() == 1) co_return PostFailure{PostFailure::Kind::Request, std::get<1>(joined).what};
  co_return std::get<0>(std::move(joined));
}

}  // namespace

Result<std::optional<Credentials>> load(state::State& state) {
  std::optional<std::string> values[4];
  // This order must match the fields of `Credentials`, which are filled by position below; all
  // four are strings, so a swap would still compile.
  const std::string_view keys[4] = {kBackendUrlKey, kDeviceIdKey, kOrgIdKey, kAgentTokenKey};
  for (size_t i = 0; i < 4; ++i) {
    VELKO_ASSIGN_OR_RETURN(values[i], state.config_get(keys[i]));
  }
  for (const auto& v : values) {
    if (!v) return std::optional<Credentials>();
  }
  return std::optional<Credentials>(
      Credentials{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), std::move(*values[3])});
}

Status clear(state::State& state) {
  // Without its token the set no longer loads, so a failure at a later key still leaves the device
  // counted as not enrolled.
  for (std::string_view key : {kAgentTokenKey, kDeviceIdKey, kOrgIdKey, kBackendUrlKey}) {
    VELKO_TRY(state.config_delete(key));
  }
  return ok_status();
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string enroll_body_json(const EnrollRequest& r) {
  util::JsonWriter w;
  w.begin_object();
  w.key("hostname").opt_str(r.hostname);
  w.key("platform").opt_str(r.platform);
  w.key("os_version").opt_str(r.os_version);
  w.key("owner").opt_str(r.owner);
  w.end_object();
  return std::move(w).text();
}

Result<EnrollResponse> parse_enroll_response(std::string_view body) {
  // Repeated keys have to survive the parse to be refused; a parse that kept just one of them
  // would hide the conflict.
  VELKO_ASSIGN_OR_RETURN(util::Json v, util::parse_keeping_repeats(body));
  if (!v.is_object() && !v.is_array()) return util::invalid_type(v, "struct EnrollResponse");
  // A fourth array element is an error, whereas an extra key in an object is ignored.
  if (v.is_array() && v.size() > kResponseKeys.size())
    return Error::json(fmt::format("invalid length {}, expected struct EnrollResponse with 3 elements", v.size()));
  VELKO_ASSIGN_OR_RETURN(util::Json obj, util::positional_to_object(v, kResponseKeys));
  VELKO_ASSIGN_OR_RETURN(util::Fields f, util::Fields::of(obj, "struct EnrollResponse"));
  EnrollResponse out;
  VELKO_ASSIGN_OR_RETURN(out.device_id, f.str("device_id"));
  VELKO_ASSIGN_OR_RETURN(out.org_id, f.str("org_id"));
  VELKO_ASSIGN_OR_RETURN(out.agent_token, f.str("agent_token"));
  return out;
}

asio::awaitable<Result<Credentials>> ensure_enrolled(std::shared_ptr<state::State> state, std::string base_url,
                                                     std::string join_token, EnrollRequest request,
                                                     HttpContext http) {
  {
    // A complete stored set is returned as it is, even if `base_url` or the join token differs
    // from the earlier enrolment, and nothing is sent.
    auto stored = load(*state);
    if (!stored.ok()) co_return std::move(stored).error();
    if (*stored) co_return std::move(**stored);
  }

  PostRequest post;
  post.url = trim_trailing_slashes(base_url) + "/v1/enroll";
  post.headers = {{"authorization", "Bearer " + join_token}, {"content-type", "application/json"}};
  post.user_agent = std::string(content::kUserAgent);
  post.body = enroll_body_json(request);
  post.timeout = http.enroll_timeout;
  post.max_body = kMaxEnrollReply;
  post.test_ca_file = http.test_ca_file;
  PostResult result = co_await post_on_pool(http.blocking, std::move(post));

  if (auto* failure = std::get_if<PostFailure>(&result)) {
    switch (failure->kind) {
      case PostFailure::Kind::Setup: co_return Error::platform(failure->text);
      case PostFailure::Kind::Request: co_return Error::platform(fmt::format("enroll request failed: {}", failure->text));
      case PostFailure::Kind::Body: co_return Error::platform(fmt::format("bad enroll response: {}", failure->text));
    }
  }
  const PostReply& reply = std::get<PostReply>(result);
  if (reply.status < 200 || reply.status > 299)
    co_return Error::platform(fmt::format("enroll rejected: HTTP {}", status_with_reason(reply.status)));
  auto parsed = parse_enroll_response(reply.body);
  if (!parsed.ok()) co_return Error::platform(fmt::format("bad enroll response: {}", parsed.error().message()));

  const EnrollResponse& r = *parsed;
  // The pairs hold views into `base_url` and `parsed`, so `base_url` may be moved only after the
  // loop. The token goes last: if a write fails on a store that was empty, `load` finds an
  // incomplete set and the next call enrols again.
  for (const auto& [key, value] : {std::pair{kBackendUrlKey, std::string_view(base_url)},
                                   std::pair{kDeviceIdKey, std::string_view(r.device_id)},
                                   std::pair{kOrgIdKey, std::string_view(r.org_id)},
                                   std::pair{kAgentTokenKey, std::string_view(r.agent_token)}}) {
    auto st = state->config_set(key, value);
    if (!st.ok()) co_return std::move(st).error();
  }
  co_return Credentials{std::move(base_url), r.device_id, r.org_id, r.agent_token};
}

asio::awaitable<Result<bool>> unenroll(std::shared_ptr<state::State> state, HttpContext http) {
  auto stored = load(*state);
  if (!stored.ok()) co_return std::move(stored).error();
  if (!*stored) co_return false;
  // Kept in the frame because the request needs the token, and the log record needs the device id
  // after `clear` has deleted the stored values.
  const Credentials creds = std::move(**stored);

  PostRequest post;
  post.url = trim_trailing_slashes(creds.backend_url) + "/v1/unenroll";
  post.headers = {{"authorization", "Bearer " + creds.agent_token}};
  post.timeout = http.unenroll_timeout;
  post.read_body = false;
  post.test_ca_file = http.test_ca_file;
  PostResult result = co_await post_on_pool(http.blocking, std::move(post));

  long status = 0;
  if (auto* failure = std::get_if<PostFailure>(&result)) {
    // A 2xx answer whose body broke off still counts: the body is not used.
    if (failure->kind != PostFailure::Kind::Body) co_return Error::platform(failure->text);
    // Stands for any 2xx status, so that the check below accepts it.
    status = 200;
  } else {
    status = std::get<PostReply>(result).status;
  }
  // The store is cleared only after the answer, since a repeated call needs the token. A 500, for
  // example, keeps all four values and ends in "unenroll: backend returned 500".
  if ((status >= 200 && status <= 299) || status == 401 || status == 404) {
    auto cleared = clear(*state);
    if (!cleared.ok()) co_return std::move(cleared).error();
    spdlog::info("unenrolled from backend device={}", creds.device_id);
    co_return true;
  }
  co_return Error::platform(fmt::format("unenroll: backend returned {}", status));
}

}  // namespace velko::core::transport::enroll
