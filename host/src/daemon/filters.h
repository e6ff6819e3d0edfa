// The host's event handlers: each turns one event-source message into the
// record the host pushes to the core, or into nothing when the host's own
// filters judge the message uninteresting. Pure functions of the message
// (the opener's argument vector comes from an injected reader), so they are
// tested with the macOS paths the product sees.
//
// The main client takes executions, creations, renames, unlinks and
// modified closes; the credential client takes openings of credential
// files. Every execution and every creation with a path is pushed; renames,
// unlinks and modified closes only when they touch the user's folders or
// volumes, and (except unlinks) persistence items, or when they are the
// modified close or the rename of a file whose creation was pushed (so that
// a file is scanned once its writer has closed it, under its final name).
//
// A file record whose acting process could not be described (it had ended)
// carries an actor without executable, which the core takes for the content
// scan of creations, writes and renames only; unlinks and openings, which
// are judged by their actor, then carry none.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/records.h"
#include "es/event_source.h"

namespace velko::host::daemon {

// At most this many arguments are taken from a process's argument area for
// an opener (the execution's own vector is taken whole).
inline constexpr size_t kMaxOpenerArgs = 64;

// Reads the argument vector of a running process; empty when unreadable.
using ArgvReader = std::function<std::vector<std::string>(int32_t pid)>;

// The record of a process; a missing process gives a zeroed record without
// path. Arguments are not filled here.
ProcRecord fill_proc(const std::optional<es::Process>& process);

// "/Volumes/..." or a path inside a user's Desktop, Documents, Downloads,
// Pictures, Movies or Music folder under "/Users/<name>/".
bool is_userdata_path(std::string_view path);
// Launch agents and daemons, background items, cron tables.
bool is_persistence_path(std::string_view path);
// Browser cookie and login stores, keychains, SSH private keys; judged on the
// final path component (and "/.ssh/" in the path for keys).
bool is_credential_basename(std::string_view path);

// Files whose creation the main client pushed, by path, until they are
// unlinked or pushed out by newer ones (at most `kMaxCreatedFiles`). A
// rename carries its entry to the new name. Not thread-safe: owned by one
// client's handler, which is never called twice at once.
class CreatedFiles {
 public:
  // Creations remembered at once: a file is normally closed within a few
  // events of its creation; the bound keeps a flood of creations from
  // growing the memory.
  static constexpr size_t kMaxCreatedFiles = 16384;

  void note(const std::string& path);
  bool contains(const std::string& path) const { return index_.count(path) != 0; }
  // Moves the entry of `from`, if any, to `to`; whether there was one.
  bool moved(const std::string& from, const std::string& to);
  void forget(const std::string& path);
  size_t size() const { return index_.size(); }

 private:
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

// The records of the two clients' handlers; nothing when the message is of
// a type the client does not handle or its filter drops it.
std::optional<HostRecord> main_client_record(const es::Message& m);
// The same, remembering creations in `created` and pushing the modified
// closes and renames of those files whatever their path.
std::optional<HostRecord> main_client_record(const es::Message& m, CreatedFiles& created);
std::optional<FileRecord> credential_client_record(const es::Message& m, const ArgvReader& argv_of);

// The individual handlers behind the two above.
ExecRecord handle_exec(const es::Message& m, const es::ExecEvent& e);
std::optional<FileRecord> handle_create(const es::Message& m, const es::CreateEvent& e);
std::optional<FileRecord> handle_rename(const es::Message& m, const es::RenameEvent& e);
std::optional<FileRecord> handle_unlink(const es::Message& m, const es::UnlinkEvent& e);
std::optional<FileRecord> handle_close(const es::Message& m, const es::CloseEvent& e);
std::optional<FileRecord> handle_open(const es::Message& m, const es::OpenEvent& e, const ArgvReader& argv_of);

// The first `kMaxOpenerArgs` arguments of a running process (from /proc);
// empty when they cannot be read.
std::vector<std::string> argv_from_pid(int32_t pid);

// The credential directories under which the credential client admits
// openings: "<library>/Keychains" and, for every home in `users_root`
// (names beginning with ".", "Shared" and "Guest" excepted), its keychains,
// ".ssh" and the browsers' profile folders. The homes are listed once, now.
std::vector<std::string> credential_dirs(const std::string& users_root = "/Users",
                                         const std::string& library = "/Library");

}  // namespace velko::host::daemon
