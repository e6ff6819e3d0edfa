// The event source: the few operations the daemon host needs of the
// operating system's process- and file-event service, in our own types.
//
// A source hands out clients. A client has one handler, called once per
// delivered message; it is subscribed to a set of event types and may have
// target-path muting (inverted or not) with path prefixes. Messages are owned
// values: paths are the file system's bytes, processes are plain records,
// the argument vector is a vector. No operating-system struct crosses this
// header.
//
// Implementations: `ReplaySource` (newline-delimited JSON from a root-only
// Unix socket, for tests and whole-program runs) and `FanotifySource` (live
// Linux events). The program picks one from a host setting.
//
// Thread rules: a source and its clients may be used from any thread. A
// client's handler is never called twice at once; the live source calls it
// on the client's own delivery thread, the replay source on the thread that
// feeds it. Different clients may deliver in parallel.
// Destroying a client stops its deliveries before the destructor returns;
// the handler must not destroy its own client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace velko::host::es {

enum class EventType { exec, create, rename, unlink, close, open };

// Lower-case name of the type ("exec", "create", ...), as the replay
// messages spell it.
const char* event_type_name(EventType type);
std::optional<EventType> parse_event_type(std::string_view name);

// A process as the service describes it. Texts that the service leaves out
// are empty optionals; numbers it does not know are 0.
struct Process {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t euid = 0;
  std::optional<std::string> executable;  // none when the process has no executable file
  std::optional<std::string> signing_id;  // code signature texts; never set on Linux
  std::optional<std::string> team_id;
  bool platform_binary = false;
  uint32_t cs_flags = 0;
  int64_t start_time = 0;  // Unix seconds, 0 when unknown
  int32_t pgid = 0;
};

// Where a creation or a rename lands: an existing file, or a new name in a
// directory. Either part of a new path may be missing.
struct ExistingFile {
  std::optional<std::string> path;
};
struct NewPath {
  std::optional<std::string> dir;
  std::optional<std::string> filename;
};
using Destination = std::variant<ExistingFile, NewPath>;

struct ExecEvent {
  Process target;                 // the new program image
  std::vector<std::string> args;  // its whole argument vector
};
struct CreateEvent {
  Destination destination;
};
struct RenameEvent {
  std::optional<std::string> source;
  Destination destination;
};
struct UnlinkEvent {
  std::optional<std::string> target;
};
struct CloseEvent {
  std::optional<std::string> target;
  bool modified = false;  // the file was written while open
};
struct OpenEvent {
  std::optional<std::string> file;
};

using EventBody = std::variant<ExecEvent, CreateEvent, RenameEvent, UnlinkEvent, CloseEvent, OpenEvent>;

struct Message {
  int64_t time = 0;                // Unix seconds of the event
  std::optional<Process> process;  // the acting process
  EventBody event;

  EventType type() const;
};

// The full path a destination names: the existing file's path, or the
// directory, "/" and the name; none when a part is missing.
std::optional<std::string> destination_path(const Destination& d);

// The paths target-path muting judges a message by: the executable of an
// exec's new image, the created path, a rename's source and destination,
// the unlinked, closed or opened file.
std::vector<std::string> target_paths(const Message& m);

// Whether a message with these targets passes a client's target-path muting:
// without inversion it is muted when every target lies under a muted prefix
// (a message without targets always passes); with inversion it passes only
// when some target lies under a muted prefix.
bool passes_target_muting(const std::vector<std::string>& targets, const std::vector<std::string>& prefixes,
                          bool inverted);

using Handler = std::function<void(const Message&)>;

// The source's side of the core's back-pressure. Called on a delivering
// thread before each message is handed to the clients: it returns true once
// the core can take the message (at once, unless the core has fallen
// behind), or false when the core's intake stayed full for the whole bounded
// wait; the message is then refused (the replay source answers so; the live
// source drops it, and the gate has counted and logged it). While it waits,
// the source reads nothing more, so the operating system's queue holds the
// following events. Empty: every message is taken.
using IntakeGate = std::function<bool()>;

class Client {
 public:
  virtual ~Client() = default;
  // Adds event types to the client's subscriptions. Fails (platform error)
  // when the service refuses; earlier subscriptions stay.
  virtual core::Status subscribe(const std::vector<EventType>& types) = 0;
  // Inverts target-path muting: from now on only messages whose target lies
  // under a muted prefix are delivered.
  virtual core::Status invert_target_path_muting() = 0;
  // Mutes (or, inverted, admits) targets under `prefix`. A prefix that names
  // no existing directory is harmless.
  virtual core::Status mute_target_prefix(const std::string& prefix) = 0;
};

// The answer of the service-access check (the stand-in for the privacy
// grant that the service needs).
enum class Access {
  granted,
  revoked,  // the check was refused for lack of permission
  unknown,  // the check failed for another reason; treated as no change
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Creates a client whose handler receives the messages of its
  // subscriptions. Fails (platform error, text naming the cause) when the
  // service cannot be attached, for instance without the needed privilege.
  virtual core::Result<std::unique_ptr<Client>> new_client(Handler handler) = 0;
  // Whether a client could be created now: creates one with a handler that
  // ignores everything and deletes it at once.
  virtual bool probe();
  // Whether the service's access is still in force (checked periodically in
  // active mode).
  virtual Access check_access() = 0;
  // The core's back-pressure gate, set once at the entry before the first
  // client is created. The default (for sources that feed nothing)
  // ignores it.
  virtual void set_intake_gate(IntakeGate) {}
};

}  // namespace velko::host::es
