// A ProcessRunner for tests: records every request and answers from a
// handler (default: exit 0 with no output).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "process_runner.h"

namespace velko::core::testing {

class RecordingRunner : public ProcessRunner {
 public:
  using Handler = std::function<Result<ProcessOutput>(const ProcessRequest&)>;

  void set_handler(Handler h);
  std::vector<ProcessRequest> requests() const;
  // Each request as one line: program and arguments joined by spaces.
  std::vector<std::string> command_lines() const;

  Result<ProcessOutput> run(const ProcessRequest& req) override;

  static ProcessOutput exited(int code, std::string out = {}, std::string err = {});

 private:
  mutable std::mutex mu_;  // guards both members
  std::vector<ProcessRequest> requests_;
  Handler handler_;
};

}  // namespace velko::core::testing
