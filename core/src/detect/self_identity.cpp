#include "detect/self_identity.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace velko::core::detect::selfid {

namespace {

// The installer run of the update: the system's installer executable with
// exactly the arguments the update passes for `package` (argv[0] is not
// looked at: it is whatever name the installer was started under).
bool is_update_installer(const events::ProcessInfo& p, const std::string& package) {
  if (package.empty() || !p.platform_binary || p.path != kSystemInstallerPath) return false;
  const std::vector<std::string> expected = installer_arguments(package);
  return p.args.size() == expected.size() + 1 && std::equal(expected.begin(), expected.end(), p.args.begin() + 1);
}

std::optional<int64_t> start_of(const events::ProcessInfo& p) {
  if (!p.start_time) return std::nullopt;
  return p.start_time->unix_seconds();
}

// A recorded entry describes the parent of a child that started at
// `child_start` only if it did not start later than the child.
bool may_be_parent(const Entry& parent, std::optional<int64_t> child_start) {
  return !(parent.start_unix && child_start && *parent.start_unix > *child_start);
}

}  // namespace

uint64_t unix_seconds_clamped(const util::DateTime& t) {
  int64_t s = t.unix_seconds();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t system_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void SpawnRegistry::register_pid(uint32_t pid, uint64_t now) {
  std::lock_guard lock(mu_);
  std::erase_if(expiry_, [now](const auto& kv) { return kv.second <= now; });
  expiry_[pid] = kGuardAlive;
}

void SpawnRegistry::release(uint32_t pid, uint64_t now) {
  std::lock_guard lock(mu_);
  expiry_[pid] = now > kGuardAlive - kSpawnGraceSeconds ? kGuardAlive - 1 : now + kSpawnGraceSeconds;
}

bool SpawnRegistry::is_ours(uint32_t pid, uint64_t now) const {
  std::lock_guard lock(mu_);
  auto it = expiry_.find(pid);
  return it != expiry_.end() && now < it->second;
}

size_t SpawnRegistry::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

std::vector<std::string> installer_arguments(const std::string& package) {
  return {"-pkg", package, "-target", "/"};
}

void MaintenanceWindow::begin(uint64_t seconds, uint64_t now, std::string package) {
  uint64_t until = seconds > UINT64_MAX - now ? UINT64_MAX : now + seconds;
  {
    std::lock_guard lock(mu_);
    package_ = std::move(package);
  }
  until_.store(until);
}

std::string MaintenanceWindow::package() const {
  std::lock_guard lock(mu_);
  return package_;
}

SpawnRegistry& process_spawn_registry() {
  static SpawnRegistry registry;
  return registry;
}

MaintenanceWindow& process_maintenance_window() {
  static MaintenanceWindow window;
  return window;
}

void begin_maintenance(uint64_t seconds, const std::string& package) {
  process_maintenance_window().begin(seconds, system_unix_seconds(), package);
}

bool spawned_is_ours(uint32_t pid) { return process_spawn_registry().is_ours(pid, system_unix_seconds()); }

SpawnGuard::SpawnGuard(uint32_t pid) : SpawnGuard(pid, process_spawn_registry(), system_unix_seconds) {}

SpawnGuard::SpawnGuard(uint32_t pid, SpawnRegistry& registry, Clock clock)
    : pid_(pid), registry_(&registry), clock_(std::move(clock)) {
  registry_->register_pid(pid_, clock_());
}

SpawnGuard::~SpawnGuard() {
  if (registry_ != nullptr) registry_->release(pid_, clock_());
}

SpawnGuard::SpawnGuard(SpawnGuard&& other) noexcept
    : pid_(other.pid_), registry_(std::exchange(other.registry_, nullptr)), clock_(std::move(other.clock_)) {}

SelfIdentity::SelfIdentity(uint32_t own_pid)
    : SelfIdentity(own_pid, static_cast<uint32_t>(getpgrp()), process_spawn_registry(), process_maintenance_window()) {}

SelfIdentity::SelfIdentity(uint32_t own_pid, uint32_t own_pgid, SpawnRegistry& spawned, MaintenanceWindow& maintenance)
    : own_pid_(own_pid),
      leads_group_(own_pid == own_pgid),
      pgid_(own_pgid),
      spawned_(&spawned),
      maintenance_(&maintenance) {
  insert(own_pid_, 0, true);
}

void SelfIdentity::insert(uint32_t pid, uint32_t ppid, bool own, std::optional<int64_t> start_unix) {
  std::lock_guard lock(mu_);
  if (lineage_.size() >= kLineageCapacity) {
    std::erase_if(lineage_, [](const auto& kv) { return !kv.second.own; });
    if (lineage_.size() >= kLineageCapacity) {
      // Only own entries are left and they fill the map: start over, but the
      // daemon itself stays known, or its children would stop being own.
      std::optional<Entry> self;
      if (auto it = lineage_.find(own_pid_); it != lineage_.end()) self = it->second;
      lineage_.clear();
      lineage_[own_pid_] = self.value_or(Entry{0, true, std::nullopt});
    }
  }
  lineage_[pid] = Entry{ppid, own, start_unix};
}

std::optional<Entry> SelfIdentity::lookup(uint32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = lineage_.find(pid);
  if (it == lineage_.end()) return std::nullopt;
  return it->second;
}

size_t SelfIdentity::lineage_size() const {
  std::lock_guard lock(mu_);
  return lineage_.size();
}

bool SelfIdentity::signed_by_us_at(const events::ProcessInfo& p, uint64_t now) const {
  // A team identifier proves the maker only with a signature behind it.
  if (p.team_id && *p.team_id == kMakerTeamId && p.signing().trusted_identity()) return true;
  if (!maintenance_->is_open(now)) return false;
  // Only the system's installer on the package the update passed is exempt:
  // words in a path or an argument can be put there by any process.
  return is_update_installer(p, maintenance_->package());
}

bool SelfIdentity::is_signed_by_us(const events::ProcessInfo& process, const util::DateTime& now) const {
  return signed_by_us_at(process, unix_seconds_clamped(now));
}

bool SelfIdentity::is_self_at(const events::ProcessInfo& p, uint64_t now) const {
  // The daemon itself: its pid cannot be reused while it runs.
  if (p.pid == own_pid_) return true;
  if (signed_by_us_at(p, now)) return true;
  if (spawned_->is_ours(p.pid, now)) return true;
  if (leads_group_ && p.pgid != 0 && p.pgid == pgid_) return true;
  uint32_t a = p.ppid;
  std::optional<int64_t> child_start = start_of(p);
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    if (a == 0 || a == 1) return false;
    if (spawned_->is_ours(a, now)) return true;
    std::optional<Entry> e = lookup(a);
    if (!e) return false;
    // A parent recorded as starting after its child is a later process that
    // reused the pid: the real parent is unknown.
    if (!may_be_parent(*e, child_start)) return false;
    if (e->own) return true;
    a = e->ppid;
    if (e->start_unix) child_start = e->start_unix;
  }
  return false;
}

bool SelfIdentity::is_self(const events::ProcessInfo& process, const util::DateTime& now) const {
  return is_self_at(process, unix_seconds_clamped(now));
}

void SelfIdentity::observe(const events::ProcessInfo& target, const std::optional<events::ProcessInfo>& instigator,
                           const util::DateTime& now) {
  uint64_t t = unix_seconds_clamped(now);
  if (instigator) {
    bool own = false;
    std::optional<int64_t> start = start_of(*instigator);
    if (auto e = lookup(instigator->pid); e && e->own) {
      // The same process only when the start times agree (or one is unknown).
      own = !(e->start_unix && start && *e->start_unix != *start);
    }
    if (!own) own = signed_by_us_at(*instigator, t);
    insert(instigator->pid, instigator->ppid, own, start);
  }
  insert(target.pid, target.ppid, is_self_at(target, t), start_of(target));
}

bool SelfIdentity::observe_event(const events::Event& event, const util::DateTime& now) {
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::ControlChanged>) {
          return false;
        } else if constexpr (std::is_same_v<T, events::FileEvent>) {
          return is_self(e.actor, now);
        } else {
          observe(e.target, e.instigator, now);
          return is_self(e.target, now);
        }
      },
      event);
}

}  // namespace velko::core::detect::selfid
