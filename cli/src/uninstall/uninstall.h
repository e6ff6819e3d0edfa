// `velko uninstall`: removes the product from this machine. Runs as root and
// works locally: where it needs the daemon it runs the installed tool as a
// child process, and every system tool it drives goes through the process
// runner (argument vector, no shell). Every child is waited for until it
// ends; only children whose work waits on the network have a time limit,
// and a limit that fires is reported on standard error.
//
// Once the root check has passed, the sequence always runs to its end: a
// child that cannot start or fails is passed over, a file that cannot be
// removed is a warning on standard error.
//
// Removal of the installed files never leaves the product's own paths: a
// symbolic link is unlinked, never followed, at every level; a folder on
// another file system (a mount point) below a product folder is not entered.
//
// Single-threaded; blocks until every child has ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/cli_error.h"

namespace velko::cli {

// Carries out the uninstall. `yes` skips both questions (the confirmation and
// keeping the chats); `all` also removes the AI chat connections and the
// admin key of an administrator. Fails only when not run as root (or when
// "id" cannot run): "uninstall must run as root — try: sudo velko uninstall".
std::optional<CliError> uninstall(bool yes, bool all);

// The pieces of the sequence that read outside text or decide on waiting,
// for tests.

// The time limit of the child `program` with `args`: none (waited for
// until it ends), except for the installed tool's "unenroll" and
// "unisolate" and for "disconnect" run as the person (through "sudo").
std::optional<std::chrono::seconds> child_time_limit(std::string_view program, const std::vector<std::string>& args);

// The value of the first line of `status_text` (the installed tool's text
// "status") that begins with "security profile": between its first and
// second ':' (or the end of the line), trimmed. Empty when there is none.
std::string security_profile_value(std::string_view status_text);
// True for a profile whose hardening must be reverted before removal: at
// least 8 characters, beginning with "balanced" or "fortress".
bool needs_hardening_revert(std::string_view profile);
// The organisation's name from the installed tool's "--json status" output:
// "/data/org_name" when that is a text that is not blank (kept untrimmed);
// "your company" otherwise.
std::string organisation_name(std::string_view status_json);
// The "uninstall.finished" event's compact JSON text.
std::string finished_event_json(bool keep_chats, bool is_admin);

// Removes `path` as the file step does: a folder (a symbolic link followed
// to find out) with all its contents, anything else unlinked; a symbolic
// link itself, at the top or anywhere below, is only unlinked. Returns the
// first failure's errno, 0 when done or when `path` does not exist (a
// vanished entry is not a failure).
int remove_product_path(const std::string& path);

}  // namespace velko::cli
