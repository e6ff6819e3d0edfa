/*
 * Attaches the event clients and runs the timers that watch for a change of access.
 * EventModes::start tries the main client once, and the result decides the mode for the life of
 * the object. In active mode, messages pass through the filters into the sink on the clients'
 * threads, while the polls and access checks run as queue tasks that arm themselves again. In
 * waiting mode a single probe task does the same. A change of access finishes the queue, and no
 * task switches the mode in place.
 */
#include "daemon/event_modes.h"

#include <fmt/format.h>

namespace velko::host::daemon {

core::Result<std::unique_ptr<es::Client>> start_main_client(es::EventSource& source, RecordSink& sink) {
  // The handler is never called twice at once: the creations it remembers
  // need no lock.
  auto created = std::make_shared<CreatedFiles>();
  auto client = source.new_client([&sink, created](const es::Message& m) {
    auto record = main_client_record(m, *created);
    if (!record) return;
    if (auto* e = std::get_if<ExecRecord>(&*record)) {
      sink.push_exec(*e);
    } else {
      sink.push_file(std::get<FileRecord>(*record));
    }
  });
  if (!client.ok()) return client.error();
  std::unique_ptr<es::Client> c = std::move(*client);
  auto sub = c->subscribe(kMainEvents);
  if (!sub.ok()) return sub.error();
  return c;
}

CredentialStart start_credential_client(es::EventSource& source, RecordSink& sink, const std::vector<std::string>& dirs,
                                        ArgvReader argv_of) {
  CredentialStart out;
  auto client = source.new_client([&sink, argv_of = std::move(argv_of)](const es::Message& m) {
    if (auto r = credential_client_record(m, argv_of)) sink.push_file(*r);
  });
  if (!client.ok()) {
    out.outcome = CredentialStart::Outcome::create_failed;
    out.result_code = 1;
    return out;
  }
  std::unique_ptr<es::Client> c = std::move(*client);
  (void)c->invert_target_path_muting();
  // With the muting inverted, a listed prefix is one whose openings are let through. The list is
  // complete before the subscription below, so openings elsewhere are not delivered in between.
  for (const auto& d : dirs) (void)c->mute_target_prefix(d);
  if (!c->subscribe({es::EventType::open}).ok()) {
    out.outcome = CredentialStart::Outcome::subscribe_failed;
    return out;
  }
  out.outcome = CredentialStart::Outcome::attached;
  out.client = std::move(c);
  return out;
}

EventModes::EventModes(es::EventSource& source, RecordSink& sink, MainQueue& queue, HostLog& log, ModeOptions options)
    : source_(source), sink_(sink), queue_(queue), log_(log), options_(std::move(options)) {}

// Members go in reverse order of declaration: the credential client first, then the main client.
EventModes::~EventModes() = default;

std::unique_ptr<EventModes> EventModes::start(es::EventSource& source, RecordSink& sink, MainQueue& queue,
                                              HostLog& log, ModeOptions options) {
  std::unique_ptr<EventModes> modes(new EventModes(source, sink, queue, log, std::move(options)));
  auto main = start_main_client(source, sink);
  if (main.ok()) {
    modes->enter_active(std::move(*main));
  } else {
    modes->enter_waiting();
  }
  return modes;
}

void EventModes::enter_active(std::unique_ptr<es::Client> main) {
  main_ = std::move(main);
  sink_.set_es_active(true);
  log_.stderr_line("[velko] Full Disk Access present \u2014 watching EXEC + CREATE.");
  log_.system("velko: ES active, watching EXEC+CREATE");

  // The credential client is an extra: when it fails, a warning is written and the mode stays
  // active, because active() looks at main_ alone.
  auto cred = start_credential_client(source_, sink_, options_.credential_dirs, options_.argv_of);
  switch (cred.outcome) {
    case CredentialStart::Outcome::create_failed:
      log_.stderr_line(fmt::format("[velko] warning: credential-access ES client failed ({})", cred.result_code));
      break;
    case CredentialStart::Outcome::subscribe_failed:
      log_.stderr_line("[velko] warning: credential-access subscription failed");
      break;
    case CredentialStart::Outcome::attached:
      credential_ = std::move(cred.client);
      log_.stderr_line("[velko] watching credential access (keychain, browser logins, SSH).");
      break;
  }

  // The tasks capture this, so the object must stay alive for as long as the queue can run them;
  // run_daemon destroys it after queue.run() has returned.
  queue_.after(std::chrono::milliseconds(0), [this] { protection_tick(); });
  queue_.after(kRevocationInterval, [this] { revocation_tick(); });
}

void EventModes::enter_waiting() {
  log_.stderr_line(
      "[velko] online. Control socket up. Real-time protection is WAITING for Full Disk Access (run: velko "
      "grant-fda) and activates automatically once granted.");
  queue_.after(kProbeInterval, [this] { probe_tick(); });
}

void EventModes::protection_tick() {
  if (options_.protection_poll) options_.protection_poll();
  // Armed after the poll has returned, so two polls never overlap and a slow poll pushes the next
  // one back.
  queue_.after(kProtectionPollInterval, [this] { protection_tick(); });
}

void EventModes::revocation_tick() {
  if (source_.check_access() == es::Access::revoked) {
    log_.stderr_line("[velko] Full Disk Access was turned off \u2014 restarting to report it.");
    log_.system("velko: FDA revoked; exiting for launchd respawn in waiting mode");
    // Returning without arming the timer again ends this chain of checks; the status 0 given here
    // is what the queue is finished with.
    queue_.finish(0);
    return;
  }
  queue_.after(kRevocationInterval, [this] { revocation_tick(); });
}

void EventModes::probe_tick() {
  // Counted before the interval is chosen: tick 119 still arms 5 seconds, tick 120 is the first to
  // arm 30. The time the probe itself takes comes on top, as the timer is armed after it.
  ++probe_ticks_;
  // From the 120th tick on, the next probe comes after the slow interval.
  auto next = probe_ticks_ >= kProbeFastTicks ? kProbeSlowInterval : kProbeInterval;
  if (options_.probe && options_.probe()) {
    log_.stderr_line("[velko] Full Disk Access granted \u2014 restarting to activate protection.");
    log_.system("velko: FDA granted; exiting for launchd respawn to start ES");
    queue_.finish(0);
    return;
  }
  queue_.after(next, [this] { probe_tick(); });
}

}  // namespace velko::host::daemon
