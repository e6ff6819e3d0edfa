/*
 * Decides which event messages become records for the core and fills those records. A message goes
 * to the handler for its type, which applies path tests and copies the acting process through
 * fill_proc. For the main client, CreatedFiles adds memory across messages: a created file is
 * remembered, so its later modified close or rename is reported even where the path tests alone
 * would drop it. That memory depends on seeing messages in order from a single handler. The
 * credential client keeps no such state and judges each opening by itself.
 */
#include "daemon/filters.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "es/proc.h"

#include "util/overloaded.h"

namespace velko::host::daemon {
namespace {

// Bound of the homes listed under the users folder.
constexpr size_t kMaxUserHomes = 4096;

// The slashes on both sides make a folder match as a whole component: "/Documents/a" matches,
// "/Documents2/a" does not.
constexpr std::array<std::string_view, 6> kUserFolders = {"/Desktop/",  "/Documents/", "/Downloads/",
                                                          "/Pictures/", "/Movies/",    "/Music/"};

constexpr std::array<std::string_view, 9> kCredentialNames = {
    "Cookies", "Login Data", "Web Data", "cookies.sqlite", "logins.json",
    "key4.db", "key3.db",    "login.keychain-db", "login.keychain"};

constexpr std::array<std::string_view, 6> kBrowserDirs = {"Google/Chrome", "Microsoft Edge", "BraveSoftware",
                                                          "Firefox",       "com.operasoftware.Opera",
                                                          "Arc/User Data"};

// substr stops at the end of the string, so a string shorter than the prefix compares unequal
// without a length check.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length check comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// An empty actor path and an unset one mean different things here. When fill_proc finds no
// executable, creations, writes and renames get an empty string, while unlinks and openings keep
// the path unset.
FileRecord file_record(FileKind kind, std::string path, std::optional<std::string> path2, const es::Message& m) {
  FileRecord r;
  r.kind = kind;
  r.path = std::move(path);
  r.path2 = std::move(path2);
  r.actor = fill_proc(m.process);
  // A content scan needs no actor: an ended writer's files are still scanned.
  if (!r.actor.path && kind != FileKind::unlinked && kind != FileKind::opened) r.actor.path = std::string();
  r.time = m.time;
  return r;
}

// Renames, unlinks and modified closes: pushed when they touch user data,
// or (not for unlinks) persistence items.
std::optional<FileRecord> userdata_filter(FileKind kind, const std::optional<std::string>& source,
                                          const std::optional<std::string>& dest, const es::Message& m) {
  // Without a source path the event is dropped, even if its destination would have matched.
  if (!source) return std::nullopt;
  // One matching end is enough: a rename from "/tmp/a" to "/Users/ana/Documents/a" is kept, and so
  // is the reverse.
  bool interesting = is_userdata_path(*source) || (dest && is_userdata_path(*dest));
  if (!interesting && kind != FileKind::unlinked) {
    interesting = is_persistence_path(*source) || (dest && is_persistence_path(*dest));
  }
  if (!interesting) return std::nullopt;
  return file_record(kind, *source, dest, m);
}

}  // namespace

ProcRecord fill_proc(const std::optional<es::Process>& process) {
  ProcRecord r;
  if (!process) return r;
  const auto& p = *process;
  r.pid = p.pid;
  r.ppid = p.ppid;
  r.euid = p.euid;
  // Empty strings are left unset here and in the next two lines, so a reader has one form of "not
  // known" to test for.
  if (p.executable && !p.executable->empty()) r.path = p.executable;
  if (p.signing_id && !p.signing_id->empty()) r.signing_id = p.signing_id;
  if (p.team_id && !p.team_id->empty()) r.team_id = p.team_id;
  r.platform_binary = p.platform_binary ? 1 : 0;
  r.cs_flags = p.cs_flags;
  r.start_time = p.start_time;
  r.pgid = p.pgid;
  return r;
}

bool is_userdata_path(std::string_view path) {
  if (starts_with(path, "/Volumes/")) return true;
  constexpr std::string_view kUsers = "/Users/";
  if (!starts_with(path, kUsers)) return false;
  // Finds the end of the user name. In "/Users/ana/Documents/a.txt" the search starts at 7 and
  // finds the slash at 10, leaving "/Documents/a.txt" to compare with the folders. "/Users/ana"
  // has no further slash and is rejected.
  size_t slash = path.find('/', kUsers.size());
  if (slash == std::string_view::npos) return false;
  std::string_view rest = path.substr(slash);
  return std::any_of(kUserFolders.begin(), kUserFolders.end(), [&](std::string_view f) { return starts_with(rest, f); });
}

bool is_persistence_path(std::string_view path) {
  // The agent and daemon folders are looked for anywhere in the path, since they exist both
  // system-wide and inside each home; the cron locations are fixed, so they are compared from the
  // start.
  if (path.find("/LaunchAgents/") != std::string_view::npos) return true;
  if (path.find("/LaunchDaemons/") != std::string_view::npos) return true;
  if (path.find("/backgrounditems.btm") != std::string_view::npos) return true;
  if (starts_with(path, "/private/var/at/tabs/") || starts_with(path, "/usr/lib/cron/tabs/")) return true;
  return path == "/etc/crontab" || path == "/private/etc/crontab";
}

bool is_credential_basename(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), name) != kCredentialNames.end()) return true;
  constexpr std::string_view kKeychain = ".keychain-db";
  // Covers keychains with other names, such as "work.keychain-db"; a file called just
  // ".keychain-db" does not count.
  if (name.size() > kKeychain.size() && ends_with(name, kKeychain)) return true;
  // Both conditions are needed: "/Users/ana/.ssh/id_ed25519" is a key, "id_ed25519.pub" beside it
  // is not, and an "id_" file outside ".ssh" falls through to false.
  if (starts_with(name, "id_") && path.find("/.ssh/") != std::string_view::npos) {
    bool pub = name.size() > 4 && ends_with(name, ".pub");
    return !pub;
  }
  return false;
}

ExecRecord handle_exec(const es::Message& m, const es::ExecEvent& e) {
  ExecRecord r;
  r.target = fill_proc(e.target);
  // fill_proc leaves the arguments empty, so the event's own vector is attached here, to the
  // target and not to the instigator.
  r.target.argv = e.args;
  if (m.process) {
    r.instigator = fill_proc(m.process);
    // Tells a missing instigator from one whose fields happen to be zero.
    r.has_instigator = true;
  }
  r.time = m.time;
  return r;
}

std::optional<FileRecord> handle_create(const es::Message& m, const es::CreateEvent& e) {
  auto path = es::destination_path(e.destination);
  if (!path) return std::nullopt;
  return file_record(FileKind::created, *path, std::nullopt, m);
}

std::optional<FileRecord> handle_rename(const es::Message& m, const es::RenameEvent& e) {
  return userdata_filter(FileKind::renamed, e.source, es::destination_path(e.destination), m);
}

std::optional<FileRecord> handle_unlink(const es::Message& m, const es::UnlinkEvent& e) {
  return userdata_filter(FileKind::unlinked, e.target, std::nullopt, m);
}

std::optional<FileRecord> handle_close(const es::Message& m, const es::CloseEvent& e) {
  if (!e.modified) return std::nullopt;
  return userdata_filter(FileKind::written, e.target, std::nullopt, m);
}

std::optional<FileRecord> handle_open(const es::Message& m, const es::OpenEvent& e, const ArgvReader& argv_of) {
  // The name is tested before anything else, so the argument vector is read just for openings that
  // will be reported.
  if (!e.file || !is_credential_basename(*e.file)) return std::nullopt;
  FileRecord r = file_record(FileKind::opened, *e.file, std::nullopt, m);
  if (m.process && argv_of) {
    r.actor.argv = argv_of(m.process->pid);
    // The reader is injected and may return more than the limit, so the cap is applied here as
    // well.
    if (r.actor.argv.size() > kMaxOpenerArgs) r.actor.argv.resize(kMaxOpenerArgs);
  }
  return r;
}

void CreatedFiles::note(const std::string& path) {
  if (auto it = index_.find(path); it != index_.end()) {
    // splice moves the node to the newest end without invalidating the iterator stored in index_,
    // so the index needs no update.
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (index_.size() >= kMaxCreatedFiles) {
    // The index entry goes first, because its key is looked up through the string that pop_front
    // destroys.
    index_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(path);
  index_.emplace(path, std::prev(order_.end()));
}

bool CreatedFiles::moved(const std::string& from, const std::string& to) {
  // Without this test, note() would start tracking a file whose creation was never seen. Removing
  // the old name before adding the new one also frees a place, so a move never evicts another
  // entry.
  if (!contains(from)) return false;
  forget(from);
  note(to);
  return true;
}

void CreatedFiles::forget(const std::string& path) {
  auto it = index_.find(path);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

std::optional<HostRecord> main_client_record(const es::Message& m, CreatedFiles& created) {
  // The path filters give their verdict first; the branches below update the memory whatever it
  // was, and build a record just where the filters gave none.
  auto record = main_client_record(m);
  if (const auto* e = std::get_if<es::CreateEvent>(&m.event)) {
    if (auto path = es::destination_path(e->destination)) created.note(*path);
  } else if (const auto* e = std::get_if<es::CloseEvent>(&m.event)) {
    // Example: "/tmp/x" is created and noted, then closed after writing. The path filters drop
    // "/tmp/x", but the entry is found and a written record is returned. The entry stays, so a
    // later modified close is reported too.
    if (!record && e->modified && e->target && created.contains(*e->target)) {
      return file_record(FileKind::written, *e->target, std::nullopt, m);
    }
  } else if (const auto* e = std::get_if<es::RenameEvent>(&m.event)) {
    auto dest = es::destination_path(e->destination);
    // moved() is called even when a record already exists, so that the entry follows the file.
    // After "/tmp/a.part" becomes "/tmp/a", a modified close of "/tmp/a" is still recognised.
    const bool tracked = e->source && dest && created.moved(*e->source, *dest);
    if (!record && tracked) return file_record(FileKind::renamed, *e->source, dest, m);
  } else if (const auto* e = std::get_if<es::UnlinkEvent>(&m.event)) {
    if (e->target) created.forget(*e->target);
  }
  return record;
}

std::optional<HostRecord> main_client_record(const es::Message& m) {
  // The visitor must accept every event type, so openings have a branch too; it returns nothing
  // because they belong to the credential client.
  return std::visit(core::util::Overloaded{
                        [&](const es::ExecEvent& e) -> std::optional<HostRecord> { return handle_exec(m, e); },
                        [&](const es::CreateEvent& e) -> std::optional<HostRecord> {
                          if (auto r = handle_create(m, e)) return *r;
                          return std::nullopt;
                        },
                        [&](const es::RenameEvent& e) -> std::optional<HostRecord> {
                          if (auto r = handle_rename(m, e)) return *r;
                          return std::nullopt;
                        },
                        [&](const es::UnlinkEvent& e) -> std::optional<HostRecord> {
                          if (auto r = handle_unlink(m, e)) return *r;
                          return std::nullopt;
                        },
                        [&](const es::CloseEvent& e) -> std::optional<HostRecord> {
                          if (auto r = handle_close(m, e)) return *r;
                          return std::nullopt;
                        },
                        [&](const es::OpenEvent&) -> std::optional<HostRecord> { return std::nullopt; },
                    },
                    m.event);
}

std::optional<FileRecord> credential_client_record(const es::Message& m, const ArgvReader& argv_of) {
  if (const auto* e = std::get_if<es::OpenEvent>(&m.event)) return handle_open(m, *e, argv_of);
  return std::nullopt;
}

std::vector<std::string> argv_from_pid(int32_t pid) { return es::read_cmdline(pid, kMaxOpenerArgs); }

std::vector<std::string> credential_dirs(const std::string& users_root, const std::string& library) {
  std::vector<std::string> out{library + "/Keychains"};
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(users_root, ec), end;
  // The error-code forms do not throw: an unreadable users folder, or an error midway, ends the
  // loop and the homes found so far are used. Skipped names do not count towards the bound.
  for (; !ec && it != end && names.size() < kMaxUserHomes; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name == "Shared" || name == "Guest") continue;
    names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives the same list for the same homes on every start.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string home = users_root + "/" + name;
    out.push_back(home + "/Library/Keychains");
    out.push_back(home + "/.ssh");
    // Each home adds eight entries, two above and six here, so two homes give 17 with the
    // library's keychains. Whether a directory exists is not checked.
    for (auto b : kBrowserDirs) out.push_back(home + "/Library/Application Support/" + std::string(b));
  }
  return out;
}

}  // namespace velko::host::daemon
