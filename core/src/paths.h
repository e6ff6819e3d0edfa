// The system's fixed paths, in one table. Components take the paths they use
// as parameters whose defaults are these values, so tests can point them at
// a temporary tree; whole-program tests bind temporary folders over them in
// a private mount namespace instead.
#pragma once

#include <string_view>

namespace velko::core::paths {

// Each value is a view of a string literal, so its data() ends in a null byte; a shorter view cut
// from it gives no such promise.
inline constexpr std::string_view kStateDir = "/var/db/velko";
// The entries inside the state directory spell out its full path instead of being built from
// kStateDir. Changing kStateDir alone would leave the database at /var/db/velko/state.db, so they
// must be edited together.
inline constexpr std::string_view kStateDb = "/var/db/velko/state.db";
inline constexpr std::string_view kAgentLog = "/var/db/velko/agent.log";
inline constexpr std::string_view kQuarantineDir = "/var/db/velko/quarantine";
inline constexpr std::string_view kUpdatesDir = "/var/db/velko/updates";
inline constexpr std::string_view kOdvFile = "/var/db/velko/odv";
inline constexpr std::string_view kCompanyPendingFile = "/var/db/velko/company_pending";
inline constexpr std::string_view kJoinTokenFile = "/var/db/velko/join_token";
inline constexpr std::string_view kBackendUrlFile = "/var/db/velko/backend_url";
inline constexpr std::string_view kOwnerFile = "/var/db/velko/owner";
// Separate from kPfConf, which is the system's own pf configuration.
inline constexpr std::string_view kIsolationRules = "/var/db/velko/isolation.pf.conf";
inline constexpr std::string_view kIsolationWasEnabled = "/var/db/velko/isolation.pf-was-enabled";
inline constexpr std::string_view kSocket = "/var/run/velko.sock";
inline constexpr std::string_view kContentRoot = "/usr/local/share/velko";
inline constexpr std::string_view kUsersDir = "/Users";
inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kLibraryDir = "/Library";
// The system-wide database in which macOS records privacy permissions; users have their own under
// their home folders. The path contains a space, so a shell command must quote it.
inline constexpr std::string_view kTccDb = "/Library/Application Support/com.apple.TCC/TCC.db";
// Tools are named by absolute path, so finding them does not depend on the PATH of the calling
// process.
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
inline constexpr std::string_view kPfConf = "/etc/pf.conf";
inline constexpr std::string_view kBash = "/bin/bash";
inline constexpr std::string_view kInstalledTool = "/usr/local/bin/velko";
inline constexpr std::string_view kDaemonBinary = "/usr/local/bin/velko-esd";
inline constexpr std::string_view kLaunchDaemonPlist = "/Library/LaunchDaemons/ai.velko.agent.plist";
inline constexpr std::string_view kLogDir = "/var/log";
inline constexpr std::string_view kLogFile = "/var/log/velko.log";
inline constexpr std::string_view kAppSupportDir = "/Library/Application Support/Velko";
inline constexpr std::string_view kAppBundle = "/Applications/Velko.app";
// Lies inside kAppBundle and repeats its path, so renaming the bundle means changing both.
inline constexpr std::string_view kAppBinary = "/Applications/Velko.app/Contents/MacOS/Velko";
inline constexpr std::string_view kMenuBarBundle = "/Applications/VelkoMenuBar.app";
// The macOS command-line tool for directory services, which hold the user and group records.
inline constexpr std::string_view kDirectoryTool = "/usr/bin/dscl";
inline constexpr std::string_view kUserIdTool = "/usr/bin/id";

}  // namespace velko::core::paths
