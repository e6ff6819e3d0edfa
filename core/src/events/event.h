// The events the host publishes into the core: a process execution, a file
// operation, or the state of a polled security control. Plain values, copied
// to every receiver of the bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "events/process.h"
#include "util/datetime.h"

namespace velko::core::events {

enum class EventKind {
  ProcessExec = 0,
  FileCreate = 1,
  FileWrite = 2,
  FileRename = 3,
  FileUnlink = 4,
  FileOpen = 5,
  NetworkFlow = 6,
  Auth = 7,
};

// "process_exec", "file_create", ...
std::string_view event_kind_name(EventKind k);
std::optional<EventKind> parse_event_kind(std::string_view name);

struct ProcessExec {
  ProcessInfo target;
  std::optional<ProcessInfo> instigator;
  util::DateTime ts;
};

// `path` and `dest_path` are the file system's bytes, not necessarily
// UTF-8: the scan and the response act on them as they are; a text form is
// made where a path goes into JSON or a log line.
struct FileEvent {
  EventKind kind = EventKind::FileCreate;
  std::string path;
  std::optional<std::string> dest_path;
  ProcessInfo actor;  // executable path empty: the actor had ended and could not be described
  util::DateTime ts;

  // Whether the acting process is described. A file written by a process
  // that ended before its event was read carries only what the kernel kept
  // (its pid at most): its content is scanned, but detectors that judge the
  // actor pass it over.
  bool actor_known() const { return !actor.path.empty(); }
};

struct ControlChanged {
  std::string name;
  std::string value;
  bool enabled = false;
  util::DateTime ts;
};

// Closed set of event kinds: every consumer handles each alternative.
using Event = std::variant<ProcessExec, FileEvent, ControlChanged>;

// The kind of an execution or file event.
inline EventKind kind_of(const ProcessExec&) { return EventKind::ProcessExec; }
inline EventKind kind_of(const FileEvent& f) { return f.kind; }

}  // namespace velko::core::events
