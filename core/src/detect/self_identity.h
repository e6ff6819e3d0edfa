// Recognition of the agent's own processes, so that the agent raises no
// alerts about its own work.
//
// A process is own when it is signed by the maker (team identifier plus a
// valid, not ad-hoc signature), when the system package installer runs the
// agent's own update package during the maintenance window that the update
// opened for that package (what the install starts is own by the lineage
// walk below), when a `SpawnGuard`
// registered its pid, when it is in the daemon's process group (only when the
// daemon leads its group), or when one of its first six ancestors is recorded
// as own in the lineage that `SelfIdentity` learns from exec events.
//
// Lineage entries carry the process start time when the event has one: a
// recorded parent that started after its child is a later process that
// reused the pid, and is not the child's parent.
//
// Time is an input: every decision takes `now` from its caller. The
// process-wide `process_spawn_registry()` and `process_maintenance_window()`
// are used by the guard and window helpers that read the system clock.
//
// Thread-safety: all types here are safe to use from any thread. The lineage
// has its own mutex, taken once per insert or lookup; the spawn registry has
// one mutex; the maintenance deadline is a sequentially consistent atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/event.h"
#include "events/process.h"
#include "util/datetime.h"

namespace velko::core::detect::selfid {

// The maker's code-signing team identifier (exact, case-sensitive).
inline constexpr std::string_view kMakerTeamId = "VLK7TEAM42";
// The system package installer; only it is exempt during maintenance, and
// only while it runs exactly `installer_arguments` of the window's package.
inline constexpr std::string_view kSystemInstallerPath = "/usr/sbin/installer";
// Lineage bound: at this size the not-own entries are dropped, then all.
inline constexpr size_t kLineageCapacity = 8'192;
// Ancestor steps of the lineage walk.
inline constexpr int kMaxAncestorSteps = 6;
// A spawned pid stays own this long after its guard is destroyed.
inline constexpr uint64_t kSpawnGraceSeconds = 300;
// Expiry of a registration whose guard still lives.
inline constexpr uint64_t kGuardAlive = UINT64_MAX;

// Whole Unix seconds of `t`; a time before 1970 counts as 0.
uint64_t unix_seconds_clamped(const util::DateTime& t);
// The system clock in whole Unix seconds (0 before 1970).
uint64_t system_unix_seconds();

// Pids of child processes that the agent started, own while their guard
// lives and for `kSpawnGraceSeconds` after.
class SpawnRegistry {
 public:
  // Drops registrations that expired at or before `now`, then registers
  // `pid` until `release`.
  void register_pid(uint32_t pid, uint64_t now);
  // Starts the grace period of `pid`: own until now + kSpawnGraceSeconds.
  void release(uint32_t pid, uint64_t now);
  // True when `pid` is registered and `now` is before its expiry.
  bool is_ours(uint32_t pid, uint64_t now) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, uint64_t> expiry_;  // guarded by mu_
};

// The arguments after argv[0] with which the agent's update runs the system
// installer on `package`; the update builds its installer run from this.
std::vector<std::string> installer_arguments(const std::string& package);

// The window during which the system installer, run on the agent's own
// package, counts as own.
class MaintenanceWindow {
 public:
  // Opens the window until now + seconds for the install of `package` (the
  // path the update hands to the installer), replacing any earlier deadline,
  // also with an earlier one, and any earlier package.
  void begin(uint64_t seconds, uint64_t now, std::string package = {});
  bool is_open(uint64_t now) const { return now < until_.load(); }
  uint64_t until() const { return until_.load(); }
  // The package of the install the window was last opened for; empty when
  // none was named, and then no installer run is exempt.
  std::string package() const;

 private:
  std::atomic<uint64_t> until_{0};
  mutable std::mutex mu_;
  std::string package_;  // guarded by mu_
};

// The process-wide instances, created on first use.
SpawnRegistry& process_spawn_registry();
MaintenanceWindow& process_maintenance_window();

// Opens the process-wide maintenance window for `seconds` from the system
// clock, for the install of `package`.
void begin_maintenance(uint64_t seconds, const std::string& package = {});
// `pid` is registered in the process-wide registry, by the system clock.
bool spawned_is_ours(uint32_t pid);

// Marks a child pid as own while it lives; destroying it starts the pid's
// grace period. Not copyable; movable.
class SpawnGuard {
 public:
  using Clock = std::function<uint64_t()>;

  // Registers in the process-wide registry by the system clock.
  explicit SpawnGuard(uint32_t pid);
  // Registers in `registry` (which must outlive the guard) by `clock`.
  SpawnGuard(uint32_t pid, SpawnRegistry& registry, Clock clock);
  ~SpawnGuard();
  SpawnGuard(SpawnGuard&& other) noexcept;
  SpawnGuard& operator=(SpawnGuard&&) = delete;
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;

  uint32_t pid() const { return pid_; }

 private:
  uint32_t pid_;
  SpawnRegistry* registry_;  // null after a move
  Clock clock_;
};

// One lineage record.
struct Entry {
  uint32_t ppid = 0;
  bool own = false;
  std::optional<int64_t> start_unix;  // process start time when known
};

class SelfIdentity {
 public:
  // The daemon's identity: its pid and the system's process-group id of the
  // calling process, with the process-wide registry and window.
  explicit SelfIdentity(uint32_t own_pid);
  // Everything given; `spawned` and `maintenance` must outlive this object.
  SelfIdentity(uint32_t own_pid, uint32_t own_pgid, SpawnRegistry& spawned, MaintenanceWindow& maintenance);

  // Records or overwrites one lineage entry, pruning first when the map is
  // at its bound (not-own entries, then all but the daemon's own entry).
  void insert(uint32_t pid, uint32_t ppid, bool own, std::optional<int64_t> start_unix = std::nullopt);
  std::optional<Entry> lookup(uint32_t pid) const;
  size_t lineage_size() const;

  // Signed by the maker, or the system installer running the agent's own
  // package while the maintenance window for it is open.
  bool is_signed_by_us(const events::ProcessInfo& process, const util::DateTime& now) const;
  // The own-process test; records nothing.
  bool is_self(const events::ProcessInfo& process, const util::DateTime& now) const;
  // Records the lineage of one exec (the instigator first, then the target).
  void observe(const events::ProcessInfo& target, const std::optional<events::ProcessInfo>& instigator,
               const util::DateTime& now);
  // The entry point for every event: true when the event belongs to the agent
  // and is to be skipped. Exec events are recorded; control events are never
  // own.
  bool observe_event(const events::Event& event, const util::DateTime& now);

 private:
  bool is_self_at(const events::ProcessInfo& process, uint64_t now) const;
  bool signed_by_us_at(const events::ProcessInfo& process, uint64_t now) const;

  uint32_t own_pid_;
  bool leads_group_;
  uint32_t pgid_;
  SpawnRegistry* spawned_;
  MaintenanceWindow* maintenance_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> lineage_;  // guarded by mu_
};

}  // namespace velko::core::detect::selfid
