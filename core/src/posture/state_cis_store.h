// The daemon's `CisStore`: control states through the state store's own
// operations, baselines in its table `cis_baseline` on the store's single
// connection (each statement under the store's lock).
#pragma once

#include <memory>

#include "posture/cis_store.h"
#include "state/state.h"

namespace velko::core::posture {

class StateCisStore final : public CisStore {
 public:
  explicit StateCisStore(std::shared_ptr<state::State> state) : state_(std::move(state)) {}

  Status observe_control(std::string_view control, std::string_view value, bool compliant,
                         const util::DateTime& at) override;
  Result<uint64_t> prune_controls(std::string_view prefix, const std::vector<std::string>& keep) override;
  Result<std::optional<std::string>> control_value(std::string_view control) override;
  Result<std::optional<std::string>> cis_baseline(std::string_view rule_id) override;
  Status put_cis_baseline(std::string_view rule_id, std::string_view value, const util::DateTime& at) override;
  Result<int64_t> cis_baseline_count() override;

 private:
  std::shared_ptr<state::State> state_;
};

}  // namespace velko::core::posture
