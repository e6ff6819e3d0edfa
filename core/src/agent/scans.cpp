// On-demand scans through the agent: the one background scan, scans on the
// caller's thread and the walk over the agent's content, store and bus.
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "agent/scan.h"

namespace velko::core::agent {

namespace {

int64_t unix_now() { return util::DateTime::now_utc().unix_seconds(); }

}  // namespace

bool Agent::scan_start(const std::shared_ptr<Agent>& agent, const std::string& profile, const std::string& home) {
  detect::scanner::ScanHandle handle;
  std::lock_guard lock(agent->scan_mu_);
  if (agent->running_scan_ && !agent->running_scan_->finished_at) return false;
  // The last scan recorded its end under this lock, so its thread takes the
  // lock no more and joining it here waits only for its tail.
  if (agent->scan_thread_.joinable()) agent->scan_thread_.join();
  agent->running_scan_ = RunningScan{std::nullopt, profile, handle, unix_now()};
  try {
    agent->scan_thread_ = std::thread([agent, profile, home, handle]() mutable {
      agent->platform().prepare_scan_thread();
      // The walk answers its detections itself; the report is not needed.
      (void)agent->scan_paths(detect::scanner::profile_roots(profile, home), handle);
      std::lock_guard lock(agent->scan_mu_);
      if (agent->running_scan_) agent->running_scan_->finished_at = unix_now();
      agent->scan_ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    // Without a thread nothing will ever finish the record: it is closed here
    // so that the next start is not refused for ever.
    spdlog::error("scan thread could not be started error={}", e.what());
    agent->running_scan_->finished_at = unix_now();
    return false;
  }
  return true;
}

std::optional<ScanProgress> Agent::scan_progress() {
  std::lock_guard lock(scan_mu_);
  if (!running_scan_) return std::nullopt;
  const RunningScan& r = *running_scan_;
  return ScanProgress{!r.finished_at.has_value(), r.profile, r.handle.scanned(), r.handle.detected(),
                      r.handle.unreadable(), r.started_at, r.finished_at};
}

bool Agent::end_background_scan(std::chrono::milliseconds limit) {
  std::thread finished;
  {
    std::unique_lock lock(scan_mu_);
    auto ended = [this] { return !running_scan_ || running_scan_->finished_at.has_value(); };
    if (!ended()) {
      running_scan_->handle.cancel();
      if (!scan_ended_.wait_for(lock, limit, ended)) return false;
    }
    finished = std::move(scan_thread_);
  }
  // Past its end record the thread only unwinds; the join waits for its
  // thread-local clean-up too.
  if (finished.joinable()) finished.join();
  return true;
}

Result<ScanReport> Agent::scan_profile(const std::string& profile, const std::string& home,
                                       detect::scanner::ScanHandle handle) {
  return scan_paths(detect::scanner::profile_roots(profile, home), std::move(handle));
}

Result<ScanReport> Agent::scan_paths(const std::vector<std::string>& roots, detect::scanner::ScanHandle handle) {
  const util::DateTime now = util::DateTime::now_utc();
  const auto bundle = content();  // kept for the whole walk, whatever a reload does
  WalkContext ctx{*policy_, *bundle, *state_, *platform_, bus_, options_.quarantine_dir, &own_files_,
                  [this](const Error& e) { note_alert_write_failure(e); }};
  return walk_paths(ctx, roots, handle, now);
}

}  // namespace velko::core::agent
