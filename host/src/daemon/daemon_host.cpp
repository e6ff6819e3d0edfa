/*
 * Assembles the daemon and takes it down again. run_daemon either answers a probe and exits, or
 * builds the log, queue and runner, lets DaemonHost::start join the configuration, core, event
 * source and modes, and then stays in the queue until it finishes. Records flow from the source's
 * clients into the core boundary, which doubles as their sink, while the modes' timers run on the
 * queue. These parts point at one another, so the teardown order matters.
 */
#include "daemon/daemon_host.h"

#include "daemon/core_watch.h"
#include "daemon/polls.h"
#include "system_log.h"

namespace velko::host::daemon {
namespace {

// Stands in when the configured source cannot be built: no client can
// attach, so the daemon waits (and says why).
class UnavailableSource final : public es::EventSource {
 public:
  core::Result<std::unique_ptr<es::Client>> new_client(es::Handler) override {
    return core::Error::platform("event source unavailable");
  }
  es::Access check_access() override { return es::Access::unknown; }
};

}  // namespace

std::optional<int> DaemonHost::start(std::unique_ptr<DaemonHost>& out, const std::string& self, CoreBoundary& core,
                                     HostLog& log, MainQueue& queue, core::ProcessRunner& runner,
                                     EntryOptions options) {
  std::unique_ptr<DaemonHost> host(new DaemonHost());
  prepare_state_dir(options.paths.state_dir);
  host->config_ = gather_config(options.env, options.paths);
  host->context_.assess_command = options.env(kAssessCommandSetting);
  host->context_.runner = &runner;
  host->context_.log = &log;
  auto setting = es::read_source_setting(options.env);
  // The configuration, the assess command and the source setting are read above this call, while
  // the environment is still whole.
  scrub_secret_environment();

  // The callback table is built on the address of context_. The host is on the heap from the
  // start, so handing it to the caller later moves the pointer and leaves that address valid.
  auto report = core.start(host->config_, host_callbacks(&host->context_));
  if (!report) {
    log.stderr_line(core_start_failure_line(host->config_.sigma_dir));
    return 1;
  }
  auto lines = core_started_lines(report->sigma_rules, report->yara_rules, report->signatures, report->self_test_ok);
  log.system(lines.system);
  log.stderr_line(lines.err);
  core.set_es_active(false);
  bool socket = core.start_control_socket(host->config_.socket_path);
  log.stderr_line(control_socket_line(socket, host->config_.socket_path, options.peer_gate));

  if (setting.ok()) {
    auto source = es::make_event_source(*setting, false, make_intake_gate(core, log), &log);
    if (source.ok()) {
      host->source_ = std::move(*source);
    } else {
      log.stderr_line("[velko] warning: event source failed to start: " + source.error().text());
    }
  } else {
    log.stderr_line("[velko] warning: " + setting.error().text());
  }
  if (!host->source_) host->source_ = std::make_unique<UnavailableSource>();

  ModeOptions modes;
  // The probe runs long after this call has returned, so it keeps its own copy of self; the runner
  // is held by reference and must outlive the modes.
  modes.probe = [&runner, self] { return run_probe_child(runner, self); };
  modes.protection_poll = [&runner, &core] { poll_protection(runner, core); };
  modes.credential_dirs = credential_dirs(options.users_root, options.library);
  host->modes_ = EventModes::start(*host->source_, core, queue, log, std::move(modes));
  watch_alert_writes(core, queue, log);
  out = std::move(host);
  return std::nullopt;
}

void DaemonHost::stop_events() {
  // The modes own clients made by the source and hold a reference to it, so they go first.
  modes_.reset();
  source_.reset();
}

int run_daemon(int argc, const char* const* argv, CoreBoundary& core) {
  if (is_probe_mode(argc, argv)) {
    auto setting = es::read_source_setting(process_env);
    if (!setting.ok()) return 1;
    auto source = es::make_event_source(*setting, true);
    return source.ok() ? run_probe_mode(**source) : 1;
  }
  open_system_log();
  StdHostLog log;
  AsioMainQueue queue;
  queue.finish_on_stop_signals();
  core::PosixProcessRunner runner;
  std::unique_ptr<DaemonHost> host;
  std::string self = argc > 0 && argv[0] ? argv[0] : "velko-esd";
  if (auto status = DaemonHost::start(host, self, core, log, queue, runner, EntryOptions{})) return *status;
  const int status = queue.run();
  // The source first (no more pushes), then the core (no more callbacks),
  // then the host's objects.
  host->stop_events();
  core.stop();
  return status;
}

}  // namespace velko::host::daemon
