// Host network isolation through the packet filter.
//
// Isolation loads a rule set that blocks all traffic except loopback, DHCP,
// DNS, IPv6 neighbour discovery and HTTPS to the product's own service
// addresses, so a compromised Mac is cut off while its fleet backend can
// still reach the agent. The state lives entirely in the packet filter and in
// two files of the state directory:
//   "isolation.pf.conf"         the rule set; present exactly while isolated
//                               (the uninstaller reads it)
//   "isolation.pf-was-enabled"  "1" or "0": whether pf was enabled before the
//                               first isolation; written once, removed on lift
//
// Applying never leaves the host without rules: the new rule set is written
// beside the live one and checked by pfctl before anything is flushed, then
// flushed-and-loaded in one pfctl call; when that call fails the system rules
// ("/etc/pf.conf") are loaded again.
//
// Every function here runs synchronously and blocks while pfctl runs and
// names resolve. The module keeps no state in memory; calls that change the
// isolation must not overlap, which the caller ensures by holding one
// `ChangeLock` around each of them (and around what it records with them).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "paths.h"
#include "process_runner.h"

namespace velko::core::respond::isolation {

// The built-in service hosts whose addresses stay reachable: the fleet
// backend's API host, the hosted MCP service and the content host.
inline constexpr std::string_view kBackendApiHost = "api.velko.ai";
inline constexpr std::string_view kMcpHost = "mcp.velko.ai";
inline constexpr std::string_view kContentHost = "content.velko.ai";
inline constexpr uint16_t kHttpsPort = 443;

// The pf table that holds the allowed addresses.
inline constexpr std::string_view kTableName = "velko_backend";
inline constexpr std::string_view kRulesFileName = "isolation.pf.conf";
inline constexpr std::string_view kMarkerFileName = "isolation.pf-was-enabled";

inline constexpr std::string_view kNothingResolves =
    "cannot resolve Velko backend; refusing to isolate (would cut our own channel)";

// One IPv4 or IPv6 address. Ordered with every IPv4 address before every IPv6
// address, each family in numeric order.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes

  static IpAddress v4_from(const uint8_t (&b)[4]);
  static IpAddress v6_from(const uint8_t (&b)[16]);
  // Parses the standard text form of either family; nothing when invalid.
  static std::optional<IpAddress> parse(std::string_view text);
  // The standard text form ("192.0.2.1", "2001:db8::1").
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct AllowedHost {
  std::string host;
  uint16_t port = kHttpsPort;
};

// The three service hosts, each with port 443, in the order they are resolved.
std::vector<AllowedHost> default_allowed_hosts();

// Resolves one host name and port to its addresses. An empty list means the
// host did not resolve (it is skipped). Must be safe to call from any thread.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host, uint16_t port)>;

// The system resolver (getaddrinfo, TCP, either family).
std::vector<IpAddress> system_resolve(const std::string& host, uint16_t port);

// Where isolation works and with what. `runner` must outlive every call and
// is required; an empty `resolver` means `system_resolve`.
struct Options {
  std::string state_dir{paths::kStateDir};
  std::string pfctl_path{paths::kPfctl};
  std::string system_rules{paths::kPfConf};  // loaded again when isolation is lifted
  std::vector<AllowedHost> hosts = default_allowed_hosts();
  ProcessRunner* runner = nullptr;
  Resolver resolver;

  std::string rules_path() const;   // state_dir/"isolation.pf.conf"
  std::string marker_path() const;  // state_dir/"isolation.pf-was-enabled"
};

// Serialises the calls that change the isolation. The agent owns one and
// holds it around isolate, lift, refresh and re-apply, including what it
// records about them, so an isolate never interleaves with a lift.
class ChangeLock {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mu_); }

 private:
  std::mutex mu_;
};

// Resolves every allowed host (a host that fails is skipped) into a sorted
// set without duplicates. Fails with the Platform error `kNothingResolves`
// when no address results.
Result<std::vector<IpAddress>> resolve_allowed(const Options& opts);

// The rule file for these addresses (sorted as `resolve_allowed` gives them).
std::string rule_file_text(const std::vector<IpAddress>& addresses);

// Runs pfctl with `args`; returns its standard output (lossy UTF-8). Fails
// with Io when it cannot be started and with Platform "pfctl ARGS: STDERR"
// (standard error lossy-decoded and trimmed) when it exits unsuccessfully,
// by a signal or at the time limit.
Result<std::string> pfctl(const Options& opts, const std::vector<std::string>& args);

// True when "pfctl -s info" reports "Status: Enabled"; false otherwise, also
// when pfctl fails.
bool pf_enabled(const Options& opts);

// Applies the isolation: resolves the allowed addresses, writes the marker
// when absent, writes and checks the new rule set, flushes and loads it in
// one step (restoring the system rules when that fails) and enables pf when
// it is disabled. The first failure is returned. Refusing to resolve or a
// rule set that fails the check leaves pf and the live rule file untouched.
Status isolate(const Options& opts);

// Lifts the isolation: flushes pf, loads the system rules when their file
// exists, disables pf unless the marker says it was enabled before, and
// removes both files. A failing flush or load is returned at once.
Status unisolate(const Options& opts);

// Re-resolves the allowed hosts and replaces the pf table's addresses. When
// nothing resolves the table keeps its old addresses.
Status refresh_allowed(const Options& opts);

}  // namespace velko::core::respond::isolation
