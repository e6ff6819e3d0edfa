/*
 * Converts an AiAction to JSON text and back. Writing goes through `write_record`, which
 * `ai_action_to_json` wraps with a writer of its own. Reading runs from text to parsed value to
 * fields, and the first step that fails returns its error instead of a partly filled action. The
 * phase is taken as given, without a check against the two known values.
 */
#include "state/ai_action.h"

namespace velko::core::state {

std::string default_phase() { return std::string(kPhaseCompleted); }

void write_record(util::JsonWriter& w, const AiAction& a) {
  w.begin_object()
      .key("ts").i64(a.ts)
      .key("agent").str(a.agent)
      .key("tool").str(a.tool)
      .key("summary").str(a.summary)
      .key("cwd").opt_str(a.cwd)
      .key("session").opt_str(a.session)
      .key("phase").str(a.phase)
      .end_object();
}

const std::vector<std::string_view>& ai_action_keys() {
  // The order of `write_record` above; a test holds the two together.
  static const std::vector<std::string_view> keys = {"ts", "agent", "tool", "summary", "cwd", "session", "phase"};
  return keys;
}

std::string ai_action_to_json(const AiAction& a) {
  util::JsonWriter w;
  write_record(w, a);
  return std::move(w).text();
}

Result<AiAction> ai_action_from_value(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct AiAction"));
  AiAction a;
  VELKO_ASSIGN_OR_RETURN(a.ts, f.i64("ts"));
  VELKO_ASSIGN_OR_RETURN(a.agent, f.str("agent"));
  VELKO_ASSIGN_OR_RETURN(a.tool, f.str("tool"));
  VELKO_ASSIGN_OR_RETURN(a.summary, f.str("summary"));
  VELKO_ASSIGN_OR_RETURN(a.cwd, f.opt_str("cwd"));
  VELKO_ASSIGN_OR_RETURN(a.session, f.opt_str("session"));
  // Without the key, `a.phase` keeps the value its member initializer gave it.
  if (f.has("phase")) {
    VELKO_ASSIGN_OR_RETURN(a.phase, f.str("phase"));
  }
  return a;
}

Result<AiAction> ai_action_from_json(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(auto v, util::parse_strict(text));
  return ai_action_from_value(v);
}

}  // namespace velko::core::state
