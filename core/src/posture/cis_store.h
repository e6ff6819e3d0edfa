// What the CIS engine keeps in the state store: control states (one per rule
// and the active profile) and the baselines of the rules (table
// `cis_baseline`). The daemon's implementation runs on the state store's
// single connection; tests may put a fake in its place.
//
// Thread-safety: implementations are called from one thread at a time per
// engine, but several engines may share one store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "util/datetime.h"

namespace velko::core::posture {

class CisStore {
 public:
  virtual ~CisStore() = default;

  // Records the control's observed value (a changed value starts a new
  // `since` and a history row). Errors: Db.
  virtual Status observe_control(std::string_view control, std::string_view value, bool compliant,
                                 const util::DateTime& at) = 0;
  // Deletes the controls whose name starts with `prefix` and is not in
  // `keep`; returns how many. Errors: Db.
  virtual Result<uint64_t> prune_controls(std::string_view prefix, const std::vector<std::string>& keep) = 0;
  // The stored value of one control; nothing when there is none. Errors: Db.
  virtual Result<std::optional<std::string>> control_value(std::string_view control) = 0;

  // The stored baseline value of a rule; nothing when there is none.
  virtual Result<std::optional<std::string>> cis_baseline(std::string_view rule_id) = 0;
  // Inserts the rule's baseline, or replaces its value and capture time.
  virtual Status put_cis_baseline(std::string_view rule_id, std::string_view value, const util::DateTime& at) = 0;
  // Number of stored baselines.
  virtual Result<int64_t> cis_baseline_count() = 0;
};

}  // namespace velko::core::posture
