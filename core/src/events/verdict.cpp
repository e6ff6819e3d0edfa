/*
 * Turns verdicts and alerts into their JSON and log texts, and JSON back into the types. The
 * numeric value of an enum is its position in a name table, so writing indexes the table and
 * reading searches the same one. Writing runs from alert_to_json through write_verdict_fields to
 * write_subject on one shared writer. Reading runs from alert_from_json through alert_from_value
 * and verdict_from_value to subject_from_value, and the first error ends it.
 */
#include "events/verdict.h"

#include <array>

#include <fmt/format.h>

#include "util/text.h"

namespace velko::core::events {

namespace {

// The order has to follow the enumerators' numbers: Severity::High is 3 and kSeverity[3] is
// "high". A new enumerator needs an entry at its own position in both the text table and the name
// table.
constexpr std::array<std::string_view, 5> kSeverity = {"info", "low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 5> kSeverityName = {"Info", "Low", "Medium", "High", "Critical"};
constexpr std::array<std::string_view, 5> kAction = {"none", "quarantined", "killed", "isolated", "repaired"};
constexpr std::array<std::string_view, 5> kActionName = {"None", "Quarantined", "Killed", "Isolated", "Repaired"};
constexpr std::array<std::string_view, 8> kDetector = {"signature", "yara",    "sigma",       "correlator",
                                                       "posture",   "ai_agent", "persistence", "credential"};
// No enum stands behind this table. The positions are the case numbers in subject_from_value, and
// write_subject spells the same four texts as literals, so a change has to be made in all three
// places.
constexpr std::array<std::string_view, 4> kSubjectKinds = {"file", "process", "control", "ai_agent"};

// Compares exactly, including case: "high" gives position 3 and so Severity::High, while "High"
// gives nothing.
template <typename E, size_t N>
std::optional<E> parse_enum(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return E(i);
  return std::nullopt;
}

// Keeps two failures apart: a value that is not a string is a type error, while an unknown string
// gets an error built from the table's accepted names.
template <typename E, size_t N>
Result<E> enum_from_value(const std::array<std::string_view, N>& names, const util::Json& v) {
  if (!v.is_string()) return util::invalid_type(v, "a string");
  const auto& s = v.get_ref<const std::string&>();
  if (auto e = parse_enum<E>(names, s)) return *e;
  return util::unknown_variant(s, std::vector<std::string_view>(names.begin(), names.end()));
}

// Subject texts may hold a path's raw bytes: the log shows their lossy text.
std::string debug_str(const std::string& s) { return fmt::format("{:?}", util::utf8_lossy(s)); }

}  // namespace

// Here and in the lookups below, the argument must be a declared enumerator, because the index is
// used without a bounds check.
std::string_view severity_text(Severity s) { return kSeverity[size_t(s)]; }
std::string_view action_text(Action a) { return kAction[size_t(a)]; }
std::string_view detector_text(Detector d) { return kDetector[size_t(d)]; }
std::optional<Severity> parse_severity(std::string_view s) { return parse_enum<Severity>(kSeverity, s); }
std::optional<Action> parse_action(std::string_view s) { return parse_enum<Action>(kAction, s); }
std::optional<Detector> parse_detector(std::string_view s) { return parse_enum<Detector>(kDetector, s); }
std::string_view severity_name(Severity s) { return kSeverityName[size_t(s)]; }
std::string_view action_name(Action a) { return kActionName[size_t(a)]; }

// The switch has no default, so a compiler that checks enum switches can report a severity left
// out here. The final return only serves values outside the enum.
float confidence_for(Severity s) {
  switch (s) {
    case Severity::Info: return 0.3f;
    case Severity::Low: return 0.5f;
    case Severity::Medium: return 0.7f;
    case Severity::High: return 0.85f;
    case Severity::Critical: return 0.95f;
  }
  return 0.3f;
}

// The last branch takes whatever the three tests before it did not match, so a new subject type
// needs its own branch. Doubled braces are fmt's escape for a literal brace: pid 42 with path
// /bin/sh gives `Process { pid: 42, path: "/bin/sh" }`.
std::string subject_log_text(const Subject& s) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FileSubject>) {
          return fmt::format("File {{ path: {}, sha256: {} }}", debug_str(x.path),
                             x.sha256 ? "Some(" + debug_str(*x.sha256) + ")" : std::string("None"));
        } else if constexpr (std::is_same_v<T, ProcessSubject>) {
          return fmt::format("Process {{ pid: {}, path: {} }}", x.pid, debug_str(x.path));
        } else if constexpr (std::is_same_v<T, ControlSubject>) {
          return fmt::format("Control {{ control: {} }}", debug_str(x.control));
        } else {
          return fmt::format("AiAgent {{ agent: {}, tool: {} }}", debug_str(x.agent), debug_str(x.tool));
        }
      },
      s);
}

Alert Alert::make(Verdict v, Action a) { return Alert{util::Uuid::new_v4(), std::move(v), a}; }

// Writes only the object itself, so inside another object the caller must have written the key
// first, as write_verdict_fields does.
void write_subject(util::JsonWriter& w, const Subject& s) {
  w.begin_object();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, FileSubject>) {
          w.key("kind").str("file").key("path").str(x.path);
          // An unknown hash leaves the key out instead of writing a null.
          if (x.sha256) w.key("sha256").str(*x.sha256);
        } else if constexpr (std::is_same_v<T, ProcessSubject>) {
          w.key("kind").str("process").key("pid").u64(x.pid).key("path").str(x.path);
        } else if constexpr (std::is_same_v<T, ControlSubject>) {
          w.key("kind").str("control").key("control").str(x.control);
        } else {
          w.key("kind").str("ai_agent").key("agent").str(x.agent).key("tool").str(x.tool);
        }
      },
      s);
  w.end_object();
}

Status write_verdict_fields(util::JsonWriter& w, const Verdict& v) {
  // The only step that can fail comes before the first key, so on an error this function has added
  // nothing to the caller's object.
  VELKO_ASSIGN_OR_RETURN(std::string ts, util::to_rfc3339(v.ts));
  w.key("detector").str(detector_text(v.detector));
  w.key("rule_id").str(v.rule_id);
  w.key("title").str(v.title);
  w.key("severity").str(severity_text(v.severity));
  w.key("confidence").f32(v.confidence);
  w.key("subject");
  write_subject(w, v.subject);
  // An empty list or null details writes no key. The reader then leaves the defaults of Verdict in
  // place, which are the same empty values.
  if (!v.mitre.empty()) w.key("mitre").str_array(v.mitre);
  if (!v.details.is_null()) w.key("details").value(v.details);
  w.key("ts").str(ts);
  return {};
}

// A failure returns early and drops the local writer together with its half-written object, so
// callers never receive partial JSON.
Result<std::string> alert_to_json(const Alert& a) {
  util::JsonWriter w;
  w.begin_object();
  w.key("id").str(a.id.to_string());
  VELKO_TRY(write_verdict_fields(w, a.verdict));
  w.key("action").str(action_text(a.action));
  w.end_object();
  return std::move(w).text();
}

Result<Severity> severity_from_value(const util::Json& v) { return enum_from_value<Severity>(kSeverity, v); }

// The kind is read first because it decides which other keys are needed.
Result<Subject> subject_from_value(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "internally tagged enum Subject"));
  VELKO_ASSIGN_OR_RETURN(const util::Json* kind_v, f.require("kind"));
  // With size_t as the enum type the result is the table position itself: "process" gives 1 and
  // selects case 1.
  VELKO_ASSIGN_OR_RETURN(auto kind, (enum_from_value<size_t>(kSubjectKinds, *kind_v)));
  switch (kind) {
    case 0: {
      VELKO_ASSIGN_OR_RETURN(auto path, f.str("path"));
      VELKO_ASSIGN_OR_RETURN(auto sha, f.opt_str("sha256"));
      return Subject(FileSubject{std::move(path), std::move(sha)});
    }
    case 1: {
      VELKO_ASSIGN_OR_RETURN(auto pid, f.u32("pid"));
      VELKO_ASSIGN_OR_RETURN(auto path, f.str("path"));
      return Subject(ProcessSubject{pid, std::move(path)});
    }
    case 2: {
      VELKO_ASSIGN_OR_RETURN(auto control, f.str("control"));
      return Subject(ControlSubject{std::move(control)});
    }
    // This is position 3, "ai_agent". Other texts were refused above, but a fifth kind added to
    // the table would land here until it gets its own case.
    default: {
      VELKO_ASSIGN_OR_RETURN(auto agent, f.str("agent"));
      VELKO_ASSIGN_OR_RETURN(auto tool, f.str("tool"));
      return Subject(AiAgentSubject{std::move(agent), std::move(tool)});
    }
  }
}

Result<Verdict> verdict_from_value(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Verdict"));
  Verdict out;
  VELKO_ASSIGN_OR_RETURN(const util::Json* det, f.require("detector"));
  VELKO_ASSIGN_OR_RETURN(out.detector, (enum_from_value<Detector>(kDetector, *det)));
  VELKO_ASSIGN_OR_RETURN(out.rule_id, f.str("rule_id"));
  VELKO_ASSIGN_OR_RETURN(out.title, f.str("title"));
  VELKO_ASSIGN_OR_RETURN(const util::Json* sev, f.require("severity"));
  VELKO_ASSIGN_OR_RETURN(out.severity, severity_from_value(*sev));
  VELKO_ASSIGN_OR_RETURN(double conf, f.f64("confidence"));
  // JSON numbers are read as double and narrowed to the member's float, so a written 0.85 comes
  // back as 0.85f.
  out.confidence = float(conf);
  VELKO_ASSIGN_OR_RETURN(const util::Json* subj, f.require("subject"));
  VELKO_ASSIGN_OR_RETURN(out.subject, subject_from_value(*subj));
  // These two keys are optional, hence lookup with a null test where the others use require.
  VELKO_ASSIGN_OR_RETURN(const util::Json* m, f.lookup("mitre"));
  if (m) {
    VELKO_ASSIGN_OR_RETURN(out.mitre, util::as_str_list(*m));
  }
  VELKO_ASSIGN_OR_RETURN(const util::Json* d, f.lookup("details"));
  if (d) out.details = *d;
  VELKO_ASSIGN_OR_RETURN(auto ts_text, f.str("ts"));
  auto ts = util::parse_rfc3339(ts_text);
  if (!ts) return Error::json(fmt::format("invalid value: string {:?}, expected an RFC 3339 date-time", ts_text));
  out.ts = *ts;
  return out;
}

// The id and action are checked before the verdict, so their errors are reported first.
Result<Alert> alert_from_value(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Alert"));
  VELKO_ASSIGN_OR_RETURN(auto id_text, f.str("id"));
  auto id = util::Uuid::parse(id_text);
  if (!id) return Error::json(fmt::format("invalid value: string {:?}, expected a UUID", id_text));
  VELKO_ASSIGN_OR_RETURN(const util::Json* act, f.require("action"));
  VELKO_ASSIGN_OR_RETURN(auto action, (enum_from_value<Action>(kAction, *act)));
  // The verdict's keys lie in the alert's own object and not in a nested one, so the same value is
  // passed on.
  VELKO_ASSIGN_OR_RETURN(auto verdict, verdict_from_value(v));
  return Alert{*id, std::move(verdict), action};
}

Result<Alert> alert_from_json(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(auto v, util::parse_strict(text));
  return alert_from_value(v);
}

}  // namespace velko::core::events
