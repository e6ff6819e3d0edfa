/*
 * Judges one action of an AI agent from its tool name and the text of its summary, and builds a
 * verdict when a rule matches. evaluate runs the rule table plus a command scan and reports the
 * single most severe match. evaluate_deferred covers shell commands alone: a download piped into a
 * shell, and secret reads through the paths that evaluate's scan leaves out. Both lower the
 * summary before matching, use bash_secret_read with opposite flags, and pass the original action
 * to verdict, which redacts the summary it records. Neither looks at the other's result, so one
 * action can yield a verdict from each.
 */
#include "detect/ai_agent.h"

#include <algorithm>
#include <array>

#include "events/process.h"
#include "util/json.h"
#include "util/text.h"

namespace velko::core::detect::ai_agent {

namespace {

// A rule matches when the tool equals one of `tools`, ignoring case, and the summary contains at
// least one of `markers`. The views must refer to storage that lives as long as the rule; here
// they are string literals.
struct Rule {
  std::string_view id;
  std::string_view title;
  std::vector<std::string_view> mitre;
  std::vector<std::string_view> tools;
  std::vector<std::string_view> markers;
  events::Severity severity;
};

const std::vector<std::string_view> kFileTools = {"Read", "Edit", "Write", "MultiEdit", "NotebookEdit"};
const std::vector<std::string_view> kShellTools = {"Bash"};

// Markers must be written in lower case, since they are searched for in a lowered summary. Order
// matters twice: evaluate takes entry 0 as the secret-file rule, and on equal severity a later
// entry beats an earlier one.
const std::array<Rule, 4>& rules() {
  static const std::array<Rule, 4> kRules = {{
      {"ai_secret_file_access",
       "AI agent tried to read a secrets/credentials file",
       {"T1552.001"},
       kFileTools,
       {"/.env", ".env.", ".aws/credentials", "/.ssh/", "id_rsa", "id_ed25519", ".netrc", ".npmrc", ".pypirc",
        ".docker/config.json", ".kube/config", "gcloud/credentials", "credentials.json", ".pem", "/secrets",
        "keychain"},
       events::Severity::High},
      {"ai_persistence",
       "AI agent tried to write a persistence item",
       {"T1543.001", "T1543.004"},
       kFileTools,
       {"/library/launchagents/", "/library/launchdaemons/", "loginitems"},
       events::Severity::Medium},
      {"ai_destructive",
       "AI agent tried to run a destructive command",
       {"T1485"},
       kShellTools,
       {"rm -rf", "rm -fr", "mkfs", "dd if=", "diskutil erase"},
       events::Severity::High},
      {"ai_security_tamper",
       "AI agent tried to disable or alter security tooling",
       {"T1562.001"},
       kShellTools,
       {"spctl --master-disable", "csrutil disable", "tccutil reset", "velko uninstall", "pkill -x velko",
        "bootout system/ai.velko", "socketfilterfw --setglobalstate off"},
       events::Severity::Critical},
  }};
  return kRules;
}

constexpr std::string_view kSecretRuleId = "ai_secret_file_access";
constexpr std::string_view kSecretTitle = "AI agent tried to read a secrets/credentials file";
constexpr std::string_view kRemoteRuleId = "ai_remote_code_exec";
constexpr std::string_view kRemoteTitle = "AI agent tried to pipe a remote script into a shell";

// Matched against the last path component of a command's first word, so "/bin/cat" counts as
// "cat".
constexpr std::array<std::string_view, 16> kPlainReaders = {"cat",  "bat",     "less",   "more", "head",   "tail",
                                                            "xxd",  "od",      "nl",     "strings", "base64", "cp",
                                                            "scp", "rsync", "openssl", "install"};
// For these programs the first word that is not an option is the search pattern and not a file, so
// bash_secret_read passes over it.
constexpr std::array<std::string_view, 4> kPatternReaders = {"grep", "egrep", "fgrep", "rg"};
constexpr std::array<std::string_view, 6> kSecretDirs = {"/.ssh/", "/.aws/", "/.config/gcloud/", "/.kube/",
                                                         "/.gnupg/", "/keychains/"};
constexpr std::array<std::string_view, 11> kSecretNames = {".env",    ".pem",   ".p12",    "id_rsa",
                                                           "id_dsa",  ".npmrc", ".netrc",  ".pypirc",
                                                           "id_ed25519", "credentials", "credentials.json"};
// Endings that mark a ".env." file as a sample without real values.
constexpr std::array<std::string_view, 4> kTemplateEndings = {"example", "sample", "template", "dist"};
// Both spacings are listed for each shell because the search is for a plain substring.
constexpr std::array<std::string_view, 6> kShellPipes = {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh"};
constexpr std::string_view kTrimChars = "\"'(),;`";

template <typename C>
bool one_of(const C& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ascii_iequal(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

bool is_shell_tool(std::string_view tool) { return ascii_iequal(tool, "bash"); }

// A path ending in a slash gives an empty name, which matches none of the name lists.
std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// The words are views into `s`, so its storage must outlive the result.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Trims quotes and punctuation from both ends, then tests the directory and after it the file
// name. The caller must pass lower-case text, as the lists are in lower case. An argument made up
// only of trimmed characters is not a secret.
bool is_secret_path(std::string_view arg) {
  size_t b = arg.find_first_not_of(kTrimChars);
  if (b == std::string_view::npos) return false;
  size_t e = arg.find_last_not_of(kTrimChars);
  arg = arg.substr(b, e - b + 1);
  // A match on the directory is enough: "/users/a/.ssh/config" counts although "config" is not a
  // listed name.
  for (auto d : kSecretDirs) {
    if (contains(arg, d)) return true;
  }
  std::string_view name = last_component(arg);
  if (one_of(kSecretNames, name)) return true;
  if (name.starts_with(".env.")) {
    // ".env.production" is a secret, ".env.example" is not. A bare ".env" was already matched by
    // the name list.
    return std::none_of(kTemplateEndings.begin(), kTemplateEndings.end(), [&](auto t) { return name.ends_with(t); });
  }
  return false;
}

events::Verdict rule_verdict(const Rule& r, const ActionFields& a, const util::DateTime& now) {
  std::vector<std::string> mitre(r.mitre.begin(), r.mitre.end());
  return verdict(std::string(r.id), std::string(r.title), r.severity, std::move(mitre), a, now);
}

}  // namespace

// Looks for a reading program with a secret path among its arguments, one simple command at a
// time. `deferred` chooses which arguments are examined, and each argument belongs to exactly one
// of the two modes, so a caller needing full coverage must run both.
bool bash_secret_read(std::string_view s, bool deferred) {
  size_t start = 0;
  // The bound includes s.size(), so text that is empty or ends in a separator yields one last
  // empty segment, which has no words and is skipped.
  while (start <= s.size()) {
    // Two-character operators need no special case: "cd x && cat .env" splits into "cd x ", an
    // empty segment and " cat .env", and the empty one is ignored.
    size_t end = s.find_first_of("\n&;|", start);
    std::string_view segment = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::vector<std::string_view> words = split_words(segment);
    if (!words.empty()) {
      std::string_view program = last_component(words[0]);
      bool plain = one_of(kPlainReaders, program);
      bool pattern = one_of(kPatternReaders, program);
      if (plain || pattern) {
        bool pattern_taken = false;
        for (size_t i = 1; i < words.size(); ++i) {
          std::string_view w = words[i];
          if (w.starts_with('-')) continue;
          // In "grep key .env", "key" is used up as the pattern and ".env" is examined. The flag
          // is reset for each command.
          if (pattern && !pattern_taken) {
            pattern_taken = true;
            continue;
          }
          bool rooted = w.starts_with('/') || w.starts_with("~/");
          // ".env" and "config/id_rsa" are examined when deferred is false; "/srv/id_rsa",
          // "~/.ssh/id_rsa" and "app/.env" when it is true. The test uses the word as typed,
          // before is_secret_path trims quotes.
          bool examine = rooted ? deferred : (contains(w, "/.") ? deferred : !deferred);
          if (examine && is_secret_path(w)) return true;
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string recorded_summary(std::string_view summary) { return events::redact_command_line(summary); }

// The common builder for table rules and deferred findings, so both record the same details.
// Confidence is derived from severity and is not chosen by the caller.
events::Verdict verdict(std::string rule_id, std::string title, events::Severity severity,
                        std::vector<std::string> mitre, const ActionFields& action, const util::DateTime& now) {
  events::Verdict v;
  v.detector = events::Detector::AiAgent;
  v.rule_id = std::move(rule_id);
  v.title = std::move(title);
  v.severity = severity;
  v.confidence = events::confidence_for(severity);
  v.subject = events::AiAgentSubject{util::utf8_lossy(action.agent), util::utf8_lossy(action.tool)};
  v.mitre = std::move(mitre);
  util::Json d = util::Json::object();
  // The redacted summary is stored rather than the raw command, which may carry credentials on its
  // command line. utf8_lossy follows because the JSON value needs valid UTF-8.
  d["summary"] = util::utf8_lossy(recorded_summary(action.summary));
  // An unknown directory is written as null, so readers find the "cwd" key in either case.
  d["cwd"] = action.cwd ? util::Json(util::utf8_lossy(*action.cwd)) : util::Json(nullptr);
  d["phase"] = "attempted";
  v.details = std::move(d);
  v.ts = now;
  return v;
}

std::optional<events::Verdict> evaluate(const ActionFields& action, const util::DateTime& now) {
  // Lowered once for all matching; the verdict is still built from `action`, which keeps its
  // original case.
  std::string s = util::ascii_lower(action.summary);
  const Rule* best = nullptr;
  for (const auto& r : rules()) {
    bool tool = std::any_of(r.tools.begin(), r.tools.end(), [&](auto t) { return ascii_iequal(t, action.tool); });
    if (!tool) continue;
    bool marker = std::any_of(r.markers.begin(), r.markers.end(), [&](auto m) { return contains(s, m); });
    if (!marker) continue;
    // Among equal severities the later candidate wins.
    if (best == nullptr || r.severity >= best->severity) best = &r;
  }
  if (is_shell_tool(action.tool) && bash_secret_read(s, false)) {
    const Rule& secret = rules()[0];
    // The tie rule holds here too: "rm -rf build; cat .env" first picks ai_destructive at High,
    // then the secret rule, also High, replaces it. A more severe match stays.
    if (best == nullptr || secret.severity >= best->severity) best = &secret;
  }
  if (best == nullptr) return std::nullopt;
  return rule_verdict(*best, action, now);
}

// The string in the pair names the kind of finding, "shell" or "secret". The pipe test comes first
// and returns at once, so a command that does both is reported as "shell" only.
std::optional<std::pair<events::Verdict, std::string>> evaluate_deferred(const ActionFields& action,
                                                                         const util::DateTime& now) {
  if (!is_shell_tool(action.tool)) return std::nullopt;
  std::string s = util::ascii_lower(action.summary);
  // The download tool and the pipe may stand anywhere in the text: "curl -s u | bash" matches
  // through "curl" and "| bash".
  bool fetch = contains(s, "curl") || contains(s, "wget");
  if (fetch && std::any_of(kShellPipes.begin(), kShellPipes.end(), [&](auto p) { return contains(s, p); })) {
    return std::pair{verdict(std::string(kRemoteRuleId), std::string(kRemoteTitle), events::Severity::High,
                             {"T1059.004", "T1105"}, action, now),
                     std::string("shell")};
  }
  // With true, this scan takes the rooted, home and hidden-component paths that evaluate's call
  // with false passes over.
  if (bash_secret_read(s, true)) {
    return std::pair{verdict(std::string(kSecretRuleId), std::string(kSecretTitle), events::Severity::High,
                             {"T1552.001"}, action, now),
                     std::string("secret")};
  }
  return std::nullopt;
}

}  // namespace velko::core::detect::ai_agent
