/*
 * Sends one blocking POST through libcurl and sorts the outcome into a reply or one of three kinds
 * of failure. The header pairs are checked first, then the request is filled in with its limits
 * and handed to curl, and at the end the status and the flags of the outcome decide which result
 * the caller gets. An error status such as 403 counts as a reply, so callers must look at the
 * status themselves.
 */
#include "transport/http_post.h"

#include <string_view>

#include <fmt/format.h>

#include "util/curl.h"

namespace velko::core::transport {

namespace {

// What a header value may hold: no control character but the tab.
bool valid_header_value(std::string_view v) {
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as signed
  // chars they would be negative and fall under 0x20. Refusing CR and LF keeps a value from
  // starting a header line of its own.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The phrase comes from this table and not from the answer, so the text is the same over HTTP/2,
// which carries no phrase. The views point at string literals and stay valid.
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
  auto curl = util::CurlHandle::open();
  if (!curl.ok()) return PostFailure{PostFailure::Kind::Setup, std::move(curl).error()};

  util::CurlRequest req;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value) || !valid_header_value(name))
      return PostFailure{PostFailure::Kind::Request, "failed to parse header value"};
    req.headers.push_back(name + ": " + value);
  }
  // No header of curl's own: no content type without a body, no
  // "Accept: */*", no "Expect: 100-continue" wait before a body. The
  // requests carry exactly the headers their callers give.
  if (!request.body) req.headers.emplace_back("content-type:");
  req.headers.emplace_back("accept:");
  req.headers.emplace_back("expect:");

  req.url = request.url.c_str();
  req.post = true;
  if (request.body) req.body = *request.body;
  if (request.user_agent) req.user_agent = request.user_agent->c_str();
  req.timeout = request.timeout;
  req.protocols = "http,https";
  // A redirect is handed back as it is: a 302 passes the test for 300 and above below and becomes
  // a reply with an empty body.
  req.max_redirects = 0;
  if (request.test_ca_file) req.ca_file = request.test_ca_file->c_str();
  req.max_body = request.max_body;
  req.keep_body = request.read_body;
  req.only_2xx_body = true;

  auto performed = curl.value().perform(req);
  // An error here comes from perform itself; a transfer that broke off is reported inside the
  // outcome and sorted below.
  if (!performed.ok()) return PostFailure{PostFailure::Kind::Setup, std::move(performed).error()};
  util::CurlOutcome& out = performed.value();
  const bool success = out.status >= 200 && out.status <= 299;
  // A final status above 2xx is the answer once its headers are in,
  // whatever became of its body: that body is never read.
  if (out.completed || out.body_not_read || out.status >= 300) {
    PostReply reply{out.status, {}};
    if (success) reply.body = std::move(out.body);
    return reply;
  }
  if (out.too_large) return PostFailure{PostFailure::Kind::Body, "body too large"};
  // What is left did not complete and has a status below 300. A 200 whose transfer broke off is a
  // Body failure; a status outside 2xx, such as 0 or 100, is a Request failure.
  return PostFailure{success ? PostFailure::Kind::Body : PostFailure::Kind::Request, std::move(out.error_text)};
}

}  // namespace velko::core::transport
