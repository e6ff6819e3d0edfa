// The host's main queue: the one thread on which the daemon's timers run
// (the protection polls, the access-revocation check, the access probe) and
// the process's exit status is decided. Timers are one-shot; a repeating
// timer re-arms itself from its task.
//
// `AsioMainQueue` runs on the calling thread; `ManualQueue` is the test
// double, with a clock that only moves when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace velko::host::daemon {

class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;
  // Runs `task` on the queue's thread once `delay` has passed.
  virtual void after(std::chrono::milliseconds delay, Task task) = 0;
  // Ends the queue: `run` returns `status` (the process's exit status) and
  // no further task runs. The first call wins.
  virtual void finish(int status) = 0;
};

class AsioMainQueue final : public MainQueue {
 public:
  AsioMainQueue();
  ~AsioMainQueue() override;
  void after(std::chrono::milliseconds delay, Task task) override;
  void finish(int status) override;
  // From now on SIGTERM and SIGINT end the queue with status 0 (a clean
  // stop: the caller tears down and the sockets are removed) instead of
  // killing the process where it stands.
  void finish_on_stop_signals();
  // Runs the queue on the calling thread until `finish`; returns its status.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tasks run only inside `advance`, in order of their due time (ties in the
// order they were queued). Not thread-safe.
class ManualQueue final : public MainQueue {
 public:
  void after(std::chrono::milliseconds delay, Task task) override;
  void finish(int status) override;
  // Moves the clock forward by `d`, running every task that falls due, each
  // with the clock at its due time. Stops early once finished.
  void advance(std::chrono::milliseconds d);
  // Runs the tasks that are due now (delay 0).
  void run_due() { advance(std::chrono::milliseconds(0)); }

  std::chrono::milliseconds now() const { return now_; }
  std::optional<int> status() const { return status_; }
  size_t pending() const { return tasks_.size(); }
  // Due time of the earliest pending task.
  std::optional<std::chrono::milliseconds> next_due() const;

 private:
  std::chrono::milliseconds now_{0};
  uint64_t seq_ = 0;
  std::map<std::pair<std::chrono::milliseconds, uint64_t>, Task> tasks_;
  std::optional<int> status_;
};

}  // namespace velko::host::daemon
