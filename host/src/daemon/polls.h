// The protection polls of active mode: the firewall's global state and the
// disk encryption's status, read from the system's tools and pushed to the
// core as controls on every tick (the core decides what a change is).
// The tools run with an argument vector, never a shell; a tool that is
// missing, cannot be run or prints something unexpected pushes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/record_sink.h"
#include "paths.h"
#include "process_runner.h"

namespace velko::host::daemon {

inline constexpr std::string_view kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
inline constexpr std::string_view kDiskEncryptionTool = "/usr/bin/fdesetup";
// Bytes of a tool's output that are read.
inline constexpr size_t kPollOutputBytes = 255;
// A poll blocks the main queue while its tool runs; a tool that hangs is
// ended after this long and pushes nothing.
inline constexpr std::chrono::milliseconds kPollTimeout{10'000};

struct ControlState {
  std::string name;
  std::string value;
  bool enabled = false;
  bool operator==(const ControlState&) const = default;
};

// "State = <n>" in the firewall tool's output: n non-zero is "on", zero (or
// no digits) "off"; nothing without "State = ".
std::optional<ControlState> parse_firewall_state(std::string_view output);
// "FileVault is On" gives "on", else "FileVault is Off" gives "off", else
// nothing.
std::optional<ControlState> parse_disk_encryption_status(std::string_view output);

struct PollTools {
  std::string firewall{kFirewallTool};
  std::string disk_encryption{kDiskEncryptionTool};
};

// Runs the firewall poll, then the disk-encryption poll, pushing what each
// yields. Blocks while the tools run.
void poll_protection(core::ProcessRunner& runner, RecordSink& sink, const PollTools& tools = {});

}  // namespace velko::host::daemon
