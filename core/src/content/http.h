// The one HTTP operation the content channel needs: a bounded GET. The
// interface lets tests put a fake in place of the network; `CurlFetcher` is
// the real one.
//
// TLS: certificate chain and host-name verification are always on and only
// https is spoken (redirects included). `HttpSettings::test_ca_file` is a test
// setting: it replaces the system's trusted roots with one CA bundle, so tests
// can run a local server with a throw-away CA. The product never sets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "velko/version.h"

namespace velko::core::content {

// Where the content host is and how it is trusted.
struct ContentHost {
  // The host's name, optionally with ":port"; a setting of the daemon.
  std::string name;
  // Test setting: trust this CA bundle instead of the system's roots.
  std::optional<std::string> test_ca_file;
};

// The default content host name.
inline constexpr std::string_view kDefaultContentHost = "content.velko.ai";
// "velko-agent/" followed by the program's version text.
inline constexpr std::string_view kUserAgent = "velko-agent/" VELKO_VERSION;

struct HttpSettings {
  // Limit of one whole request: connection, answer and body together.
  std::chrono::seconds timeout{120};
  std::string user_agent{kUserAgent};
  std::optional<std::string> test_ca_file;
};

// Why a GET did not give a body.
struct FetchFailure {
  enum class Kind {
    Request,   // transport failure, or an answer with status 400 to 599
    Body,      // the answer began but its body could not be read whole
    TooLarge,  // the body went past the caller's bound; the transfer stopped
  };
  Kind kind;
  std::string text;  // the client's error text
};

using FetchResult = std::variant<std::string, FetchFailure>;

// Thread-safety: one fetcher is used by one check at a time.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // GET `url`; a body longer than `max_body` bytes is a TooLarge failure.
  virtual FetchResult get(const std::string& url, size_t max_body) = 0;
};

// Builds the fetcher of one check; a failure is the client's error text.
using FetcherFactory = std::function<Result<std::unique_ptr<HttpFetcher>>(const HttpSettings&)>;

// libcurl with the settings above: redirects (at most 10) over https only.
Result<std::unique_ptr<HttpFetcher>> make_curl_fetcher(const HttpSettings& settings);

}  // namespace velko::core::content
