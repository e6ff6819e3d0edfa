// The AI-assistant action detector: judges one tool call that a coding
// assistant reported (reading secrets, writing persistence items, destructive
// shell commands, tampering with security tooling, piping a downloaded
// script into a shell).
//
// `evaluate` is the immediate judgement of every reported call;
// `evaluate_deferred` the second judgement of shell calls in phase
// "attempted". Both accept any record with the fields `agent`, `tool`,
// `summary` (texts) and `cwd` (optional text), such as the stored AI-action
// record, or an `ActionFields` view.
//
// Verdict details carry the summary with command-line secrets masked
// (`recorded_summary`); code that later looks an assistant alert up by its
// summary must compare against that form.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "events/verdict.h"
#include "util/datetime.h"

namespace velko::core::detect::ai_agent {

// The fields of one reported tool call that the rules read. Views; the
// referenced texts must outlive the call.
struct ActionFields {
  std::string_view agent;
  std::string_view tool;
  std::string_view summary;
  std::optional<std::string_view> cwd;
};

template <typename A>
ActionFields fields_of(const A& action) {
  std::optional<std::string_view> cwd;
  if (action.cwd) cwd = std::string_view(*action.cwd);
  return ActionFields{action.agent, action.tool, action.summary, cwd};
}

std::optional<events::Verdict> evaluate(const ActionFields& action, const util::DateTime& now);

// The deferred verdict with its category: "shell" for the remote-code rule,
// "secret" for the secret-read rule; the word a recent Sigma alert must
// mention for the verdict to count as already covered.
std::optional<std::pair<events::Verdict, std::string>> evaluate_deferred(const ActionFields& action,
                                                                         const util::DateTime& now);

template <typename A>
  requires(!std::is_same_v<A, ActionFields>)
std::optional<events::Verdict> evaluate(const A& action, const util::DateTime& now) {
  return evaluate(fields_of(action), now);
}

template <typename A>
  requires(!std::is_same_v<A, ActionFields>)
std::optional<std::pair<events::Verdict, std::string>> evaluate_deferred(const A& action,
                                                                         const util::DateTime& now) {
  return evaluate_deferred(fields_of(action), now);
}

// True when a segment of the lower-cased shell command runs a file reader
// ("cat", "grep", ...) on a secret path. The immediate check (`deferred`
// false) looks at bare relative names such as .env; the deferred check at
// absolute, home-relative and dotted paths such as ~/.ssh/id_rsa.
bool bash_secret_read(std::string_view lower_command, bool deferred);

// The summary as it goes into verdict details: secrets masked.
std::string recorded_summary(std::string_view summary);

// Builds the verdict of one rule for one action.
events::Verdict verdict(std::string rule_id, std::string title, events::Severity severity,
                        std::vector<std::string> mitre, const ActionFields& action, const util::DateTime& now);

}  // namespace velko::core::detect::ai_agent
