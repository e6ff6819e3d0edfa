/*
 * Fills the boundary's C structs from the host's values by pointing at their texts instead of
 * copying them. Each view keeps its own argument pointer array, and the exec and file views embed
 * process views for that reason. The source record must therefore stay alive and unchanged for as
 * long as the C struct is read.
 */
#include "program/c_records.h"

#include <optional>
#include <string>

namespace velko::host::program {
namespace {

// The C records type their texts `char*`; the core never writes through them.
char* text(const std::string& s) { return const_cast<char*>(s.c_str()); }
// Only a missing text becomes null; an empty one stays a valid pointer to "".
char* text(const std::optional<std::string>& s) { return s ? text(*s) : nullptr; }
const char* ctext(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

CProcView::CProcView(const daemon::ProcRecord& r) {
  argv_.reserve(r.argv.size());
  for (const auto& a : r.argv) argv_.push_back(text(a));
  record_.pid = r.pid;
  record_.ppid = r.ppid;
  record_.euid = r.euid;
  record_.path = text(r.path);
  // Taken after the loop, once the array no longer grows and cannot move. `data()` of an empty
  // vector need not be null, hence the explicit case.
  record_.argv = argv_.empty() ? nullptr : argv_.data();
  record_.argc = argv_.size();
  record_.signing_id = text(r.signing_id);
  record_.team_id = text(r.team_id);
  record_.platform_binary = r.platform_binary;
  record_.cs_flags = r.cs_flags;
  record_.start_time = r.start_time;
  record_.pgid = r.pgid;
}

CExecView::CExecView(const daemon::ExecRecord& r) : target_(r.target), instigator_(r.instigator) {
  // This copies the C struct but not the argument array: its `argv` still points into `target_`,
  // which has to live as long as this record.
  record_.target = target_.get();
  record_.instigator = instigator_.get();
  // The instigator is filled in either way; this flag tells the reader whether it counts.
  record_.has_instigator = r.has_instigator ? 1 : 0;
  record_.time = r.time;
}

CFileView::CFileView(const daemon::FileRecord& r) : actor_(r.actor) {
  // The kind crosses by number, so the values of `FileKind` must stay equal to the `VELKO_FILE_`
  // constants.
  record_.kind = static_cast<int32_t>(r.kind);
  record_.path = text(r.path);
  record_.path2 = text(r.path2);
  record_.actor = actor_.get();
  record_.time = r.time;
}

velko_start_config make_start_config(const daemon::HostConfig& c, const velko_platform_callbacks& cb) {
  // Zeroed first, so a field not assigned below reads as null or 0.
  velko_start_config s{};
  s.state_db = c.state_db.c_str();
  s.signatures = ctext(c.signatures);
  s.yara = ctext(c.yara_dir);
  s.sigma = c.sigma_dir.c_str();
  s.home = c.home.c_str();
  s.backend_url = ctext(c.backend_url);
  s.join_token = ctext(c.join_token);
  s.hostname = ctext(c.hostname);
  s.owner = ctext(c.owner);
  s.ctx = cb.ctx;
  s.cb_move = cb.cb_move;
  s.cb_restore = cb.cb_restore;
  s.cb_delete = cb.cb_delete;
  s.cb_setxattr = cb.cb_setxattr;
  s.cb_strip_exec = cb.cb_strip_exec;
  s.cb_kill = cb.cb_kill;
  s.cb_isolate = cb.cb_isolate;
  s.cb_notify = cb.cb_notify;
  s.cb_assess_signature = cb.cb_assess_signature;
  s.cb_prepare_scan_thread = cb.cb_prepare_scan_thread;
  s.os_version = c.os_version.c_str();
  return s;
}

}  // namespace velko::host::program
