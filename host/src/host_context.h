// The context the host hands to its platform callbacks (the `ctx` of the
// callback table): what the callbacks beyond the plain file and process
// actions need. Built at the program's entry; outlives the core.
#pragma once

#include <optional>
#include <string>

#include "process_runner.h"
#include "velko.h"

namespace velko::host {

namespace daemon {
class HostLog;
}

// Test setting naming an assessment command that answers like the
// platform's assessment tool (verdict on standard error, status 0 for an
// accepted program). Without it, this system has no code assessment.
inline constexpr const char* kAssessCommandSetting = "VELKO_ASSESS_COMMAND";

struct HostContext {
  std::optional<std::string> assess_command;
  core::ProcessRunner* runner = nullptr;  // runs the assessment command
  // The callbacks' "[velko] " lines and system-log records (kill refusals,
  // failed restores, user notices); null: standard error and the system log
  // through a `daemon::StdHostLog`.
  daemon::HostLog* log = nullptr;
};

// The full callback table with `ctx` as context: the callbacks of
// `callbacks.h`, the isolation notice, the scan-thread priority and, when
// `ctx` names an assessment command, the assessment.
velko_platform_callbacks host_callbacks(HostContext* ctx);

}  // namespace velko::host
