/*
 * Runs one blocking HTTP request at a time on a reusable libcurl easy handle. CurlHandle::open
 * does the process-wide set-up and creates the handle; perform clears the handle, sets it up from
 * the request and runs the transfer. Meanwhile libcurl passes each piece of the body to
 * write_body, which collects it in a BodySink on perform's stack. When write_body ends a transfer
 * early, a flag in the sink records the reason, and perform copies it into the CurlOutcome beside
 * the status and error text.
 */
#include "util/curl.h"

#include <mutex>

#include <curl/curl.h>

namespace velko::core::util {

namespace {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared between perform and write_body for one transfer. too_large and not_read tell the
// two deliberate stops apart, since libcurl reports both as the same write error.
struct BodySink {
  CURL* curl = nullptr;
  std::string body;
  size_t max_body = 0;
  bool keep = true;
  bool only_2xx = false;
  bool too_large = false;
  bool not_read = false;
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->only_2xx) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->not_read = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
  }
  // Any return value other than n makes libcurl end the transfer, so a body that is dropped must
  // still be reported as taken.
  const size_t n = size * nmemb;
  if (!sink->keep) return n;
  // A body of exactly max_body bytes passes. With a limit of 10 and 8 bytes held, a piece of 2 is
  // added; a piece of 3 stops the transfer and none of it is kept.
  if (sink->body.size() + n > sink->max_body) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

void CurlHandle::Free::operator()(void* curl) const { curl_easy_cleanup(static_cast<CURL*>(curl)); }

Result<CurlHandle, std::string> CurlHandle::open() {
  // Set-up runs once even when threads race here, and its result is kept: after a failure, later
  // calls return the same error without a new attempt.
  static std::once_flag once;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return std::string(curl_easy_strerror(global_rc));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::string("cannot create an HTTP client");
  return CurlHandle(curl);
}

Result<CurlOutcome, std::string> CurlHandle::perform(const CurlRequest& request) {
  CURL* c = static_cast<CURL*>(curl_.get());
  // Drops the options of the previous request but keeps the handle's live connections, so a
  // following request to the same host can reuse one.
  curl_easy_reset(c);

  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    // A failed append leaves the earlier nodes alone; headers owns them by then and frees them on
    // return.
    if (next == nullptr) return std::string("out of memory");
    raw = next;  // the list's head: the first node, once there is one
    if (!headers) headers.reset(raw);
  }

  BodySink sink;
  sink.curl = c;
  sink.max_body = request.max_body;
  sink.keep = request.keep_body;
  sink.only_2xx = request.only_2xx_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(request.timeout.count());
  curl_easy_setopt(c, CURLOPT_URL, request.url);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. libcurl keeps a pointer to the body instead
    // of a copy, so the caller's bytes must stay valid during the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never null: libcurl would then read the body from standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (raw != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);
  if (request.user_agent != nullptr) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its time-outs, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file != nullptr) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file);
  if (request.fail_on_error) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  // Nothing on the stack of this call stays pointed to by the handle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);

  CurlOutcome out;
  out.completed = rc == CURLE_OK;
  out.http_error = rc == CURLE_HTTP_RETURNED_ERROR;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  out.too_large = sink.too_large;
  out.body_not_read = sink.not_read;
  // errbuf starts empty and stays so when libcurl has no detail to give; the general text for the
  // code is used then.
  if (!out.completed) out.error_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace velko::core::util
