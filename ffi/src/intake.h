// Turning the host's records into the core's events.
//
// Texts of process records are lossy UTF-8 (invalid sequences become
// U+FFFD); the paths of file records stay the file system's bytes, since the
// scan and the response open them. A record without its required path yields
// nothing. A file record whose actor has an empty executable path (the
// process had ended and could not be described) is taken: its content is
// scanned, and the detectors that judge the actor pass it over. Times outside
// the representable range do not fail: a process start becomes absent, an
// event time the Unix epoch.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "events/event.h"
#include "events/process.h"
#include "util/datetime.h"
#include "velko.h"

namespace velko::ffi {

// A strict text of the boundary: nothing for NULL or invalid UTF-8.
std::optional<std::string> strict_text(const char* s);

// One process; absent when `path` is NULL.
std::optional<core::events::ProcessInfo> proc_info(const velko_proc_record& record);
// A process start: present only for 1 ..= 9999-12-31T23:59:59Z.
std::optional<core::util::DateTime> start_time(int64_t unix_seconds);
// An event time: the years -9999 to 9999, else 1970-01-01T00:00:00Z.
core::util::DateTime event_time(int64_t unix_seconds);
// The execution; absent when the target describes no usable process.
std::optional<core::events::Event> exec_event(const velko_exec_record& record);
// The file operation; absent without a path or an actor (an actor path of
// NULL), and for a kind the host does not produce (anything but 0 to 4).
std::optional<core::events::Event> file_event(const velko_file_record& record);
// The control change; absent when `name` or `value` is NULL or not UTF-8.
std::optional<core::events::Event> control_event(const char* name, const char* value, int flag,
                                                 const core::util::DateTime& now);

}  // namespace velko::ffi
