#include "content/http.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velko::core::content {

namespace {

// Redirects followed before a GET fails.
constexpr long kMaxRedirects = 10;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

class CurlFetcher final : public HttpFetcher {
 public:
  CurlFetcher(std::unique_ptr<CURL, CurlFree> curl, HttpSettings settings)
      : curl_(std::move(curl)), settings_(std::move(settings)) {}

  FetchResult get(const std::string& url, size_t max_body) override {
    CURL* c = curl_.get();
    curl_easy_reset(c);
    Sink sink;
    sink.max_body = max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const long timeout_ms = static_cast<long>(std::chrono::milliseconds(settings_.timeout).count());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.test_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.test_ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (rc == CURLE_OK) return std::move(sink.body);
    if (sink.too_large) return FetchFailure{FetchFailure::Kind::TooLarge, "body too large"};
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const bool body_started = status >= 200 && status < 400 && rc != CURLE_HTTP_RETURNED_ERROR;
    return FetchFailure{body_started ? FetchFailure::Kind::Body : FetchFailure::Kind::Request, std::move(text)};
  }

 private:
  std::unique_ptr<CURL, CurlFree> curl_;
  HttpSettings settings_;
};

}  // namespace

Result<std::unique_ptr<HttpFetcher>> make_curl_fetcher(const HttpSettings& settings) {
  static std::once_flag once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return Error::content(curl_easy_strerror(global_rc));
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error::content("cannot create an HTTP client");
  return std::unique_ptr<HttpFetcher>(new CurlFetcher(std::move(curl), settings));
}

}  // namespace velko::core::content
