// The AI-assistant tool calls and the two alert operations their intake uses.
#include "state/state.h"
#include "util/text.h"

namespace velko::core::state {

namespace {

// Rows kept by the retention of record_ai_action.
constexpr int64_t kAiActionsKept = 2000;
// Assistant alerts of one rule searched for a matching summary.
constexpr int64_t kAiAlertsSearched = 10;
// Newest Sigma alerts searched for a command already covered.
constexpr int64_t kSigmaAlertsSearched = 30;

// Shared by both methods that add a row; each passes its values in this column order.
constexpr const char* kInsertAction =
    "INSERT INTO ai_actions (ts, agent, tool, summary, cwd, session, phase) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

Status State::record_ai_action(const AiAction& a) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute(kInsertAction, a.ts, a.agent, a.tool, a.summary, a.cwd, a.session, a.phase));
  // The bound is worked out from the highest id, not from a row count. With a highest id of 2500,
  // ids up to 500 go and 501 to 2500 stay; with a highest id of 10 the bound is -1990 and nothing
  // is deleted.
  return c->execute("DELETE FROM ai_actions WHERE id <= (SELECT MAX(id) FROM ai_actions) - ?1", kAiActionsKept);
}

// Turns the newest matching attempt into a completed action, so that one call does not show up
// twice. The updated row takes the new time but keeps the agent and cwd reported with the attempt.
// `IS` is used for the session because `=` would never match two nulls.
Status State::complete_ai_action(const AiAction& a) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_TRY(c->execute(
      "UPDATE ai_actions SET phase = 'completed', ts = ?1 WHERE id = "
      "(SELECT id FROM ai_actions WHERE phase = 'attempted' AND tool = ?2 AND summary = ?3 AND session IS ?4 "
      "ORDER BY id DESC LIMIT 1)",
      a.ts, a.tool, a.summary, a.session));
  // No attempt was waiting, so the completion gets a row of its own, with the phase fixed here
  // whatever `a.phase` says. This path does not trim the table; the next `record_ai_action` does.
  if (c->changes() > 0) return {};
  return c->execute(kInsertAction, a.ts, a.agent, a.tool, a.summary, a.cwd, a.session, kPhaseCompleted);
}

// Newest is judged by id, the order of insertion, since `complete_ai_action` rewrites ts. An empty
// optional means that no row matches, which is not an error.
Result<std::optional<std::string>> State::latest_ai_action_phase(std::string_view tool, std::string_view summary,
                                                                 const std::optional<std::string>& session) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT phase FROM ai_actions WHERE tool = ?1 AND summary = ?2 "
                                             "AND session IS ?3 ORDER BY id DESC LIMIT 1"));
  VELKO_TRY(st.bind_all(tool, summary, session));
  VELKO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  VELKO_ASSIGN_OR_RETURN(auto phase, st.text(0));
  return std::optional<std::string>(std::move(phase));
}

Result<std::vector<AiAction>> State::recent_ai_actions(uint32_t limit) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT ts, agent, tool, summary, cwd, session, phase FROM ai_actions "
                                             "ORDER BY ts DESC, id DESC LIMIT ?1"));
  // Widening from 32 bits cannot give a negative number, which SQLite would read as no limit.
  VELKO_TRY(st.bind_all(static_cast<int64_t>(limit)));
  std::vector<AiAction> out;
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    AiAction a;
    VELKO_ASSIGN_OR_RETURN(a.ts, st.i64(0));
    VELKO_ASSIGN_OR_RETURN(a.agent, st.text(1));
    VELKO_ASSIGN_OR_RETURN(a.tool, st.text(2));
    VELKO_ASSIGN_OR_RETURN(a.summary, st.text(3));
    VELKO_ASSIGN_OR_RETURN(a.cwd, st.opt_text(4));
    VELKO_ASSIGN_OR_RETURN(a.session, st.opt_text(5));
    VELKO_ASSIGN_OR_RETURN(a.phase, st.text(6));
    out.push_back(std::move(a));
  }
}

// Collects the candidates first and changes one afterwards, so the SELECT is finished before the
// same table is updated. Only the newest alert with this summary is rewritten; the result is false
// when none of those searched has it.
Result<bool> State::mark_ai_alert_completed(std::string_view rule_id, std::string_view summary) {
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  std::vector<std::pair<std::string, std::string>> rows;  // id, body
  {
    VELKO_ASSIGN_OR_RETURN(auto st, c->prepare("SELECT id, body FROM alerts WHERE detector = 'ai_agent' "
                                               "AND rule_id = ?1 ORDER BY ts DESC LIMIT ?2"));
    VELKO_TRY(st.bind_all(rule_id, kAiAlertsSearched));
    for (;;) {
      VELKO_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      VELKO_ASSIGN_OR_RETURN(auto id, st.text(0));
      VELKO_ASSIGN_OR_RETURN(auto body, st.text(1));
      rows.emplace_back(std::move(id), std::move(body));
    }
  }
  for (auto& [id, body] : rows) {
    // A body that does not parse ends the search with an error, while one that parses but has
    // another shape is passed over.
    VELKO_ASSIGN_OR_RETURN(auto v, util::parse_strict(body));
    if (!v.is_object()) continue;
    auto details = v.find("details");
    if (details == v.end() || !details->is_object()) continue;
    auto s = details->find("summary");
    if (s == details->end() || !s->is_string() || s->get_ref<const std::string&>() != summary) continue;
    // ordered_json keeps member order: an existing "phase" is replaced in
    // place, a new one is appended last.
    (*details)["phase"] = std::string(kPhaseCompleted);
    VELKO_TRY(c->execute("UPDATE alerts SET body = ?2 WHERE id = ?1", id, util::to_json_text(v)));
    return true;
  }
  return false;
}

// Looks for the text anywhere in the stored JSON body, not in one particular field. Both sides go
// through the same UTF-8 repair and lowercasing, so the comparison ignores the case of letters
// that `to_lower` handles.
Result<bool> State::recent_sigma_alert_like(std::string_view text) {
  const std::string needle = util::to_lower(util::utf8_lossy(text));
  VELKO_ASSIGN_OR_RETURN(auto c, conn());
  VELKO_ASSIGN_OR_RETURN(auto st,
                         c->prepare("SELECT body FROM alerts WHERE detector = 'sigma' ORDER BY ts DESC LIMIT ?1"));
  VELKO_TRY(st.bind_all(kSigmaAlertsSearched));
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return false;
    VELKO_ASSIGN_OR_RETURN(auto body, st.text(0));
    if (util::to_lower(util::utf8_lossy(body)).find(needle) != std::string::npos) return true;
  }
}

}  // namespace velko::core::state
