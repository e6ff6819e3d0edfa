/*
 * Implements the bounded GET on a libcurl handle and sorts each outcome into a body or one of the
 * three failure kinds. The factory opens the handle, and the fetcher then owns it together with
 * its own copy of the settings.
 */
#include "content/http.h"

#include "util/curl.h"

namespace velko::core::content {

namespace {

// Redirects followed before a GET fails.
constexpr long kMaxRedirects = 10;

class CurlFetcher final : public HttpFetcher {
 public:
  CurlFetcher(util::CurlHandle curl, HttpSettings settings) : curl_(std::move(curl)), settings_(std::move(settings)) {}

  FetchResult get(const std::string& url, size_t max_body) override {
    // The request holds raw pointers into url and settings_, so those strings must stay unchanged
    // until perform returns.
    util::CurlRequest request;
    request.url = url.c_str();
    request.user_agent = settings_.user_agent.c_str();
    request.timeout = settings_.timeout;
    request.protocols = "https";
    request.max_redirects = kMaxRedirects;
    request.fail_on_error = true;
    if (settings_.test_ca_file) request.ca_file = settings_.test_ca_file->c_str();
    request.max_body = max_body;

    auto performed = curl_.perform(request);
    if (!performed.ok()) return FetchFailure{FetchFailure::Kind::Request, std::move(performed).error()};
    util::CurlOutcome& out = performed.value();
    if (out.completed) return std::move(out.body);
    // Tested before the status, since an oversized body usually comes with status 200 and would
    // otherwise count as a Body failure.
    if (out.too_large) return FetchFailure{FetchFailure::Kind::TooLarge, "body too large"};
    // A transfer that breaks off after status 200 is a Body failure; status 404, or 0 when no
    // answer came, is a Request failure.
    const bool body_started = out.status >= 200 && out.status < 400 && !out.http_error;
    return FetchFailure{body_started ? FetchFailure::Kind::Body : FetchFailure::Kind::Request,
                        std::move(out.error_text)};
  }

 private:
  util::CurlHandle curl_;
  HttpSettings settings_;
};

}  // namespace

Result<std::unique_ptr<HttpFetcher>> make_curl_fetcher(const HttpSettings& settings) {
  auto curl = util::CurlHandle::open();
  if (!curl.ok()) return Error::content(std::move(curl).error());
  return std::unique_ptr<HttpFetcher>(new CurlFetcher(std::move(curl).value(), settings));
}

}  // namespace velko::core::content
