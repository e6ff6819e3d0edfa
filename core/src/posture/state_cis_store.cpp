/*
 * Implements the CIS store on top of the shared `State`. Control operations go through the state
 * store's own methods, while baselines are read and written with SQL on the connection it hands
 * out. Errors from either pass unchanged to the caller.
 */
#include "posture/state_cis_store.h"

namespace velko::core::posture {

Status StateCisStore::observe_control(std::string_view control, std::string_view value, bool compliant,
                                      const util::DateTime& at) {
  // Only an error is passed on; the value of a successful call is dropped.
  VELKO_TRY(state_->observe_control(control, value, compliant, at));
  return ok_status();
}

Result<uint64_t> StateCisStore::prune_controls(std::string_view prefix, const std::vector<std::string>& keep) {
  return state_->prune_controls(prefix, keep);
}

// Fetches all controls and searches them in turn. An unknown control is an empty optional, not an
// error.
Result<std::optional<std::string>> StateCisStore::control_value(std::string_view control) {
  VELKO_ASSIGN_OR_RETURN(auto all, state_->controls());
  for (auto& c : all)
    if (c.control == control) return std::optional<std::string>(std::move(c.value));
  return std::optional<std::string>();
}

Result<std::optional<std::string>> StateCisStore::cis_baseline(std::string_view rule_id) {
  // `conn` is declared before the statement, so the statement is destroyed first.
  VELKO_ASSIGN_OR_RETURN(auto conn, state_->conn());
  VELKO_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT value FROM cis_baseline WHERE rule_id = ?1"));
  VELKO_TRY(st.bind_all(rule_id));
  VELKO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  VELKO_ASSIGN_OR_RETURN(auto value, st.text(0));
  return std::optional<std::string>(std::move(value));
}

// A second baseline for the same rule replaces both the value and its capture time.
Status StateCisStore::put_cis_baseline(std::string_view rule_id, std::string_view value, const util::DateTime& at) {
  VELKO_ASSIGN_OR_RETURN(auto conn, state_->conn());
  return conn->execute(
      "INSERT INTO cis_baseline (rule_id, value, captured_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(rule_id) DO UPDATE SET value = excluded.value, captured_at = excluded.captured_at",
      rule_id, value, util::to_stored_text(at));
}

Result<int64_t> StateCisStore::cis_baseline_count() {
  VELKO_ASSIGN_OR_RETURN(auto conn, state_->conn());
  return conn->query_i64("SELECT COUNT(*) FROM cis_baseline");
}

}  // namespace velko::core::posture
