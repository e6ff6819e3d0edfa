// The daemon's one libcurl wrapper: an easy handle, reusable for one request
// after another, and one blocking request on it. Every request has explicit
// time-outs, always verifies the certificate chain and the host name, speaks
// only the protocols its caller names and reads a bounded body. The content
// channel's GET and the enrolment's POST are built on it; callers run it on
// the blocking pool.
//
// Thread-safety: a handle is used by one thread at a time; handles are
// independent of each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace velko::core::util {

// One request. The text settings are null-terminated and must outlive
// `perform`; a null pointer leaves the setting unset.
struct CurlRequest {
  const char* url = "";
  // POST with `body` as its content; GET otherwise.
  bool post = false;
  std::string_view body;
  // Header lines as sent ("Name: value"); "Name:" drops a header libcurl
  // would add of its own.
  std::vector<std::string> headers;
  const char* user_agent = nullptr;  // null: no user-agent header
  // Limit of the whole exchange; the connection alone has the same limit.
  std::chrono::milliseconds timeout{30'000};
  // The protocols spoken, in libcurl's form ("https", "http,https").
  const char* protocols = "https";
  // Redirects followed, over `protocols` only; 0 follows none.
  long max_redirects = 0;
  // An answer with status 400 to 599 ends the transfer as a failure.
  bool fail_on_error = false;
  // Test setting: trust this CA bundle instead of the system's roots.
  const char* ca_file = nullptr;
  // The body is read up to this many bytes; one more stops the transfer
  // (`too_large`).
  size_t max_body = 0;
  // False: the body is received and dropped, whatever its size.
  bool keep_body = true;
  // True: the body of an answer outside 2xx is not read; the transfer stops
  // at it (`body_not_read`).
  bool only_2xx_body = false;
};

// How a request ended.
struct CurlOutcome {
  bool completed = false;   // the transfer ran to its end
  bool http_error = false;  // stopped by `fail_on_error`
  long status = 0;          // the last answer's status; 0 when none came
  std::string body;
  bool too_large = false;
  bool body_not_read = false;
  std::string error_text;  // when not completed: the client's error text
};

class CurlHandle {
 public:
  // Sets libcurl up (once per process) and makes a handle. Fails with
  // libcurl's text of a failed set-up, or "cannot create an HTTP client".
  static Result<CurlHandle, std::string> open();

  CurlHandle(CurlHandle&&) noexcept = default;
  CurlHandle& operator=(CurlHandle&&) noexcept = default;
  ~CurlHandle() = default;

  // Runs `request` to its end; nothing of an earlier request stays set.
  // Fails, before anything is sent, with "out of memory" when the header
  // list cannot be built.
  Result<CurlOutcome, std::string> perform(const CurlRequest& request);

 private:
  struct Free {
    void operator()(void* curl) const;
  };
  explicit CurlHandle(void* curl) : curl_(curl) {}

  std::unique_ptr<void, Free> curl_;
};

}  // namespace velko::core::util
