/*
 * Fetches the signed release description, has it verified, and lets only the verified record
 * decide which package is downloaded and installed. check_and_install_inner claims the
 * process-wide flag and hands over to run_check, which goes through fetch_package and then
 * install_package; a step that fails ends the run before the next begins. The order matters: size
 * and hash are checked before the package reaches the disk, and the package signature before the
 * installer is started. The flag is the only state shared between calls.
 */
#include "update/self_update.h"

#include "util/file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/crypto.h"
#include "util/text.h"

namespace velko::core::update {

std::atomic<bool> self_update_in_flight{false};

namespace {

// Clears the flag on every return path. Create it only after the flag was claimed: a guard in a
// call that was turned away would clear the flag of the check still running.
struct InFlightGuard {
  ~InFlightGuard() { self_update_in_flight.store(false, std::memory_order_release); }
};

// The result of unlink is ignored, so this may be called when the download failed before any file
// was written.
void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Downloads, checks and writes the package; the file is removed on failure.
Status fetch_package(content::HttpFetcher& fetcher, const content::Release& release, const std::string& package) {
  // One byte past the signed size is enough to know the length is wrong.
  content::FetchResult r = fetcher.get(release.url, static_cast<size_t>(release.size) + 1);
  if (auto* f = std::get_if<content::FetchFailure>(&r)) {
    switch (f->kind) {
      case content::FetchFailure::Kind::Request: return Error::content("download: " + f->text);
      case content::FetchFailure::Kind::Body: return Error::content(f->text);
      case content::FetchFailure::Kind::TooLarge:
        // The full length is unknown here, so the message shows the download limit instead: a
        // signed size of 1000 reads "installer size 1001 != signed size 1000".
        return Error::content(fmt::format("installer size {} != signed size {}", release.size + 1, release.size));
    }
  }
  const std::string& body = std::get<std::string>(r);
  // Catches a short body as well as one exactly a byte too long, which still fits the download
  // limit.
  if (body.size() != release.size) {
    return Error::content(fmt::format("installer size {} != signed size {}", body.size(), release.size));
  }
  // Lowercasing the signed digest makes the letter case used in the release irrelevant.
  if (content::sha256_hex(body) != util::ascii_lower(release.sha256)) {
    return Error::content("installer hash mismatch");
  }
  return util::write_whole_file(package, body, 0600);
}

Result<std::optional<InstalledRelease>> run_check(const std::string& staging, ProcessRunner& runner,
                                                  const SelfUpdateOptions& options) {
  content::HttpSettings settings;
  settings.timeout = kReleaseRequestTimeout;
  settings.test_ca_file = options.host.test_ca_file;
  auto fetcher = options.make_fetcher(settings);
  if (!fetcher.ok()) return Error::content(fetcher.error().message());

  const std::string url = release_url(options.host);
  content::FetchResult fetched = (*fetcher)->get(url, kMaxReleaseBytes);
  if (auto* f = std::get_if<content::FetchFailure>(&fetched)) {
    switch (f->kind) {
      case content::FetchFailure::Kind::Request: return Error::content(fmt::format("fetch {}: {}", url, f->text));
      case content::FetchFailure::Kind::Body: return Error::content(f->text);
      case content::FetchFailure::Kind::TooLarge: return Error::content(fmt::format("fetch {}: too large", url));
    }
  }
  const std::string& body = std::get<std::string>(fetched);
  // Checked again on the body itself, so the limit holds whatever fetcher the options supply.
  if (body.size() > kMaxReleaseBytes) return Error::content(fmt::format("fetch {}: too large", url));
  VELKO_ASSIGN_OR_RETURN(auto signed_release, content::SignedRelease::parse(util::utf8_lossy(body)));
  auto verified = signed_release.verify(options.keys, options.own_build, options.now());
  if (!verified.ok()) {
    // An offer that is not newer is a normal outcome, so it becomes a success without a value;
    // other verification failures are errors.
    if (verified.error->kind() == content::VerifyError::Kind::NotNewer) return std::optional<InstalledRelease>();
    return Error::content("release rejected: " + verified.error->text());
  }
  const content::Release release = *verified.record;

  if (release.platform != kPlatform || release.arch != kArch) {
    return Error::content("release is for another platform");
  }
  // The upper bound also keeps the size + 1 computed in fetch_package from overflowing.
  if (release.size < 1 || release.size > kMaxPackageBytes) return Error::content("release size out of bounds");
  // The slash after the host name is essential: without it, a longer host name that merely begins
  // with the same text would pass.
  if (!release.url.starts_with("https://" + options.host.name + "/")) {
    return Error::content("release URL is not on " + options.host.name);
  }
  spdlog::info("update available version={} build={}", release.version, release.build);

  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(staging, ec);
  if (ec) return Error::io(fmt::format("{}: {}", staging, ec.message()));
  ::chmod(staging.c_str(), 0700);
  // Build and process id are both in the name, so processes sharing the directory use different
  // files: build 42 in process 812 gives "velko-42-812.pkg".
  const std::string package =
      (std::filesystem::path(staging) / fmt::format("velko-{}-{}.pkg", release.build, ::getpid())).string();

  if (auto st = fetch_package(**fetcher, release, package); !st.ok()) {
    // A failed write may leave part of the file behind.
    remove_quietly(package);
    return std::move(st).error();
  }

  // The hook may be empty, and calling an empty std::function throws.
  if (options.begin_maintenance) options.begin_maintenance(kMaintenanceSeconds, package);
  Status installed = install_package(runner, package, options.tools);
  // Removed before the result is looked at, so success and failure both clean up.
  remove_quietly(package);
  if (!installed.ok()) return std::move(installed).error();
  spdlog::info("update installed version={} build={}", release.version, release.build);
  return std::optional<InstalledRelease>(InstalledRelease{release.version, release.build});
}

}  // namespace

std::string release_url(const content::ContentHost& host) {
  return fmt::format("https://{}/releases/{}-{}.json", host.name, kPlatform, kArch);
}

// "/tmp/a/state.db" gives "/tmp/a/updates"; a bare "state.db" has no parent and gives
// "/var/db/velko/updates".
std::string staging_dir(const std::string& state_db) {
  std::filesystem::path parent = std::filesystem::path(state_db).parent_path();
  if (parent.empty()) parent = "/var/db/velko";
  return (parent / "updates").string();
}

bool signed_by_team(std::string_view out, std::string_view team_id) {
  // The chain follows a "Certificate Chain:" line as numbered entries; the
  // first entry is the signing certificate itself.
  bool in_chain = false;
  size_t pos = 0;
  // Ends because pos moves past the line end each round; text without a final newline still has
  // its last line examined.
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = util::trim_white_space(out.substr(pos, end - pos));
    pos = end + 1;
    if (!in_chain) {
      in_chain = line == "Certificate Chain:";
      continue;
    }
    if (line.empty()) continue;
    // The first non-blank line after the heading decides alone; later entries are not searched for
    // a match.
    if (!line.starts_with("1. ")) return false;
    line = util::trim_white_space(line.substr(3));
    constexpr std::string_view kPrefix = "Developer ID Installer: ";
    const std::string suffix = fmt::format(" ({})", team_id);
    // The strict length test demands a non-empty name between prefix and suffix. With a
    // ten-character team id these take 24 and 13 bytes, so the line needs at least 38.
    return line.size() > kPrefix.size() + suffix.size() && line.starts_with(kPrefix) && line.ends_with(suffix);
  }
  return false;
}

Status install_package(ProcessRunner& runner, const std::string& package, const PackageTools& tools) {
  auto check_req = ProcessRequest::make(tools.pkgutil, {"--check-signature", package});
  check_req.timeout = kPkgutilTimeout;
  VELKO_ASSIGN_OR_RETURN(auto check, runner.run(check_req));
  // Both conditions are needed: a successful exit alone would also accept a package signed by
  // another team.
  if (!check.success() || !signed_by_team(util::utf8_lossy(check.out), kTeamId)) {
    return Error::content("installer is not signed by Velko's Developer ID");
  }
  auto install_req = ProcessRequest::make(tools.installer, detect::selfid::installer_arguments(package));
  install_req.timeout = kInstallerTimeout;
  VELKO_ASSIGN_OR_RETURN(auto installed, runner.run(install_req));
  // A run that returned a result may still have exited with failure, so the exit is tested
  // separately.
  if (!installed.success()) {
    return Error::content("installer failed: " + std::string(util::trim_white_space(util::utf8_lossy(installed.err))));
  }
  return ok_status();
}

Result<std::optional<InstalledRelease>> check_and_install_inner(const std::string& staging, ProcessRunner& runner,
                                                                const SelfUpdateOptions& options) {
  // The exchange tests and sets in one step, so two threads arriving together cannot both see
  // false.
  if (self_update_in_flight.exchange(true, std::memory_order_seq_cst)) return std::optional<InstalledRelease>();
  InFlightGuard guard;
  return run_check(staging, runner, options);
}

}  // namespace velko::core::update
