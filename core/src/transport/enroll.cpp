#include "transport/enroll.h"

namespace velko::core::transport::enroll {

Result<std::optional<Credentials>> load(state::State&) { return std::optional<Credentials>(); }
Status clear(state::State&) { return ok_status(); }
boost::asio::awaitable<Result<Credentials>> ensure_enrolled(std::shared_ptr<state::State>, std::string, std::string,
                                                            EnrollRequest, HttpContext) {
  co_return Error::platform("enroll request failed: not yet");
}
boost::asio::awaitable<Result<bool>> unenroll(std::shared_ptr<state::State>, HttpContext) { co_return false; }
std::string enroll_body_json(const EnrollRequest&) { return {}; }
Result<EnrollResponse> parse_enroll_response(std::string_view) { return Error::platform("not yet"); }
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace velko::core::transport::enroll
