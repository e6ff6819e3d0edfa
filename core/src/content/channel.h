// The content check: asks the content host for its signed manifest and,
// when it offers a newer version, downloads and installs that version.
//
// Content host layout under the base URL "https://<host>/content":
// "manifest.json" (the current signed manifest) and "<version>/<path>" for
// each listed file of that version.
//
// The check blocks (network and file work): run it on a blocking pool. Only
// one check runs in the process at a time (`content_check_in_flight`); a
// second one reports the installed version at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "content/http.h"
#include "content/manifest.h"
#include "content/update.h"
#include "error.h"

namespace velko::core::content {

// Bound of one download (manifest or file): larger bodies are refused.
inline constexpr size_t kMaxDownloadBytes = 64 * 1024 * 1024;
// Time limit of one content request.
inline constexpr std::chrono::seconds kContentRequestTimeout{120};

// Files of one version held in memory until `update` writes them.
// Thread-safety: every call takes the internal mutex.
class MemSource final : public ContentSource {
 public:
  void insert(std::string name, std::string bytes);
  // A copy of the stored bytes; "<name>: not fetched" (Content) when absent.
  Result<std::string> fetch(std::string_view name) override;

 private:
  std::mutex mu_;  // guards files_
  std::map<std::string, std::string, std::less<>> files_;
};

struct ContentCheck {
  enum class Kind { UpToDate, Installed };
  Kind kind = Kind::UpToDate;
  uint64_t version = 0;  // the installed version (UpToDate) or the new one
  uint64_t files = 0;    // files of the new version (Installed)

  bool operator==(const ContentCheck&) const = default;
};

struct ContentCheckOptions {
  ContentHost host{std::string(kDefaultContentHost), std::nullopt};
  // The trusted content keys. Other keys than the built-in ones are a test
  // setting.
  std::vector<TrustedKey> keys = trusted_content_keys();
  FetcherFactory make_fetcher = make_curl_fetcher;
  std::function<uint64_t()> now = unix_now;
};

// Set while a content check runs in this process.
extern std::atomic<bool> content_check_in_flight;

// "https://<host>/content".
std::string content_base_url(const ContentHost& host);

// One bounded GET: Content errors "<url>: <client text>" (transport failure
// or status 400 to 599), the client text (body read failure), or
// "<url>: too large" (more than kMaxDownloadBytes).
Result<std::string> get(HttpFetcher& fetcher, const std::string& url);

// The whole check for the content root `root`: UpToDate(installed) when the
// host offers nothing newer (or another check runs), Installed(version,
// files) after a new version replaced the root. Errors: the manifest's Json
// error, "content manifest rejected: <reason>", "unsafe path in manifest:
// <path>" (before any file is downloaded), download and install errors.
Result<ContentCheck> check_and_install_inner(const std::string& root, const ContentCheckOptions& options = {});

}  // namespace velko::core::content
