#include "transport/http_post.h"

#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velko::core::transport {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  CURL* curl = nullptr;
  std::string body;
  size_t max_body = 0;
  bool keep = true;
  bool too_large = false;
  bool not_read = false;  // an answer outside 2xx: its body is left unread
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    sink->not_read = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  const size_t n = size * nmemb;
  if (!sink->keep) return n;
  if (sink->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// What a header value may hold: no control character but the tab.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string status_with_reason(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

PostResult http_post(const PostRequest& request) {
  static std::once_flag once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return PostFailure{PostFailure::Kind::Setup, curl_easy_strerror(global_rc)};
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return PostFailure{PostFailure::Kind::Setup, "cannot create an HTTP client"};
  CURL* c = curl.get();

  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;  // the list's head: the first node, once there is one
    if (!headers) headers.reset(raw);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value) || !valid_header_value(name))
      return PostFailure{PostFailure::Kind::Request, "failed to parse header value"};
    if (!add(name + ": " + value)) return PostFailure{PostFailure::Kind::Setup, "out of memory"};
  }
  // No header of curl's own: no content type without a body, no
  // "Accept: */*", no "Expect: 100-continue" wait before a body. The
  // requests carry exactly the headers their callers give.
  if (!request.body && !add("content-type:")) return PostFailure{PostFailure::Kind::Setup, "out of memory"};
  if (!add("accept:") || !add("expect:")) return PostFailure{PostFailure::Kind::Setup, "out of memory"};

  BodySink sink;
  sink.curl = c;
  sink.max_body = request.max_body;
  sink.keep = request.read_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(request.timeout.count());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  const std::string& body = request.body ? *request.body : std::string();
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);
  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.test_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.test_ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  // A final status above 2xx is the answer once its headers are in,
  // whatever became of its body: that body is never read.
  if (rc == CURLE_OK || sink.not_read || status >= 300) {
    PostReply reply{status, {}};
    if (success) reply.body = std::move(sink.body);
    return reply;
  }
  if (sink.too_large) return PostFailure{PostFailure::Kind::Body, "body too large"};
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return PostFailure{success ? PostFailure::Kind::Body : PostFailure::Kind::Request, std::move(text)};
}

}  // namespace velko::core::transport
