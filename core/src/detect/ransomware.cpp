/*
 * Keeps a sliding window of recent file events for each process id and turns suspicious patterns
 * in it into a verdict. `observe` finds or creates the window, drops what has aged out, files the
 * new event under renames, writes, deletes or notes, then tests two patterns: documents renamed to
 * few new extensions across folders, and note-like files in several folders along with many
 * writes. The path helpers above it classify names, and `make_verdict` builds the report from the
 * window as it then stands.
 */
#include "detect/ransomware.h"

#include <algorithm>
#include <array>

#include "util/json.h"
#include "util/text.h"

namespace velko::core::detect::ransomware {

namespace {

// Lower case and without the dot, the form `ext_of` returns; an upper-case entry would never
// match.
constexpr std::array<std::string_view, 30> kDocumentExts = {
    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pdf", "pages", "numbers", "key",
    "txt", "rtf",  "csv", "md",   "jpg", "jpeg", "png", "heic",  "gif",     "tif",
    "tiff", "psd", "ai",  "mov",  "mp4", "mp3",  "wav", "zip",   "sqlite",  "db"};
// Upper case, since `is_ransom_note` compares them with the upper-cased file name.
constexpr std::array<std::string_view, 7> kNotePrefixes = {"README",  "RECOVER", "DECRYPT", "HOW_TO",
                                                           "HOW TO", "RESTORE", "UNLOCK"};
constexpr std::array<std::string_view, 3> kNoteSuffixes = {".TXT", ".HTML", ".HTA"};
constexpr std::string_view kNoExt = "(none)";

std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Drops the oldest entry when the queue is full, so memory stays bounded and the counts taken from
// `size()` level off at `kMaxQueueEntries`.
template <typename Q>
void push_bounded(Q& q, typename Q::value_type v) {
  if (q.size() >= kMaxQueueEntries) q.pop_front();
  q.push_back(std::move(v));
}

// The two overloads let `drop_older` work both on queues of plain times and on queues of time and
// text pairs.
const util::DateTime& time_of(const util::DateTime& t) { return t; }
template <typename T>
const util::DateTime& time_of(const std::pair<util::DateTime, T>& e) {
  return e.first;
}

// Stops at the first entry that is not older than the cutoff, so it relies on entries being queued
// in time order. An entry exactly at the cutoff stays.
template <typename Q>
void drop_older(Q& q, const util::DateTime& cutoff) {
  while (!q.empty() && time_of(q.front()) < cutoff) q.pop_front();
}

void reset(Window& w) { w = Window{}; }

// When both patterns hold, `rule_a` decides the rule and title, while the details still list the
// note folders.
events::Verdict make_verdict(const Window& w, bool rule_a, const events::ProcessInfo& actor,
                             const util::DateTime& now) {
  std::set<std::string> dirs = w.dirs();
  std::set<std::string> exts = w.exts();
  std::set<std::string> notes = w.note_dir_set();
  bool platform = actor.platform_binary;
  events::SigningGrade grade = actor.signing().grade();

  events::Verdict v;
  v.detector = events::Detector::Correlator;
  if (rule_a) {
    v.rule_id = "ransomware.mass_document_transform";
    // The set is sorted, so with several new extensions the title names the first in byte order,
    // not the most frequent.
    std::string ext = exts.empty() ? std::string() : *exts.begin();
    v.title = "Ransomware behavior: " + std::to_string(w.renames.size()) + " documents renamed to ." + ext +
              " and stopped";
  } else {
    v.rule_id = "ransomware.ransom_note";
    v.title = "Ransomware behavior: ransom notes written across folders";
  }
  v.severity = platform ? events::Severity::High : events::Severity::Critical;
  v.confidence = platform ? 0.85f : 0.95f;
  v.mitre = {"T1486"};
  v.subject = events::ProcessSubject{actor.pid, actor.path};
  v.ts = now;

  util::Json d = util::Json::object();
  d["documents_transformed"] = w.renames.size();
  d["directories"] = dirs.size();
  d["new_extensions"] = util::Json::array();
  for (const auto& e : exts) d["new_extensions"].push_back(util::utf8_lossy(e));
  d["ransom_note_dirs"] = util::Json::array();
  for (const auto& n : notes) d["ransom_note_dirs"].push_back(util::utf8_lossy(n));
  d["writes_in_window"] = w.writes.size();
  d["deletes_in_window"] = w.deletes.size();
  d["affected_files"] = util::Json::array();
  // Lists the paths from before the rename, oldest first, up to `kMaxAffectedFiles`;
  // `documents_transformed` still gives the full window count.
  for (size_t i = 0; i < w.renames.size() && i < kMaxAffectedFiles; ++i) {
    d["affected_files"].push_back(util::utf8_lossy(w.renames[i].second));
  }
  util::Json a = util::Json::object();
  a["path"] = util::utf8_lossy(actor.path);
  a["team_id"] = actor.team_id ? util::Json(util::utf8_lossy(*actor.team_id)) : util::Json(nullptr);
  a["grade"] = std::string(events::signing_grade_name(grade));
  a["start_unix"] = actor.start_time ? util::Json(actor.start_time->unix_seconds()) : util::Json(nullptr);
  d["actor"] = std::move(a);
  d["auto_kill"] = grade != events::SigningGrade::Developer && grade != events::SigningGrade::Platform;
  v.details = std::move(d);
  return v;
}

}  // namespace

// Looks only at the last path component: "/a.b/Report.DOCX" gives "docx", ".profile" gives
// "profile", while "/a.b/report" and "report." give nothing. An extension longer than `kMaxExtLen`
// counts as none.
std::optional<std::string> ext_of(std::string_view path) {
  std::string_view name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtLen) return std::nullopt;
  return util::ascii_lower(ext);
}

bool is_document_ext(std::string_view lower_ext) {
  return std::find(kDocumentExts.begin(), kDocumentExts.end(), lower_ext) != kDocumentExts.end();
}

// Needs both a prefix and a suffix, ignoring ASCII case: "how_to_restore.html" matches,
// "README.md" does not.
bool is_ransom_note(std::string_view path) {
  std::string_view name = file_name(path);
  if (name.empty()) return false;
  std::string upper = ascii_upper(name);
  std::string_view u = upper;
  bool prefix = std::any_of(kNotePrefixes.begin(), kNotePrefixes.end(), [&](auto p) { return u.starts_with(p); });
  bool suffix = std::any_of(kNoteSuffixes.begin(), kNoteSuffixes.end(), [&](auto s) { return u.ends_with(s); });
  return prefix && suffix;
}

// "/a/b.txt" gives "/a"; both "/b.txt" and a bare "b.txt" give an empty string, so they count as
// the same folder.
std::string_view parent_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::set<std::string> Window::dirs() const {
  std::set<std::string> out;
  for (const auto& r : renames) out.emplace(parent_dir(r.second));
  return out;
}

std::set<std::string> Window::exts() const {
  std::set<std::string> out;
  for (const auto& e : new_exts) out.insert(e.second);
  return out;
}

std::set<std::string> Window::note_dir_set() const {
  std::set<std::string> out;
  for (const auto& n : notes) out.insert(n.second);
  return out;
}

// Holds the lock for the whole call, because the reference to the window must not outlive an erase
// by another thread.
std::optional<events::Verdict> RansomTracker::observe(const events::FileEvent& event, const util::DateTime& now) {
  std::lock_guard lock(mu_);
  uint32_t before = calls_.fetch_add(1);
  if (before % kSweepEvery == 0) {
    util::DateTime cutoff = now.plus_seconds(-kIdleSeconds);
    std::erase_if(windows_, [&](const auto& kv) { return !kv.second.last_seen || *kv.second.last_seen < cutoff; });
  }

  uint32_t pid = event.actor.pid;
  auto it = windows_.find(pid);
  if (it == windows_.end()) {
    // At the limit one window makes room: the first without a `last_seen`, else the one seen
    // longest ago.
    if (windows_.size() >= kMaxWindows) {
      auto idle = windows_.begin();
      for (auto w = windows_.begin(); w != windows_.end(); ++w) {
        if (!w->second.last_seen) {
          idle = w;
          break;
        }
        if (idle->second.last_seen && *w->second.last_seen < *idle->second.last_seen) idle = w;
      }
      windows_.erase(idle);
    }
    it = windows_.emplace(pid, Window{}).first;
  }
  Window& w = it->second;

  // Ages count the whole seconds that passed, the fraction cut off: more
  // than 300 whole seconds means at least 301 seconds.
  if (w.last_seen && !(now < w.last_seen->plus_seconds(kIdleSeconds + 1))) reset(w);
  // Set only after the idle test above, which needs the previous time. That reset also clears
  // `last_alert`, so a process returning after a long pause can alert at once.
  w.last_seen = now;

  util::DateTime cutoff = now.plus_seconds(-kWindowSeconds);
  drop_older(w.renames, cutoff);
  drop_older(w.new_exts, cutoff);
  drop_older(w.writes, cutoff);
  drop_older(w.deletes, cutoff);
  drop_older(w.notes, cutoff);

  switch (event.kind) {
    case events::EventKind::FileRename: {
      std::optional<std::string> src = ext_of(event.path);
      if (!src) break;
      std::optional<std::string> dst = event.dest_path ? ext_of(*event.dest_path) : std::nullopt;
      // A rename counts when a document extension is lost: "a.docx" to "a.docx.locked" counts,
      // "a.jpg" to "a.png" does not. A missing target path is treated like a target without an
      // extension.
      if (is_document_ext(*src) && (!dst || !is_document_ext(*dst))) {
        push_bounded(w.renames, {now, event.path});
        push_bounded(w.new_exts, {now, dst ? *dst : std::string(kNoExt)});
      }
      break;
    }
    case events::EventKind::FileUnlink:
      push_bounded(w.deletes, now);
      break;
    case events::EventKind::FileWrite:
    case events::EventKind::FileCreate:
      // A create can add a note but not a write. Creating and then writing one note queues its
      // folder twice, which the set of folders later counts once.
      if (event.kind == events::EventKind::FileWrite) push_bounded(w.writes, now);
      if (is_ransom_note(event.path)) push_bounded(w.notes, {now, std::string(parent_dir(event.path))});
      break;
    default:
      return std::nullopt;
  }

  // Tested after the event is stored, so the window keeps filling during the quiet period.
  if (w.last_alert && now < w.last_alert->plus_seconds(kAlertGapSeconds)) return std::nullopt;

  // Few distinct new extensions point to one uniform transformation; a process producing many
  // different ones fails this rule.
  bool rule_a = w.renames.size() >= kMinEvents && w.dirs().size() >= kMinDirs && w.exts().size() < kMaxNewExts;
  size_t note_dirs = w.note_dir_set().size();
  // Notes in enough folders are not sufficient alone: without `rule_a` they also need `kMinEvents`
  // writes in the window.
  if (note_dirs < kMinDirs) {
    if (!rule_a) return std::nullopt;
  } else if (!rule_a && w.writes.size() < kMinEvents) {
    return std::nullopt;
  }
  w.last_alert = now;
  return make_verdict(w, rule_a, event.actor, now);
}

// Includes windows that have gone idle but have not yet been swept.
size_t RansomTracker::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace velko::core::detect::ransomware
