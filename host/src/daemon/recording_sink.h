// A RecordSink for tests: keeps every call, thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/record_sink.h"
#include "daemon/polls.h"

namespace velko::host::daemon {

// Appends each call to the list of its kind under one mutex. A list keeps the order in which its
// calls took the lock; the order between different lists is not recorded.
class RecordingSink final : public RecordSink {
 public:
  void push_exec(const ExecRecord& r) override {
    std::lock_guard lock(mu_);
    execs_.push_back(r);
  }
  void push_file(const FileRecord& r) override {
    std::lock_guard lock(mu_);
    files_.push_back(r);
  }
  void push_control(const std::string& name, const std::string& value, bool enabled) override {
    std::lock_guard lock(mu_);
    controls_.push_back({name, value, enabled});
  }
  void set_es_active(bool active) override {
    std::lock_guard lock(mu_);
    // Repeated values are kept, so a test sees every call and not just the latest state.
    es_active_.push_back(active);
  }

  // Returns a copy made under the lock; a reference would be read after the lock is released,
  // while other threads may still push.
  std::vector<ExecRecord> execs() const {
    std::lock_guard lock(mu_);
    return execs_;
  }
  std::vector<FileRecord> files() const {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<ControlState> controls() const {
    std::lock_guard lock(mu_);
    return controls_;
  }
  std::vector<bool> es_active() const {
    std::lock_guard lock(mu_);
    return es_active_;
  }

 private:
  mutable std::mutex mu_;  // guards the lists
  std::vector<ExecRecord> execs_;
  std::vector<FileRecord> files_;
  std::vector<ControlState> controls_;
  std::vector<bool> es_active_;
};

}  // namespace velko::host::daemon
