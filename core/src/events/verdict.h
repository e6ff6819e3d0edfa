// Verdicts (what a detector concluded) and alerts (a verdict acted on and
// recorded), with the Alert JSON format that the store, the backend and the
// control socket share.
//
// Alert JSON: one compact object, keys in this order: id, detector, rule_id,
// title, severity, confidence, subject, mitre (only when not empty), details
// (only when not null), ts (RFC 3339), action. The subject object begins with
// "kind": file {path, sha256 when known}, process {pid, path}, control
// {control}, ai_agent {agent, tool}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "util/datetime.h"
#include "util/json.h"
#include "util/uuid.h"

namespace velko::core::events {

enum class Severity { Info = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };
enum class Action { None = 0, Quarantined = 1, Killed = 2, Isolated = 3, Repaired = 4 };
enum class Detector { Signature = 0, Yara = 1, Sigma = 2, Correlator = 3, Posture = 4, AiAgent = 5, Persistence = 6, Credential = 7 };

// JSON texts ("high", "quarantined", "ai_agent") and their readers.
std::string_view severity_text(Severity s);
std::string_view action_text(Action a);
std::string_view detector_text(Detector d);
std::optional<Severity> parse_severity(std::string_view s);
std::optional<Action> parse_action(std::string_view s);
std::optional<Detector> parse_detector(std::string_view s);
// Variant names for log records ("High", "Killed").
std::string_view severity_name(Severity s);
std::string_view action_name(Action a);

// Confidence a detector derives from severity: 0.3, 0.5, 0.7, 0.85, 0.95.
float confidence_for(Severity s);

struct FileSubject {
  // The file system's bytes, which the response acts on; the JSON writer
  // and the log make the lossy text. A subject read back from JSON holds
  // that text.
  std::string path;
  std::optional<std::string> sha256;
  bool operator==(const FileSubject&) const = default;
};
struct ProcessSubject {
  uint32_t pid = 0;
  std::string path;
  bool operator==(const ProcessSubject&) const = default;
};
struct ControlSubject {
  std::string control;
  bool operator==(const ControlSubject&) const = default;
};
struct AiAgentSubject {
  std::string agent;
  std::string tool;
  bool operator==(const AiAgentSubject&) const = default;
};
using Subject = std::variant<FileSubject, ProcessSubject, ControlSubject, AiAgentSubject>;

// Log form of a subject: variant name and fields, e.g.
// `File { path: "/x", sha256: None }`.
std::string subject_log_text(const Subject& s);

struct Verdict {
  Detector detector = Detector::Signature;
  std::string rule_id;
  std::string title;
  Severity severity = Severity::Info;
  float confidence = 0.0f;
  Subject subject;
  std::vector<std::string> mitre;
  util::Json details;  // an object, or null for none
  util::DateTime ts;

  bool operator==(const Verdict&) const = default;
};

struct Alert {
  util::Uuid id;
  Verdict verdict;
  Action action = Action::None;

  // A fresh version-4 identifier, the verdict moved in, the action.
  static Alert make(Verdict v, Action a);
  bool operator==(const Alert&) const = default;
};

// Writes the subject object / the alert object; fails only when `ts` cannot
// be written in RFC 3339.
void write_subject(util::JsonWriter& w, const Subject& s);
Result<std::string> alert_to_json(const Alert& a);
// Writes the verdict's keys (detector .. ts) into an open object.
Status write_verdict_fields(util::JsonWriter& w, const Verdict& v);

// Readers of the same format (keys in any order, unknown keys ignored,
// repeated keys refused). Errors are Json errors.
Result<Alert> alert_from_json(std::string_view text);
Result<Alert> alert_from_value(const util::Json& v);
Result<Verdict> verdict_from_value(const util::Json& v);
Result<Subject> subject_from_value(const util::Json& v);
Result<Severity> severity_from_value(const util::Json& v);

}  // namespace velko::core::events
