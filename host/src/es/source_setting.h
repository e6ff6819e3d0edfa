// The host setting that picks the event source, read once at the entry.
//
//   VELKO_EVENT_SOURCE   "live" (default): fanotify; "replay": the replay
//                        source (tests and whole-program runs)
//   VELKO_REPLAY_SOCKET  the replay source's socket (default
//                        "/var/run/velko-replay.sock")
//   VELKO_REPLAY_GRANT   a file whose existence answers the replay source's
//                        probe and access check (unset: always granted)
//   VELKO_WATCH_ROOTS    the live source's roots, separated by ":"
//                        (default "/")
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host_log.h"
#include "es/event_source.h"

namespace velko::host::es {

inline constexpr const char* kDefaultReplaySocket = "/var/run/velko-replay.sock";

struct SourceSetting {
  enum class Kind { live, replay };
  Kind kind = Kind::live;
  std::string replay_socket = kDefaultReplaySocket;
  std::optional<std::string> replay_grant_file;
  std::vector<std::string> watch_roots = {"/"};
};

using SettingLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the setting; an unknown source name is refused (platform error).
core::Result<SourceSetting> read_source_setting(const SettingLookup& env);

// Builds the source. The replay source listens on its socket unless
// `probe_only` (probe mode: another process owns the socket). Fails when
// the replay socket cannot be bound.
// `intake` is the core's back-pressure gate for every delivered message
// (empty: none); it is in place before the replay socket is served. `log`
// (null: standard error and the system log) takes the live source's host
// lines and must outlive the source.
core::Result<std::unique_ptr<EventSource>> make_event_source(const SourceSetting& setting, bool probe_only,
                                                             IntakeGate intake = {}, daemon::HostLog* log = nullptr);

}  // namespace velko::host::es
