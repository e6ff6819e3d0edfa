// The agent's side of the AI-assistant tool-call intake: recording each
// reported call, the immediate judgement with its alert, and the queries the
// control socket uses to decide on a held-back verdict. These alerts pass
// neither the repeat gate nor the responder; their action is always none.
#include "agent/agent.h"
#include "detect/ai_agent.h"

namespace velko::core::agent {

Result<std::vector<events::Alert>> Agent::ingest_ai_action(const state::AiAction& action, const util::DateTime& now) {
  if (action.phase == state::kPhaseCompleted) {
    VELKO_TRY(state_->complete_ai_action(action));
    if (auto v = detect::ai_agent::evaluate(action, now)) {
      // The alert of the attempted call carries the masked summary, so it is
      // looked up by that form. A failure only leaves the alert unmarked.
      (void)state_->mark_ai_alert_completed(v->rule_id, detect::ai_agent::recorded_summary(action.summary));
    }
    return std::vector<events::Alert>{};
  }
  VELKO_TRY(state_->record_ai_action(action));
  auto verdict = detect::ai_agent::evaluate(action, now);
  if (!verdict) return std::vector<events::Alert>{};
  VELKO_ASSIGN_OR_RETURN(events::Alert alert, emit_ai_alert(std::move(*verdict)));
  return std::vector<events::Alert>{std::move(alert)};
}

std::optional<std::pair<events::Verdict, std::string>> Agent::deferred_ai_verdict(const state::AiAction& action,
                                                                                 const util::DateTime& now) {
  if (action.phase != state::kPhaseAttempted) return std::nullopt;
  return detect::ai_agent::evaluate_deferred(action, now);
}

Result<events::Alert> Agent::emit_ai_alert(events::Verdict verdict) {
  bus_.publish_verdict(verdict);
  events::Alert alert = events::Alert::make(std::move(verdict), events::Action::None);
  VELKO_TRY(state_->insert_alert(alert));
  bus_.publish_alert(alert);
  return alert;
}

bool Agent::ai_action_completed(const std::string& tool, const std::string& summary,
                                const std::optional<std::string>& session) {
  auto phase = state_->latest_ai_action_phase(tool, summary, session);
  return phase.ok() && phase.value() && *phase.value() == state::kPhaseCompleted;
}

bool Agent::sigma_covered(const std::string& text) {
  auto covered = state_->recent_sigma_alert_like(text);
  return covered.ok() && covered.value();
}

}  // namespace velko::core::agent
