// The controls the agent records about itself for each heartbeat, and the
// bounding of the store's growth.
#include <spdlog/spdlog.h>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agent/read_models.h"
#include "detect/hashcache.h"
#include "detect/pipeline.h"

namespace velko::core::agent {

namespace {

// Delivered outbox rows are kept this long for diagnosis.
constexpr int64_t kOutboxRetentionSecs = 604800;
// Rows the hash-verdict cache keeps at most (allowed rows are never pruned).
constexpr uint64_t kHashCacheMaxRows = 1000000;
// Alerts are kept this long, and at most this many.
constexpr int64_t kAlertRetentionSecs = 7776000;
constexpr uint64_t kAlertMaxRows = 50000;

util::DateTime seconds_before(const util::DateTime& now, int64_t secs) {
  return util::DateTime::from_unix(now.unix_seconds() - secs);
}

}  // namespace

void Agent::record_protection_controls() {
  const util::DateTime now = util::DateTime::now_utc();
  const auto bundle = content();
  // A failed recording of one control is ignored; the next is still recorded.
  auto observe = [&](std::string_view control, std::string_view value, bool compliant) {
    (void)state_->observe_control(control, value, compliant, now);
  };

  const size_t n = bundle->rules ? bundle->rules->size() : 0;
  const bool self_test_ok = bundle->rules && !bundle->rules->self_test().has_value();
  observe("protection.rules", rules_control_value(n, self_test_ok), n >= kMinSigmaRules && self_test_ok);

  // Isolation that failed to re-apply is not reported as in force.
  if (!is_isolated()) {
    observe("host.isolated", "off", true);
  } else if (isolation_retry_.load()) {
    observe("host.isolated", "failed", false);
  } else {
    observe("host.isolated", "on", true);
  }
  const bool realtime = realtime_active();
  observe("protection.realtime", realtime ? "on" : "off", realtime);
  const bool fda = internal::can_open_for_reading(options_.tcc_db);
  observe("protection.full_disk_access", fda ? "on" : "off", fda);

  for (const auto& [name, control] : {std::pair{"firewall", "protection.firewall"},
                                      std::pair{"filevault", "protection.filevault"}}) {
    if (auto reported = controls_.latest(name)) observe(control, reported->value, reported->compliant);
  }
}

void Agent::record_ai_inventory() {
  const util::DateTime now = util::DateTime::now_utc();
  const inventory::AiInventory inv = inventory::scan(internal::inventory_homes(options_));
  (void)state_->observe_control("ai.agents", ai_agents_control_value(inv), true, now);
  const std::string external = mcp_external_control_value(inv);
  (void)state_->observe_control("ai.mcp_external", external, external == "none", now);
}

void Agent::maintenance() {
  const util::DateTime now = util::DateTime::now_utc();
  if (auto r = state_->outbox_prune(seconds_before(now, kOutboxRetentionSecs)); !r.ok()) {
    spdlog::warn("outbox prune failed error={}", r.error().text());
  }
  const auto bundle = content();
  detect::HashCache cache(*state_, detect::content_version(bundle->sigs.get(), bundle->yara.get()),
                          static_cast<int64_t>(kHashCacheMaxAgeSeconds));
  if (auto r = cache.prune(now, kHashCacheMaxRows); !r.ok()) {
    spdlog::warn("hash cache prune failed error={}", r.error().text());
  }
  auto removed = state_->alerts_prune(seconds_before(now, kAlertRetentionSecs), kAlertMaxRows);
  if (!removed.ok()) {
    spdlog::warn("alert prune failed error={}", removed.error().text());
  } else if (removed.value() > 0) {
    spdlog::info("alert retention applied removed={}", removed.value());
  }
}

}  // namespace velko::core::agent
