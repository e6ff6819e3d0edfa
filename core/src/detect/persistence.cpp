/*
 * Turns a file write or rename into a verdict when the resulting path is a place for startup
 * items. The path is classified before anything is opened, so unrelated events cost no file read.
 * The writer's grade and the launched program's location then combine into one index that selects
 * both the severity and the form of the title.
 */
#include "detect/persistence.h"

#include <algorithm>
#include <array>
#include <variant>

#include "detect/property_list.h"
#include "events/process.h"
#include "util/json.h"
#include "util/text.h"

namespace velko::core::detect::persistence {

namespace {

// The kind ends up in the rule id and the details and selects the technique id, so changing one
// changes what consumers of verdicts see; the label is only title text.
struct Location {
  std::string_view kind;
  std::string_view label;
};

constexpr Location kLaunchDaemon{"launch_daemon", "system startup item (LaunchDaemon)"};
constexpr Location kLaunchAgent{"launch_agent", "login startup item (LaunchAgent)"};
constexpr Location kLoginItem{"login_item", "login item"};
constexpr Location kCron{"cron", "scheduled job (cron)"};

// Compared with the whole last path component, case-sensitively. The array's size is spelled out
// and must follow when a name is added.
constexpr std::array<std::string_view, 15> kInterpreters = {"sh",   "zsh",  "ksh",  "php",   "bash",
                                                            "dash", "perl", "ruby", "node",  "curl",
                                                            "wget", "tclsh", "python", "python3", "osascript"};

// Options whose value is a secret; the value may follow as its own argument.
constexpr std::array<std::string_view, 5> kSecretOptions = {"--password", "--passwd", "--token", "--api-key",
                                                            "--secret"};
constexpr std::string_view kMask = "*****";

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Folder names match anywhere in the path, so "/Library/LaunchAgents/" and the same folder under a
// user's home both count. The suffix test keeps other files written to those folders from raising
// a verdict.
std::optional<Location> classify(std::string_view p) {
  if (contains(p, "/LaunchDaemons/") && p.ends_with(".plist")) return kLaunchDaemon;
  if (contains(p, "/LaunchAgents/") && p.ends_with(".plist")) return kLaunchAgent;
  if (p.ends_with("/Library/Preferences/com.apple.loginitems.plist")) return kLoginItem;
  if (contains(p, "/backgrounditems.btm")) return kLoginItem;
  if (p == "/etc/crontab" || p.starts_with("/private/var/at/tabs/") || p.starts_with("/usr/lib/cron/tabs/")) {
    return kCron;
  }
  return std::nullopt;
}

// The result is wording for the title and details, and its presence raises the severity. An empty
// program, as from an unreadable list, gives nothing and so raises nothing.
std::optional<std::string_view> target_location(std::string_view program) {
  if (program.starts_with("/tmp/") || program.starts_with("/private/tmp/") || program.starts_with("/var/tmp/")) {
    return "a temporary folder";
  }
  if (contains(program, "/Downloads/")) return "the Downloads folder";
  if (contains(program, "/.Trash/")) return "the Trash";
  if (!program.empty() && program.front() != '/') return "a relative path (no fixed location)";
  return std::nullopt;
}

// The level runs from 0 (platform binary) to 2 (script or no verifiable signer) and feeds the
// severity index in evaluate.
struct WriterClass {
  int level;
  std::string_view trust;
};

WriterClass writer_class(const events::ProcessInfo& w) {
  // Tested before the platform flag: the signature of "/bin/sh" vouches for the shell, not for the
  // script it runs, so a system shell still gets level 2.
  if (is_interpreter(w.path)) return {2, "unsigned_or_script"};
  if (w.platform_binary) return {0, "apple_platform"};
  // Flags of 0 are not held against the writer; the team id alone then decides between levels 1
  // and 2.
  bool bad_flags = w.cs_flags != 0 && ((w.cs_flags & events::kCsValid) == 0 || (w.cs_flags & events::kCsAdhoc) != 0);
  if (bad_flags || !w.team_id) return {2, "unsigned_or_script"};
  return {1, "signed_vendor"};
}

// Describes the signature only, so a system shell reads as a macOS system process here although
// writer_class gives it level 2. An invalid signature is reported ahead of an ad-hoc one.
std::string writer_text(const events::ProcessInfo& w) {
  std::string n = util::utf8_lossy(last_component(w.path));
  if (w.platform_binary) return "a macOS system process (" + n + ")";
  if (w.cs_flags != 0 && (w.cs_flags & events::kCsValid) == 0) return n + " (INVALID signature — possibly tampered)";
  if ((w.cs_flags & events::kCsAdhoc) != 0) return n + " (ad-hoc signed — no verifiable publisher)";
  if (!w.team_id) return n + " (unsigned)";
  return n + " (signed by developer " + util::utf8_lossy(*w.team_id) + ")";
}

// Ordered by the index computed in evaluate, 0 to 3; the order must not change on its own.
constexpr std::array<events::Severity, 4> kSeverities = {events::Severity::Info, events::Severity::Low,
                                                         events::Severity::Medium, events::Severity::High};

std::string_view mitre_for(std::string_view kind) {
  if (kind == "cron") return "T1053.003";
  if (kind == "launch_daemon") return "T1543.004";
  return "T1543.001";
}

}  // namespace

bool is_interpreter(std::string_view path) {
  return std::find(kInterpreters.begin(), kInterpreters.end(), last_component(path)) != kInterpreters.end();
}

LaunchItem read_launch_item(const std::string& path) {
  LaunchItem item;
  auto list = PropertyList::read_file(path);
  if (!list.ok()) return item;
  PlistNode root = list->root();
  if (!root.is_dict()) return item;
  if (auto r = root.get("RunAtLoad")) item.run_at_load = r->boolean().value_or(false);
  if (auto p = root.get("Program"); p && p->string()) {
    item.program = *p->string();
    return item;
  }
  if (auto args = root.get("ProgramArguments"); args && args->is_array()) {
    for (size_t i = 0; i < args->size(); ++i) {
      // Elements that are not strings are skipped, and the first string found becomes the program:
      // "/bin/sh", "-c", "x" gives the program "/bin/sh" and the arguments "-c" and "x".
      std::optional<PlistNode> el = args->at(i);
      std::optional<std::string> s = el ? el->string() : std::nullopt;
      if (!s) continue;
      if (!item.program) {
        item.program = std::move(*s);
      } else {
        item.arguments.push_back(std::move(*s));
      }
    }
  }
  return item;
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  bool mask_next = false;
  for (const auto& a : arguments) {
    if (mask_next) {
      out.emplace_back(kMask);
    } else {
      out.push_back(events::redact_command_line(a));
    }
    // Looks at the original argument, not the masked output. In "--token", "abc", "-v" only "abc"
    // is replaced whole. The option must match exactly; a joined form such as "--token=abc" is
    // left to redact_command_line.
    mask_next = std::find(kSecretOptions.begin(), kSecretOptions.end(), a) != kSecretOptions.end();
  }
  return out;
}

std::optional<events::Verdict> evaluate(const events::Event& event, const util::DateTime& now) {
  const auto* f = std::get_if<events::FileEvent>(&event);
  if (f == nullptr) return std::nullopt;
  std::string examined;
  if (f->kind == events::EventKind::FileWrite) {
    examined = f->path;
  } else if (f->kind == events::EventKind::FileRename && f->dest_path) {
    // After a rename the item lives at the destination, so that path is classified and read.
    examined = *f->dest_path;
  } else {
    return std::nullopt;
  }
  if (examined.starts_with("/System/") || contains(examined, "/Library/Apple/")) return std::nullopt;
  std::optional<Location> loc = classify(examined);
  if (!loc) return std::nullopt;

  LaunchItem item = read_launch_item(examined);
  const events::ProcessInfo& w = f->actor;
  WriterClass wc = writer_class(w);
  std::string program = item.program.value_or(std::string());
  std::optional<std::string_view> where = target_location(program);

  // A platform writer gives 0 wherever the program lives. A signed vendor gives 1, or 2 with a
  // notable location; level 2 gives 2 or 3. So bash adding an agent that starts "/tmp/x" reaches
  // 3, High.
  int index = wc.level == 0 ? 0 : (wc.level == 1 ? (where ? 2 : 1) : (where ? 3 : 2));
  events::Severity severity = kSeverities[static_cast<size_t>(index)];

  std::string title;
  // Index 3 arises only when a location was found, which is what permits the dereference of where.
  if (index == 3) {
    title = "Unexpected startup item added from " + std::string(*where);
  } else if (index == 2) {
    title = "A " + std::string(loc->label) + " was added by " + writer_text(w);
  } else {
    title = "A " + std::string(loc->label) + " was added";
  }

  events::Verdict v;
  v.detector = events::Detector::Persistence;
  v.rule_id = "persistence." + std::string(loc->kind);
  v.title = std::move(title);
  v.severity = severity;
  v.confidence = events::confidence_for(severity);
  v.mitre = {std::string(mitre_for(loc->kind))};
  v.subject = events::FileSubject{f->path, std::nullopt};
  v.ts = now;

  util::Json d = util::Json::object();
  d["persistence_kind"] = std::string(loc->kind);
  // Paths and arguments are raw bytes, while JSON strings must be UTF-8, hence the lossy
  // conversion here and below.
  d["plist_path"] = util::utf8_lossy(examined);
  d["launches"] = util::utf8_lossy(program);
  d["arguments"] = util::Json::array();
  for (const auto& a : redact_arguments(item.arguments)) d["arguments"].push_back(util::utf8_lossy(a));
  // Reported as true only when a program was found, so the details do not claim a launch at load
  // of nothing.
  d["run_at_load"] = item.run_at_load && item.program.has_value();
  util::Json by = util::Json::object();
  by["path"] = util::utf8_lossy(w.path);
  by["signed_developer"] = w.team_id ? util::Json(util::utf8_lossy(*w.team_id)) : util::Json(nullptr);
  by["apple_platform_binary"] = w.platform_binary;
  by["is_script_or_shell"] = is_interpreter(w.path);
  d["installed_by"] = std::move(by);
  d["launch_target_location"] = where ? util::Json(std::string(*where)) : util::Json(nullptr);
  d["trust"] = std::string(wc.trust);
  v.details = std::move(d);
  return v;
}

}  // namespace velko::core::detect::persistence
