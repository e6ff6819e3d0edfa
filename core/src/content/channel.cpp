/*
 * Runs one content check from the manifest request to the installed files. check_and_install_inner
 * claims the process-wide flag and passes control to run_check, which fetches and verifies the
 * manifest, then downloads each listed file into a MemSource. Only when every body has matched its
 * hash is that source handed to update, so a failed download leaves the root as it was.
 */
#include "content/channel.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/crypto.h"
#include "util/text.h"

namespace velko::core::content {

std::atomic<bool> content_check_in_flight{false};

void MemSource::insert(std::string name, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[std::move(name)] = std::move(bytes);
}

// The map's transparent comparator lets find take the string_view without building a string.
Result<std::string> MemSource::fetch(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return Error::content(fmt::format("{}: not fetched", name));
  return it->second;
}

std::string content_base_url(const ContentHost& host) { return "https://" + host.name + "/content"; }

Result<std::string> get(HttpFetcher& fetcher, const std::string& url) {
  FetchResult r = fetcher.get(url, kMaxDownloadBytes);
  if (auto* failure = std::get_if<FetchFailure>(&r)) {
    switch (failure->kind) {
      case FetchFailure::Kind::Request: return Error::content(fmt::format("{}: {}", url, failure->text));
      case FetchFailure::Kind::Body: return Error::content(failure->text);
      case FetchFailure::Kind::TooLarge: return Error::content(fmt::format("{}: too large", url));
    }
  }
  std::string body = std::get<std::string>(std::move(r));
  // Checked again so that the bound also holds for a fetcher that ignores max_body. A body of
  // exactly 67108864 bytes still passes.
  if (body.size() > kMaxDownloadBytes) return Error::content(fmt::format("{}: too large", url));
  return body;
}

namespace {

// Releases the flag on every way out of the check, early error returns and exceptions included.
// Create it only after winning the flag, or a turned-away caller would clear the flag of the check
// still running.
struct InFlightGuard {
  ~InFlightGuard() { content_check_in_flight.store(false, std::memory_order_release); }
};

Result<ContentCheck> run_check(const std::string& root, const ContentCheckOptions& options) {
  // Read once and used for both verify and update, so both compare against the same version.
  const uint64_t installed = installed_version(root);
  HttpSettings settings;
  settings.timeout = kContentRequestTimeout;
  settings.test_ca_file = options.host.test_ca_file;
  auto fetcher = options.make_fetcher(settings);
  if (!fetcher.ok()) return Error::content(fetcher.error().message());

  const std::string base = content_base_url(options.host);
  VELKO_ASSIGN_OR_RETURN(std::string manifest_bytes, get(**fetcher, base + "/manifest.json"));
  VELKO_ASSIGN_OR_RETURN(auto signed_manifest, SignedManifest::parse(util::utf8_lossy(manifest_bytes)));
  // One clock reading serves both calls, so they judge expiry at the same moment.
  const uint64_t now = options.now();
  auto verified = signed_manifest.verify(options.keys, installed, now);
  if (!verified.ok()) {
    // An offer that is not newer is the ordinary result, not an error. With version 7 installed
    // and 7 offered, the caller gets UpToDate with version 7 and 0 files.
    if (verified.error->kind() == VerifyError::Kind::NotNewer) {
      return ContentCheck{ContentCheck::Kind::UpToDate, installed, 0};
    }
    return Error::content("content manifest rejected: " + verified.error->text());
  }
  const Manifest& manifest = *verified.record;
  spdlog::info("content update available version={} files={}", manifest.version, manifest.files.size());

  MemSource source;
  source.insert("manifest.json", manifest_bytes);
  // Every path is examined before the first request, because paths become part of the download
  // URLs below.
  for (const auto& [path, sha] : manifest.files) {
    if (is_unsafe_content_path(path)) return Error::content(fmt::format("unsafe path in manifest: {}", path));
  }
  for (const auto& [path, sha] : manifest.files) {
    // For version 8 and path "yara/a.yar" this requests base + "/8/yara/a.yar". The hash
    // comparison that follows is exact text, so a manifest hash in upper case would not match.
    VELKO_ASSIGN_OR_RETURN(std::string body, get(**fetcher, fmt::format("{}/{}/{}", base, manifest.version, path)));
    // A body that does not match ends the check at once, so a host serving
    // wrong files is not asked for (and held in memory for) all the others.
    if (const std::string got = sha256_hex(body); got != sha) {
      return Error::content(fmt::format("hash mismatch for {}: expected {}, got {}", path, sha, got));
    }
    source.insert(path, std::move(body));
  }
  VELKO_ASSIGN_OR_RETURN(auto done, update(source, options.keys, root, installed, now));
  return ContentCheck{ContentCheck::Kind::Installed, done.version, done.files};
}

}  // namespace

Result<ContentCheck> check_and_install_inner(const std::string& root, const ContentCheckOptions& options) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // only one sees false. The other does not wait for the result.
  if (content_check_in_flight.exchange(true, std::memory_order_seq_cst)) {
    return ContentCheck{ContentCheck::Kind::UpToDate, installed_version(root), 0};
  }
  InFlightGuard guard;
  return run_check(root, options);
}

}  // namespace velko::core::content
