/*
 * Stores each request before answering it, so a request whose handler returns an error is still
 * listed.
 */
#include "recording_runner.h"

namespace velko::core::testing {

void RecordingRunner::set_handler(Handler h) {
  std::lock_guard l(mu_);
  handler_ = std::move(h);
}

std::vector<ProcessRequest> RecordingRunner::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::string> RecordingRunner::command_lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    std::string line = r.program;
    for (const auto& a : r.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

Result<ProcessOutput> RecordingRunner::run(const ProcessRequest& req) {
  // The handler is copied under the lock and called without it, so it may call `requests` or
  // `set_handler` itself without a deadlock.
  Handler h;
  {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    h = handler_;
  }
  if (h) return h(req);
  return exited(0);
}

ProcessOutput RecordingRunner::exited(int code, std::string out, std::string err) {
  ProcessOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

}  // namespace velko::core::testing
