// The daemon's two modes around the event source, and the clients that feed
// the core.
//
// Active mode: the main client (executions, creations, renames, unlinks,
// modified closes) and the credential client (openings under the credential
// directories) are attached; the protection poll runs at once and every 30
// seconds; the access check runs every 10 seconds and ends the process with
// status 0 once the access has been revoked.
// Waiting mode: no client; a probe runs every 5 seconds (every 30 seconds
// after 120 probes) and ends the process with status 0 once it succeeds.
// The process never changes modes itself: the service manager starts it
// again in the other mode.
//
// Thread rules: built and started on the main queue's thread; the clients'
// handlers run on their delivery threads and only push to the sink.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/filters.h"
#include "daemon/host_log.h"
#include "daemon/main_queue.h"
#include "daemon/record_sink.h"
#include "es/event_source.h"

namespace velko::host::daemon {

inline constexpr std::chrono::milliseconds kProtectionPollInterval{30'000};
inline constexpr std::chrono::milliseconds kRevocationInterval{10'000};
inline constexpr std::chrono::milliseconds kProbeInterval{5'000};
inline constexpr std::chrono::milliseconds kProbeSlowInterval{30'000};
// Probes at the fast interval before the slow one takes over (10 minutes).
inline constexpr int kProbeFastTicks = 120;

// The main client's subscriptions, in order.
inline const std::vector<es::EventType> kMainEvents = {es::EventType::exec, es::EventType::create,
                                                       es::EventType::rename, es::EventType::unlink,
                                                       es::EventType::close};

// Creates the main client and subscribes it; the handler pushes the record
// of every message its filters keep. On a subscription failure the client
// is deleted and the error returned.
core::Result<std::unique_ptr<es::Client>> start_main_client(es::EventSource& source, RecordSink& sink);

struct CredentialStart {
  enum class Outcome { attached, create_failed, subscribe_failed };
  Outcome outcome = Outcome::create_failed;
  std::unique_ptr<es::Client> client;  // set when attached
  int result_code = 0;                 // the creation's failure code (1), 0 otherwise
};

// Creates the credential client, inverts its target-path muting, admits
// `dirs` as target prefixes (their results are not checked) and subscribes
// it to openings.
CredentialStart start_credential_client(es::EventSource& source, RecordSink& sink, const std::vector<std::string>& dirs,
                                        ArgvReader argv_of);

struct ModeOptions {
  // The access probe of waiting mode: true when a fresh process could
  // attach (the program runs its own executable with "--es-probe").
  std::function<bool()> probe;
  // The firewall and disk-encryption polls, run on each protection tick.
  std::function<void()> protection_poll;
  // The credential client's directories (`credential_dirs()`).
  std::vector<std::string> credential_dirs;
  // The opener's argument vector (`argv_from_pid`).
  ArgvReader argv_of = argv_from_pid;
};

class EventModes {
 public:
  // Attaches the main client and enters active mode, or enters waiting mode
  // when it cannot; writes the mode's lines and arms its timers on `queue`.
  // `source`, `sink`, `queue` and `log` must outlive the result.
  static std::unique_ptr<EventModes> start(es::EventSource& source, RecordSink& sink, MainQueue& queue, HostLog& log,
                                           ModeOptions options);
  ~EventModes();

  bool active() const { return main_ != nullptr; }
  bool credential_attached() const { return credential_ != nullptr; }
  int probes_run() const { return probe_ticks_; }

 private:
  EventModes(es::EventSource& source, RecordSink& sink, MainQueue& queue, HostLog& log, ModeOptions options);
  void enter_active(std::unique_ptr<es::Client> main);
  void enter_waiting();
  void protection_tick();
  void revocation_tick();
  void probe_tick();

  es::EventSource& source_;
  RecordSink& sink_;
  MainQueue& queue_;
  HostLog& log_;
  ModeOptions options_;
  std::unique_ptr<es::Client> main_;
  std::unique_ptr<es::Client> credential_;
  int probe_ticks_ = 0;
};

}  // namespace velko::host::daemon
