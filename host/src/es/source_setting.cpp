/*
 * Reads the host's settings through a lookup function into a `SourceSetting`, then builds the one
 * event source that setting selects. A missing or empty value leaves the struct's default in
 * place, and the one reading error is an unknown source name. Both kinds of source get the intake
 * gate before they are handed to the caller, who becomes the sole owner.
 */
#include "es/source_setting.h"

#include "es/fanotify_source.h"
#include "es/replay_source.h"

namespace velko::host::es {

core::Result<SourceSetting> read_source_setting(const SettingLookup& env) {
  SourceSetting s;
  if (auto kind = env("VELKO_EVENT_SOURCE")) {
    if (*kind == "replay") {
      s.kind = SourceSetting::Kind::replay;
    } else if (*kind != "live" && !kind->empty()) {
      return core::Error::platform("unknown event source `" + *kind + "` (expected `live` or `replay`)");
    }
  }
  if (auto sock = env("VELKO_REPLAY_SOCKET"); sock && !sock->empty()) s.replay_socket = *sock;
  if (auto grant = env("VELKO_REPLAY_GRANT"); grant && !grant->empty()) s.replay_grant_file = *grant;
  if (auto roots = env("VELKO_WATCH_ROOTS"); roots && !roots->empty()) {
    s.watch_roots.clear();
    size_t pos = 0;
    // Empty parts are skipped: "/home::/srv:" gives "/home" and "/srv". The `<=` admits one last
    // pass at the end of the text, which adds nothing after a trailing colon.
    while (pos <= roots->size()) {
      size_t colon = roots->find(':', pos);
      if (colon == std::string::npos) colon = roots->size();
      if (colon > pos) s.watch_roots.push_back(roots->substr(pos, colon - pos));
      pos = colon + 1;
    }
    // A value of colons alone, such as ":", names no root and falls back to the default.
    if (s.watch_roots.empty()) s.watch_roots = {"/"};
  }
  return s;
}

core::Result<std::unique_ptr<EventSource>> make_event_source(const SourceSetting& setting, bool probe_only,
                                                             IntakeGate intake, daemon::HostLog* log) {
  if (setting.kind == SourceSetting::Kind::live) {
    auto live = std::make_unique<FanotifySource>(FanotifyOptions{setting.watch_roots, log});
    live->set_intake_gate(std::move(intake));
    return std::unique_ptr<EventSource>(std::move(live));
  }
  ReplayOptions options;
  if (setting.replay_grant_file) {
    options.attach_allowed = attach_while_file_exists(*setting.replay_grant_file);
    options.access = access_while_file_exists(*setting.replay_grant_file);
  }
  auto replay = std::make_unique<ReplaySource>(std::move(options));
  replay->set_intake_gate(std::move(intake));
  // Listening comes last because it starts the reader thread, which uses the gate. A failed bind
  // returns the error and destroys the source.
  if (!probe_only) VELKO_TRY(replay->listen(setting.replay_socket));
  return std::unique_ptr<EventSource>(std::move(replay));
}

}  // namespace velko::host::es
