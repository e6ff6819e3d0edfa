// Where the host's records go: the running core. The program implements it
// over the boundary's push exports (`velko_push_exec`, `velko_push_file`,
// `velko_push_control`, `velko_set_es_active`); tests record the calls.
//
// Thread rules: every method may be called from any thread at once (event
// delivery threads and the main queue); none waits for the core's handling.
#pragma once

#include <string>

#include "daemon/records.h"

namespace velko::host::daemon {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void push_exec(const ExecRecord& record) = 0;
  virtual void push_file(const FileRecord& record) = 0;
  // A control's state: name, value text and whether it counts as enabled.
  virtual void push_control(const std::string& name, const std::string& value, bool enabled) = 0;
  // Whether the real-time event clients are attached.
  virtual void set_es_active(bool active) = 0;
};

}  // namespace velko::host::daemon
