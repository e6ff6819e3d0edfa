/*
 * Turns daemon replies into the text that the command line shows. print_reply visits the payload
 * with ReplyPrinter, whose overloads write a fixed sentence or call the matching print function.
 * Those functions pass reply strings through terminal_text before they measure, cut or pad them,
 * so column widths are counted on what is really shown. The finished text is collected in a buffer
 * and filtered once more before it reaches the caller's stream. The request that was sent travels
 * along because an empty list does not tell which command it answers.
 */
#include "main/output.h"

#include <sstream>

#include <fmt/format.h>

#include "inventory/extensions.h"
#include "inventory/startup.h"
#include "util/overloaded.h"
#include "util/text.h"

namespace velko::cli {

namespace {

namespace ev = core::events;
namespace ipc = core::ipc;
using core::util::char_count;
using core::util::take_chars;

constexpr std::string_view kDash = "—";

// A value of the reply, fit for one line of the terminal.
std::string t(std::string_view s) { return terminal_text(s); }

// Only a missing value becomes the dash; a value that is present but empty stays empty.
std::string or_dash(const std::optional<std::string>& s) { return s ? t(*s) : std::string(kDash); }

std::string_view detector_word(ev::Detector d) {
  return d == ev::Detector::AiAgent ? "aiagent" : ev::detector_text(d);
}

// An alert without an action still gets words, since print_alerts puts this text in parentheses at
// the end of the row.
std::string_view action_words(ev::Action a) { return a == ev::Action::None ? "alert only" : ev::action_text(a); }

// The visitor has no catch-all, so a new kind of subject does not compile until it gets its own
// wording here.
std::string subject_text(const ev::Subject& s) {
  return std::visit(core::util::Overloaded{
                        [](const ev::FileSubject& x) { return "file " + t(x.path); },
                        [](const ev::ProcessSubject& x) { return fmt::format("pid {} {}", x.pid, t(x.path)); },
                        [](const ev::ControlSubject& x) { return "control " + t(x.control); },
                        [](const ev::AiAgentSubject& x) { return t(x.agent) + " · " + t(x.tool); },
                    },
                    s);
}

// The accepted range is half-open: kMinDate itself passes, kMaxDateExclusive does not. format_date
// and unix_time_of_day both test it before they build a DateTime from a number that may come from
// outside.
constexpr int64_t kMinDate = -377705116800;
constexpr int64_t kMaxDateExclusive = 253402300800;

}  // namespace

// Shortens to n characters with the ellipsis included: "abcdefg" with n = 5 becomes "abcd…". Text
// of exactly n characters is left whole. Pass at least 1, because with n = 0 any nonempty text
// still yields the ellipsis.
std::string fit_width(std::string_view text, size_t n) {
  if (char_count(text) <= n) return std::string(text);
  std::string out(take_chars(text, n > 0 ? n - 1 : 0));
  out += "…";
  return out;
}

// Counts characters, not bytes, so a three-byte "…" takes one column. Longer text is returned
// uncut and shifts the rest of its row; callers that need a firm column run fit_width first, with
// a width one smaller to leave a gap.
std::string pad(std::string_view text, size_t n) {
  std::string out(text);
  size_t c = char_count(text);
  if (c < n) out.append(n - c, ' ');
  return out;
}

std::string format_date(int64_t s) {
  // A time outside the range is shown as the plain number, so the value is not lost.
  if (s < kMinDate || s >= kMaxDateExclusive) return std::to_string(s);
  auto c = core::util::DateTime::from_unix(s).civil();
  // The sign is written apart from the digits because a width of 4 would count it: year -5 gives
  // "-0005", not "-005".
  if (c.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Returns the text as it came, without terminal_text; a caller that shows it has to filter it.
std::string unknown_if_none(const std::optional<std::string>& text) { return text ? *text : "unknown"; }

std::string time_of_day(const core::util::DateTime& t) {
  auto c = t.civil();
  // The hour has no leading zero, so five past nine reads "9:05:00" and is one character shorter
  // than a time from ten o'clock on.
  return fmt::format("{}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// Out of range gives an empty string, unlike format_date, so an activity row with such a time
// simply starts blank.
std::string unix_time_of_day(int64_t s) {
  if (s < kMinDate || s >= kMaxDateExclusive) return {};
  return time_of_day(core::util::DateTime::from_unix(s));
}

// Makes text fit for one line: a tab becomes a space, and every other control character, newline
// and escape included, becomes U+FFFD, so a value cannot start a terminal sequence or a new row.
// The replacement character passes unchanged, so filtering twice gives the same result as once,
// which print_reply depends on.
std::string terminal_text(std::string_view text) {
  std::string valid = core::util::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t cp = core::util::next_code_point(valid, pos);
    if (cp == '\t') out += ' ';
    else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) core::util::append_utf8(out, 0xFFFD);
    else core::util::append_utf8(out, cp);
  }
  return out;
}

// Splits at newlines before filtering, because terminal_text would replace them. "a\nb" keeps its
// two lines, and a trailing newline is kept too. The last piece is the one where find returns
// npos, and substr then takes all that remains.
std::string terminal_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    auto nl = text.find('\n');
    out += terminal_text(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

// now has to be in the same unit and epoch as observed_at and last_report_ok_at, since the ages
// are plain differences printed as seconds.
void print_status(std::ostream& out, const core::AgentStatus& s, int64_t now) {
  // The longest fixed label, "real-time protection", has 20 characters and so fits in 21. Control
  // names come from the reply; a longer one moves its colon to the right.
  auto line = [&](std::string_view label, const std::string& value) { out << pad(label, 21) << ": " << value << "\n"; };
  line("version", fmt::format("{} (build {})", t(s.version), s.build));
  line("content version", s.content_version == 0 ? "unsigned" : std::to_string(s.content_version));
  // The waiting text needs a definite "not granted". When the access state is unknown, protection
  // that is not running is reported as plain "off", and the next row is left out.
  std::string rtp = s.realtime_protection ? "on"
                    : (!s.full_disk_access || *s.full_disk_access)
                        ? "off"
                        : "WAITING for Full Disk Access — run: velko grant-fda";
  line("real-time protection", rtp);
  if (s.full_disk_access) line("full disk access", *s.full_disk_access ? "granted" : "not granted");
  if (s.protections.empty()) {
    line("protections", "(awaiting first poll)");
  } else {
    for (const auto& p : s.protections) {
      // Saturating: a hostile or broken time must not overflow.
      int64_t age = 0;
      // The subtraction can overflow only when the two times have opposite signs, so the sign of
      // now tells the direction: now = 1 and observed_at = INT64_MIN give INT64_MAX.
      if (__builtin_sub_overflow(now, p.observed_at, &age)) age = now < 0 ? INT64_MIN : INT64_MAX;
      line(t(p.control), fmt::format("{}{} (as of {}s ago)", t(p.value), p.compliant ? "" : "  ⚠", age));
    }
  }
  line("security profile", t(s.security_profile));
  line("signatures", s.signatures ? std::to_string(*s.signatures) : "none");
  line("yara rules", std::to_string(s.yara_rules));
  line("sigma rules", fmt::format("{} (self-test {})", s.sigma_rules, s.sigma_self_test_ok ? "ok" : "FAILED"));
  std::string fleet;
  // Enrollment is tested first, so a report time without a device id still reads as not enrolled.
  if (!s.device_id) {
    fleet = "NOT ENROLLED (no device id — this Mac is not in an org)";
  } else if (!s.last_report_ok_at) {
    fleet = "enrolled, but has NEVER reached the backend";
  } else {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, *s.last_report_ok_at, &age)) age = now < 0 ? INT64_MIN : INT64_MAX;
    // 600 seconds still counts as ok; 601 is stale and prints "10m ago" by integer division. A
    // report time ahead of now gives a negative age, which also falls on the ok side.
    fleet = age < 601 ? fmt::format("ok (last report {}s ago)", age)
                      : fmt::format("STALE — last reached the backend {}m ago", age / 60);
  }
  line("fleet reporting", fleet);
  // A count of zero is read as "no scan yet" here, whereas zero extensions or startup items drop
  // their rows altogether.
  line("software", s.software_count == 0 ? "(not yet scanned — run: velko software)"
                                         : fmt::format("{} apps", s.software_count));
  if (s.extension_count != 0) line("browser extensions", std::to_string(s.extension_count));
  if (s.startup_count != 0) line("startup items", std::to_string(s.startup_count));
}

void print_alerts(std::ostream& out, const std::vector<ev::Alert>& alerts) {
  if (alerts.empty()) {
    out << "no alerts\n";
    return;
  }
  for (const auto& a : alerts) {
    const auto& v = a.verdict;
    std::string phase;
    // details is free-form JSON: find is tried only on an object and the string is taken only from
    // a string, so any other shape just leaves the phase out.
    if (v.details.is_object()) {
      auto it = v.details.find("phase");
      if (it != v.details.end() && it->is_string()) phase = " [" + t(it->get_ref<const std::string&>()) + "]";
    }
    // Severity, detector and action words are made from enums and need no filter; title and phase
    // are reply text and do.
    out << time_of_day(v.ts) << "  " << pad(ev::severity_text(v.severity), 8) << "  " << pad(detector_word(v.detector), 10)
        << "  " << t(v.title) << phase << "  (" << action_words(a.action) << ")\n";
    out << "    " << subject_text(v.subject) << "\n";
  }
}

void print_quarantine(std::ostream& out, const std::vector<core::respond::Entry>& entries) {
  if (entries.empty()) {
    out << "quarantine is empty\n";
    return;
  }
  // The id is printed whole because the restore and delete subcommands take an id as their
  // argument.
  for (const auto& e : entries)
    out << e.id.to_string() << "  " << pad(core::respond::entry_status_text(e.status), 11) << "  "
        << t(e.original_path) << "  (" << t(e.reason) << ")\n";
}

void print_software(std::ostream& out, const std::vector<core::inventory::SoftwareItem>& items) {
  if (items.empty()) {
    out << "no applications inventoried\n";
    return;
  }
  // Filtering comes before fit_width, so the cut is measured on valid text. The bundle id is the
  // last column, so a missing one can stay blank instead of showing a dash.
  for (const auto& s : items)
    out << pad(fit_width(t(s.name), 33), 34) << " " << pad(fit_width(or_dash(s.version), 17), 18) << " "
        << t(s.bundle_id.value_or("")) << "\n";
  out << "\n" << items.size() << " applications\n";
}

void print_vulnerabilities(std::ostream& out, const std::vector<core::inventory::VulnFinding>& items) {
  for (const auto& v : items)
    out << pad(t(v.cve_id), 18) << " " << pad(or_dash(v.severity), 10) << " " << t(v.bundle_id)
        << (v.kev ? " KEV" : "") << "  fix: " << or_dash(v.fixed_in) << "\n";
  // The total stands apart from the rows; with no rows it is the only line.
  if (!items.empty()) out << "\n";
  out << items.size() << " findings\n";
}

void print_extensions(std::ostream& out, const std::vector<core::inventory::BrowserExtension>& items) {
  size_t broad = 0;
  for (const auto& e : items) {
    // One result drives both the mark on the row and the total, so the two cannot disagree.
    bool all = core::inventory::extensions::reads_all_sites(e);
    broad += all;
    out << pad(t(e.browser), 10) << " " << pad(fit_width(t(e.name), 33), 34) << " " << or_dash(e.version)
        << (all ? "  ⚠ reads all sites" : "") << "\n";
  }
  if (!items.empty()) out << "\n";
  out << items.size() << " extensions (" << broad << " can read all sites)\n";
}

void print_startup(std::ostream& out, const std::vector<core::inventory::StartupItem>& items) {
  size_t unusual = 0;
  for (const auto& s : items) {
    // Evaluated once per item, for the row's mark and for the count in the last line.
    bool odd = core::inventory::startup::unusual_location(s);
    unusual += odd;
    out << pad(t(s.kind), 14) << " " << pad(fit_width(or_dash(s.label), 25), 26) << " " << or_dash(s.program)
        << (odd ? "  ⚠ unusual location" : "") << "\n";
  }
  if (!items.empty()) out << "\n";
  out << items.size() << " startup items (" << unusual << " in unusual locations)\n";
}

void print_ai_inventory(std::ostream& out, const core::inventory::AiInventory& inv) {
  // Without agents the function ends here, and servers in the inventory are not listed.
  if (inv.agents.empty()) {
    out << "no AI coding assistants found\n";
    return;
  }
  for (const auto& a : inv.agents) out << pad(t(a.name), 16) << " " << a.server_count << " MCP server(s)\n";
  size_t external = 0;
  if (!inv.servers.empty()) {
    out << "\nMCP servers:\n";
    for (const auto& s : inv.servers) {
      // Adds 1 for a server that is not Velko's own; the closing line appears only if at least one
      // was counted.
      external += !s.is_velko;
      out << "  " << pad(s.is_velko ? "velko" : "EXTERNAL", 8) << " " << pad(t(s.agent), 14) << " "
          << pad(t(s.transport), 6) << " " << t(s.endpoint) << "  [" << t(s.name) << "]\n";
    }
  }
  if (external > 0) out << "\n" << external << " external MCP server(s) — review that each is expected.\n";
}

void print_ai_activity(std::ostream& out, const std::vector<core::state::AiAction>& items) {
  if (items.empty()) {
    out << "no AI-agent activity recorded (is the hook installed? velko hooks install)\n";
    return;
  }
  for (const auto& a : items) {
    std::string when = unix_time_of_day(a.ts);
    std::string summary = a.summary;
    // Newlines turn into spaces before the filter runs, since terminal_text would show each as a
    // replacement character.
    for (char& c : summary)
      if (c == '\n') c = ' ';
    summary = t(summary);
    // A summary of 90 characters is printed whole; one of 91 is cut to 89 plus the ellipsis, which
    // makes 90 again.
    if (char_count(summary) > 90) summary = std::string(take_chars(summary, 89)) + "…";
    // Any phase other than "attempted" is shown as completed.
    out << when << "  " << pad(a.phase == "attempted" ? "attempted" : "completed", 9) << "  " << pad(t(a.tool), 10) << " "
        << summary << "\n";
  }
}

std::string first_look_json(const core::FirstLook& f) {
  core::util::JsonWriter w;
  core::write_record(w, f);
  // The record is written compactly, then parsed again only to indent it. If the strict parse
  // rejects the text, the compact form is returned, so the caller still gets the data.
  auto v = core::util::parse_strict(w.text());
  return v.ok() ? core::util::to_json_pretty(*v) : w.text();
}

namespace {

// True when `R` is one of `Rs`.
template <typename R, typename... Rs>
concept OneOf = (std::is_same_v<R, Rs> || ...);

// The empty list of the command that was sent: the decoder reads every empty
// array as the alert list. Every command is named; those whose reply is no
// list of their own print the empty alert list.
void print_empty_list(std::ostream& out, const ipc::Request& sent) {
  namespace rq = ipc::req;
  // The generic handler accepts just the listed types, so a new request type fails to compile here
  // until someone decides which empty text it gets. A type with its own handler must stay off that
  // list, which would otherwise hide nothing but mislead the reader.
  std::visit(core::util::Overloaded{
                 [&](const rq::QuarantineList&) { print_quarantine(out, {}); },
                 [&](const rq::Software&) { print_software(out, {}); },
                 [&](const rq::Vulnerabilities&) { print_vulnerabilities(out, {}); },
                 [&](const rq::Extensions&) { print_extensions(out, {}); },
                 [&](const rq::Startup&) { print_startup(out, {}); },
                 [&](const rq::AiActivity&) { print_ai_activity(out, {}); },
                 [&]<typename R>(const R&)
                   requires OneOf<R, rq::Alerts, rq::Ping, rq::Status, rq::Scan, rq::ScanStart, rq::ScanProgress,
                                  rq::FirstLook, rq::QuarantineRestore, rq::QuarantineDelete, rq::Update,
                                  rq::Unenroll, rq::Unisolate, rq::CisStatus, rq::CisAudit, rq::CisApply,
                                  rq::AiInventory, rq::AgentAction, rq::Enroll, rq::AppEvent>
                 { print_alerts(out, {}); },
             },
             sent);
}

// One handler per kind of reply payload.
struct ReplyPrinter {
  // out and sent are references, so a printer must not outlive the call that made it;
  // print_reply_raw uses it as a temporary.
  std::ostream& out;
  const ipc::Request& sent;
  int64_t now;

  void operator()(const ipc::data::Pong&) const { out << "agent is up\n"; }
  void operator()(const core::AgentStatus& d) const { print_status(out, d, now); }
  void operator()(const core::FirstLook& d) const { out << first_look_json(d) << "\n"; }
  void operator()(const ipc::data::Unisolate& d) const {
    // The flag is the state after the command: still isolated means that lifting it failed.
    out << (d.isolated ? "unisolate failed — this machine is still isolated"
                       : "isolation lifted — networking restored (the fleet has been notified)")
        << "\n";
  }
  void operator()(const ipc::data::Unenroll& d) const {
    out << (d.notified ? "device removed from your organization" : "device was not enrolled") << "\n";
  }
  void operator()(const ipc::data::Update& d) const {
    out << (d.installed ? fmt::format("Updated to {}. Velko is restarting.", t(d.version))
                        : fmt::format("Up to date ({}).", t(d.version)))
        << "\n";
  }
  void operator()(const ipc::AlertsData& d) const {
    // Only an empty list is ambiguous. With items present the payload really is alerts, and the
    // request need not be asked.
    if (d.items.empty()) print_empty_list(out, sent);
    else print_alerts(out, d.items);
  }
  void operator()(const ipc::data::ScanProgress& d) const {
    out << (d.running ? fmt::format("scan running: {} files so far, {} detection(s)", d.scanned, d.detections)
                      : fmt::format("last scan: {} files, {} detection(s)", d.scanned, d.detections))
        << "\n";
  }
  void operator()(const ipc::data::Scan& d) const {
    out << fmt::format("scanned {} files, {} detection(s)", d.scanned, d.detections) << "\n";
  }
  void operator()(const ipc::QuarantineData& d) const { print_quarantine(out, d.items); }
  void operator()(const ipc::data::Cis& d) const {
    out << fmt::format("CIS posture: {}/{} controls passing", d.passing, d.total) << "\n";
  }
  void operator()(const core::inventory::AiInventory& d) const { print_ai_inventory(out, d); }
  void operator()(const ipc::SoftwareData& d) const { print_software(out, d.items); }
  void operator()(const ipc::VulnerabilitiesData& d) const { print_vulnerabilities(out, d.items); }
  void operator()(const ipc::ExtensionsData& d) const { print_extensions(out, d.items); }
  void operator()(const ipc::StartupData& d) const { print_startup(out, d.items); }
  void operator()(const ipc::AiActivityData& d) const { print_ai_activity(out, d.items); }
  void operator()(const ipc::data::Done&) const { out << "done\n"; }
};

void print_reply_raw(std::ostream& out, const std::optional<ipc::ResponseData>& data, const ipc::Request& sent,
                     int64_t now) {
  // A reply without a payload reads the same as an explicit Done.
  if (!data) {
    out << "done\n";
    return;
  }
  std::visit(ReplyPrinter{out, sent, now}, *data);
}

}  // namespace

// The whole reply is held in memory before anything is written. The second filter keeps newlines,
// because the layout needs them, so it cannot catch a line break inside a value; each printer
// still has to pass its strings through terminal_text itself.
void print_reply(std::ostream& out, const std::optional<ipc::ResponseData>& data, const ipc::Request& sent,
                 int64_t now) {
  std::ostringstream text;
  print_reply_raw(text, data, sent, now);
  // The printers filter each value; this pass keeps a value that a printer
  // missed from reaching the terminal unfiltered.
  out << terminal_lines(text.str());
}

}  // namespace velko::cli
