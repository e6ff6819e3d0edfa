// The daemon's start-up configuration, gathered once at the entry from the
// environment, one-line files in the state folder and the system, and the
// host's start-up texts.
//
// An environment variable that is set is used as it is, even when empty;
// a file's first line is used only when it is not empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "es/event_source.h"
#include "paths.h"
#include "process_runner.h"

namespace velko::host::daemon {

// First-line bounds of the one-line files (the host's fixed buffers, less
// the terminating NUL).
inline constexpr size_t kBackendUrlMax = 511;
inline constexpr size_t kJoinTokenMax = 255;
inline constexpr size_t kOwnerMax = 255;
// Users with ids up to this one are system accounts, never the console user.
inline constexpr unsigned kMaxSystemUid = 499;
// Secrets of the backend that the daemon's children must not inherit.
inline constexpr std::string_view kSecretEnvironment[] = {"VELKO_JOIN_TOKEN", "VELKO_ADMIN_TOKEN",
                                                          "VELKO_MCP_TOKEN"};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

struct ConfigPaths {
  std::string state_dir{core::paths::kStateDir};
  std::string console = "/dev/console";
};

struct HostConfig {
  std::string content_root;
  std::string sigma_dir;
  std::optional<std::string> signatures;  // set when the file exists
  std::optional<std::string> yara_dir;    // set when the folder exists
  std::string state_db;
  std::string home;
  std::optional<std::string> backend_url;
  std::optional<std::string> join_token;
  std::optional<std::string> owner;
  std::optional<std::string> hostname;
  std::string os_version;
  std::string socket_path;
};

HostConfig gather_config(const EnvLookup& env = process_env, const ConfigPaths& paths = {});

// The first line of a file (cut at the first CR or LF, at most `max` bytes);
// none when the file cannot be read or the line is empty.
std::optional<std::string> read_first_line(const std::string& path, size_t max);

// `HOME` (or "/"), unless the console is owned by a user above the system
// range who has a home directory.
std::string resolve_home(const EnvLookup& env, const std::string& console);

// "major.minor.patch" of the running system's release; "0.0.0" when
// unknown.
std::string os_version();
// Parses the leading "a.b.c" numbers of a release text (missing ones 0).
std::optional<std::string> parse_release_version(std::string_view release);

// Creates the state folder with its parents (0700; a failure is ignored),
// then sets its bits to 0700.
void prepare_state_dir(const std::string& dir);

// Removes the backend secrets from the process environment, so that no
// child (the probe, the polls, the assessment, scripts) inherits them. Call
// at the entry before any thread starts (the environment is not
// thread-safe), after the configuration has been gathered.
void scrub_secret_environment();

// The lines after the core's start: the system-log record and the
// standard-error line.
struct CoreStartedLines {
  std::string system;
  std::string err;
};
CoreStartedLines core_started_lines(uint64_t sigma_rules, uint64_t yara_rules, int64_t signatures, bool self_test_ok);
// The standard-error line when the core cannot start (then exit status 1).
std::string core_start_failure_line(const std::string& sigma_dir);

// The standard-error line after the control socket's start: the warning,
// or the path and the peer check in force (`gate`).
std::string control_socket_line(bool started, const std::string& path, std::string_view gate);
// The peer check the daemon applies on this system.
inline constexpr std::string_view kPeerGate = "root or root-owned installed client gated";

// Probe mode: 0 when a client can be attached, else 1. Prints nothing.
int run_probe_mode(es::EventSource& source);
// The waiting mode's probe: runs `self` (the path the program was started
// with, as given) with "--es-probe" and the daemon's environment (secrets
// already removed); true when it exits with status 0. A probe that cannot
// start, fails or outlives `kProbeTimeout` is a no.
inline constexpr std::chrono::milliseconds kProbeTimeout{30'000};
bool run_probe_child(core::ProcessRunner& runner, const std::string& self);
// Whether "--es-probe" is the first argument.
bool is_probe_mode(int argc, const char* const* argv);

}  // namespace velko::host::daemon
