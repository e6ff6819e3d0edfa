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
// volumes, and (except unlinks) persistence items.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The records of the two clients' handlers; nothing when the message is of
// a type the client does not handle or its filter drops it.
std::optional<HostRecord> main_client_record(const es::Message& m);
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
