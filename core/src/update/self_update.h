// The agent's self-update: fetch the signed release description of this
// platform from the content host, verify it, download the installer package
// it names (bounded by its signed size, checked against its signed SHA-256),
// have the package signature checker confirm the maker's Developer ID
// Installer certificate, and run the system installer on it.
//
// Release host layout: "https://<host>/releases/macos-arm64.json". Packages
// are downloaded only from "https://<host>/".
//
// `check_and_install_inner` blocks (network, child processes): run it on a
// blocking pool. Only one check runs in the process at a time
// (`self_update_in_flight`); a concurrent one reports nothing installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "content/http.h"
#include "content/release.h"
#include "detect/self_identity.h"
#include "error.h"
#include "process_runner.h"
#include "velko/version.h"

namespace velko::core::update {

inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kArch = "arm64";
inline constexpr std::string_view kOwnVersion = velko::kVersion;
inline constexpr uint64_t kOwnBuild = velko::kBuild;
// The maker's code-signing team identifier.
inline constexpr std::string_view kTeamId = "VLK7TEAM42";
// Largest installer package a release may announce.
inline constexpr uint64_t kMaxPackageBytes = 200ull * 1024 * 1024;
// Largest release description read before it is parsed; real ones are a few
// hundred bytes.
inline constexpr size_t kMaxReleaseBytes = 64 * 1024;
// Time limit of one request (description or package).
inline constexpr std::chrono::seconds kReleaseRequestTimeout{600};
// How long the installer's processes count as the agent's own.
inline constexpr uint64_t kMaintenanceSeconds = 180;
// The macOS package tools.
inline constexpr std::string_view kPkgutil = "/usr/sbin/pkgutil";
inline constexpr std::string_view kInstaller = "/usr/sbin/installer";
// Time limits of the two tools.
inline constexpr std::chrono::seconds kPkgutilTimeout{120};
inline constexpr std::chrono::seconds kInstallerTimeout{1800};

// What a successful check installed.
struct InstalledRelease {
  std::string version;
  uint64_t build = 0;
  bool operator==(const InstalledRelease&) const = default;
};

struct PackageTools {
  std::string pkgutil{kPkgutil};
  std::string installer{kInstaller};
};

struct SelfUpdateOptions {
  content::ContentHost host{std::string(content::kDefaultContentHost), std::nullopt};
  // The trusted release keys. Other keys than the built-in ones are a test
  // setting.
  std::vector<content::TrustedKey> keys = content::trusted_release_keys();
  uint64_t own_build = kOwnBuild;
  content::FetcherFactory make_fetcher = content::make_curl_fetcher;
  std::function<uint64_t()> now = content::unix_now;
  // Opens the installer maintenance window for the given seconds and the
  // package path handed to the installer: the
  // process-wide one of the self-identity unless a test puts its own. Called
  // just before the installer runs; may be empty.
  std::function<void(uint64_t, const std::string&)> begin_maintenance = detect::selfid::begin_maintenance;
  PackageTools tools;
};

// Set while a self-update check runs in this process.
extern std::atomic<bool> self_update_in_flight;

// "https://<host>/releases/macos-arm64.json".
std::string release_url(const content::ContentHost& host);

// The parent directory of `state_db` ("/var/db/velko" when it has none)
// joined with "updates".
std::string staging_dir(const std::string& state_db);

// The whole check. Nothing (no value) when the offered build is not newer
// or another check runs; the installed release otherwise. Errors are Content
// errors with the texts of each step ("fetch <url>: ..", "release rejected:
// ..", "release is for another platform", "release size out of bounds",
// "release URL is not on <host>", "download: ..", "installer size N !=
// signed size S", "installer hash mismatch", the package check and the
// installer's errors) or Io errors for file and process-start failures. The
// package file is removed on every way out after it was written.
Result<std::optional<InstalledRelease>> check_and_install_inner(const std::string& staging, ProcessRunner& runner,
                                                                const SelfUpdateOptions& options = {});

// Checks the package's signature with the package signature checker (the
// first certificate of its chain must be exactly "Developer ID Installer:
// <name> (VLK7TEAM42)"), then installs it on "/". Errors: Io when a tool
// cannot be started, Content "installer is not signed by Velko's Developer
// ID" or "installer failed: <trimmed standard error>".
Status install_package(ProcessRunner& runner, const std::string& package, const PackageTools& tools = {});

// True when `pkgutil_output` (of "--check-signature") names as the first
// certificate of the chain a Developer ID Installer certificate of `team_id`.
bool signed_by_team(std::string_view pkgutil_output, std::string_view team_id);

}  // namespace velko::core::update
