#include "intake.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "handle.h"
#include "util/text.h"

namespace velko::ffi {
namespace {

namespace ev = core::events;
using core::util::DateTime;

// Argument slots made ahead of copying; far above a usual command line.
constexpr uint64_t kArgsReserved = 256;

std::string lossy(const char* s) { return core::util::utf8_lossy(std::string_view(s, std::strlen(s))); }

std::optional<std::string> lossy_opt(const char* s) {
  if (s == nullptr) return std::nullopt;
  return lossy(s);
}

std::optional<ev::EventKind> file_kind(int32_t kind) {
  switch (kind) {
    case VELKO_FILE_CREATED: return ev::EventKind::FileCreate;
    case VELKO_FILE_WRITTEN: return ev::EventKind::FileWrite;
    case VELKO_FILE_RENAMED: return ev::EventKind::FileRename;
    case VELKO_FILE_UNLINKED: return ev::EventKind::FileUnlink;
    case VELKO_FILE_OPENED: return ev::EventKind::FileOpen;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> strict_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s, std::strlen(s));
  if (!core::util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<DateTime> start_time(int64_t unix_seconds) {
  if (unix_seconds < 1 || unix_seconds > DateTime::kMaxUnix) return std::nullopt;
  return DateTime::from_unix(unix_seconds);
}

DateTime event_time(int64_t unix_seconds) {
  if (unix_seconds < DateTime::kMinUnix || unix_seconds > DateTime::kMaxUnix) return DateTime::from_unix(0);
  return DateTime::from_unix(unix_seconds);
}

std::optional<ev::ProcessInfo> proc_info(const velko_proc_record& r) {
  if (r.path == nullptr) return std::nullopt;
  ev::ProcessInfo p;
  p.path = lossy(r.path);
  if (r.argv != nullptr) {
    // `argc` comes from the host together with the vector it describes; the
    // vector is the host's own allocation of exactly that many entries. Room
    // is made ahead for a usual count only, so a wrong count cannot ask for
    // a huge allocation before the first entry is read.
    p.args.reserve(static_cast<size_t>(std::min<uint64_t>(r.argc, kArgsReserved)));
    for (uint64_t i = 0; i < r.argc; ++i) {
      const char* a = r.argv[i];
      p.args.push_back(a == nullptr ? std::string() : lossy(a));
    }
  }
  p.signing_id = lossy_opt(r.signing_id);
  p.team_id = lossy_opt(r.team_id);
  p.platform_binary = r.platform_binary != 0;
  p.cs_flags = r.cs_flags;
  p.start_time = start_time(r.start_time);
  p.pid = static_cast<uint32_t>(r.pid);
  p.ppid = static_cast<uint32_t>(r.ppid);
  p.euid = r.euid;
  p.pgid = static_cast<uint32_t>(r.pgid);
  return p;
}

std::optional<ev::Event> exec_event(const velko_exec_record& r) {
  auto target = proc_info(r.target);
  if (!target) return std::nullopt;
  std::optional<ev::ProcessInfo> instigator;
  if (r.has_instigator != 0) instigator = proc_info(r.instigator);
  return ev::Event(ev::ProcessExec{std::move(*target), std::move(instigator), event_time(r.time)});
}

std::optional<ev::Event> file_event(const velko_file_record& r) {
  if (r.path == nullptr) return std::nullopt;
  // Kinds beyond the five the host produces have no meaning to the core:
  // guessing one would run the wrong detectors.
  auto kind = file_kind(r.kind);
  if (!kind) return std::nullopt;
  auto actor = proc_info(r.actor);
  if (!actor) return std::nullopt;
  // The paths stay the file system's bytes: the scan and the quarantine open
  // them, and a lossy text would name another file (or none).
  std::optional<std::string> dest;
  if (r.path2 != nullptr) dest.emplace(r.path2);
  return ev::Event(ev::FileEvent{*kind, std::string(r.path), std::move(dest), std::move(*actor), event_time(r.time)});
}

std::optional<ev::Event> control_event(const char* name, const char* value, int flag, const DateTime& now) {
  auto n = strict_text(name);
  auto v = strict_text(value);
  if (!n || !v) return std::nullopt;
  return ev::Event(ev::ControlChanged{std::move(*n), std::move(*v), flag != 0, now});
}

}  // namespace velko::ffi

// ---- Exports: feeding the running core ----

using velko::ffi::publish;

extern "C" void velko_push_exec(velko_agent_handle* handle, const velko_exec_record* record) {
  if (handle == nullptr || record == nullptr) return;
  try {
    if (auto e = velko::ffi::exec_event(*record)) publish(*handle, std::move(*e));
  } catch (...) {
    // Out of memory while copying the record: the event is lost, the host
    // goes on.
  }
}

extern "C" void velko_push_file(velko_agent_handle* handle, const velko_file_record* record) {
  if (handle == nullptr || record == nullptr) return;
  try {
    if (auto e = velko::ffi::file_event(*record)) publish(*handle, std::move(*e));
  } catch (...) {
  }
}

extern "C" void velko_push_control(velko_agent_handle* handle, const char* name, const char* value, int flag) {
  if (handle == nullptr) return;
  try {
    if (auto e = velko::ffi::control_event(name, value, flag, velko::core::util::DateTime::now_utc())) {
      publish(*handle, std::move(*e));
    }
  } catch (...) {
  }
}

extern "C" void velko_set_es_active(velko_agent_handle* handle, int active) {
  if (handle == nullptr) return;
  try {
    handle->agent->set_es_active(active != 0);
  } catch (...) {
  }
}
