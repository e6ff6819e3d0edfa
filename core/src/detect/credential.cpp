/*
 * Judges file-open events by the opened path first and the opening process second. The file name
 * and path decide which kind of store was touched: a browser database, a keychain file or an SSH
 * private key, tried in that order. Each kind then has its own test of the process, based on its
 * signature, its executable name or both, which either ends the matter or leads to a verdict. All
 * verdicts are assembled by the same two helpers, one for the details and one for the common
 * fields. Nothing is kept between events.
 */
#include "detect/credential.h"

#include <algorithm>
#include <array>
#include <variant>

#include "util/text.h"

namespace velko::core::detect::credential {

namespace {

// The fragment is searched for anywhere in the opened path, and the team id is what exempts the
// browser itself. The signing prefix is never compared with the process; it only appears in the
// details as the expected owner.
struct Browser {
  std::string_view fragment;
  std::string_view name;
  std::string_view signing_prefix;
  std::string_view team_id;
};

constexpr std::array<Browser, 6> kBrowsers = {{
    {"/Google/Chrome", "Google Chrome", "com.google.Chrome", "EQHXZ8M8AV"},
    {"/Microsoft Edge", "Microsoft Edge", "com.microsoft.edgemac", "UBF8T346G9"},
    {"/BraveSoftware", "Brave", "com.brave.Browser", "KL8N8XSYF4"},
    {"/Firefox", "Firefox", "org.mozilla", "43AQ936H96"},
    {"/com.operasoftware.Opera", "Opera", "com.operasoftware.Opera", "A2P9LX4JPN"},
    {"/Arc/User Data", "Arc", "company.thebrowser.Browser", "S6N659E3B7"},
}};

// Both store lists hold whole file names, compared exactly and with case. A name from either list
// starts the browser check; which list it came from only changes the wording of the title.
constexpr std::array<std::string_view, 2> kCookieStores = {"Cookies", "cookies.sqlite"};
constexpr std::array<std::string_view, 5> kPasswordStores = {"Login Data", "Web Data", "logins.json", "key4.db",
                                                             "key3.db"};

constexpr std::array<std::string_view, 25> kExtractionTools = {
    "sh",    "cp",    "mv",     "dd",     "zsh",     "cat",    "scp",     "tar",     "zip",
    "xxd",   "bash",  "dash",   "perl",   "ruby",    "node",   "curl",    "rsync",   "ditto",
    "python", "base64", "sqlite", "python3", "openssl", "sqlite3", "osascript"};

constexpr std::string_view kWhyBrowserHigh =
    "a script, copy tool or unsigned program opened the browser's credential database — the signature of an "
    "info-stealer";
constexpr std::string_view kWhyBrowserMedium =
    "a signed app that is not the browser opened its credential database — usual for security, backup and "
    "password-import software, unusual for anything else";
constexpr std::string_view kWhyKeychain =
    "an unsigned or unknown program read the stored-password file directly — signed apps read the keychain through "
    "the system API, so this is how malware harvests saved logins";
constexpr std::string_view kWhySsh =
    "an SSH key read by a shell or copy tool (not by ssh/git) can indicate key theft";

// A path without a slash comes back whole, and one that ends in a slash gives an empty name, which
// matches no list here.
std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The command line is taken in its redacted form because these details travel with the verdict.
// The expected_owner key is left out altogether when there is no owner to name, as for keychain
// and SSH files.
util::Json details_for(std::string_view store, std::string_view path, std::string_view kind,
                       const events::ProcessInfo& actor, std::optional<std::string_view> expected_owner,
                       std::string_view why) {
  util::Json d = util::Json::object();
  d["credential_store"] = std::string(store);
  d["file"] = util::utf8_lossy(path);
  d["kind"] = std::string(kind);
  d["read_by"] = accessor(actor);
  d["command_line"] = util::utf8_lossy(actor.command_line_redacted());
  if (expected_owner) d["expected_owner"] = std::string(*expected_owner);
  d["why"] = std::string(why);
  return d;
}

// Decides in order: the browser's own team gives nothing, an extraction tool gives High, another
// platform binary gives nothing, another trusted signer gives Medium, and whatever is left gives
// High.
std::optional<events::Verdict> browser_store(const events::FileEvent& f, const Browser& b,
                                             const util::DateTime& now) {
  const events::ProcessInfo& a = f.actor;
  bool trusted = a.signing().trusted_identity();
  // The browser itself or one of its helpers, proven by its team's signature.
  if (trusted && a.team_id && *a.team_id == b.team_id) return std::nullopt;

  events::Severity severity;
  // This test must come before the platform-binary one: /bin/cat ships with the system and would
  // otherwise be let through. It also outranks a trusted signature, so a signed python3 still
  // gives High.
  if (is_extraction_tool(a.path)) {
    severity = events::Severity::High;
  } else if (a.platform_binary) {
    return std::nullopt;
  } else if (trusted) {
    severity = events::Severity::Medium;
  } else {
    severity = events::Severity::High;
  }
  bool cookies = one_of(kCookieStores, last_component(f.path));
  std::string store = cookies ? std::string(b.name) + "'s saved cookies"
                              : std::string(b.name) + "'s saved passwords/autofill";
  // The explanation follows the severity, so a new severity level in the chain above would need
  // its own text here.
  std::string_view why = severity == events::Severity::High ? kWhyBrowserHigh : kWhyBrowserMedium;
  return verdict(f.path, now, "credential.browser_theft", store + " was read by another program", severity, "T1539",
                 details_for(b.name, f.path, "browser_credentials", a, b.signing_prefix, why));
}

std::optional<events::Verdict> evaluate_open(const events::FileEvent& f, const util::DateTime& now) {
  const std::string& p = f.path;
  std::string_view name = last_component(p);
  const events::ProcessInfo& a = f.actor;

  if (one_of(kCookieStores, name) || one_of(kPasswordStores, name)) {
    // Names such as "Cookies" are not unique to browsers, so the path must also contain a
    // browser's fragment. Without one, control falls through to the keychain and SSH tests below.
    for (const auto& b : kBrowsers) {
      if (p.find(b.fragment) != std::string::npos) return browser_store(f, b, now);
    }
  }

  std::string_view pv = p;
  // Either the directory or the file ending is enough, so a keychain copied elsewhere, such as
  // /tmp/x.keychain-db, still counts.
  if (pv.find("/Library/Keychains/") != std::string_view::npos || pv.ends_with(".keychain-db") ||
      pv.ends_with("/login.keychain")) {
    if (a.signing().trusted_identity()) return std::nullopt;
    return verdict(p, now, "credential.keychain_read", "Your keychain file was read by an unsigned program",
                   events::Severity::High, "T1555.001",
                   details_for("macOS Keychain", p, "keychain", a, std::nullopt, kWhyKeychain));
  }

  // Private keys are recognised by name alone: .ssh/id_ed25519 read by cp gives a verdict, while
  // id_ed25519.pub, being public, does not. Other readers are ignored, since ssh and git open
  // these files in normal use.
  if (pv.find("/.ssh/") != std::string_view::npos && name.size() >= 3 && name.starts_with("id_") &&
      !name.ends_with(".pub") && is_extraction_tool(a.path)) {
    return verdict(p, now, "credential.ssh_key_read", "An SSH private key was read by a script",
                   events::Severity::Medium, "T1552.004",
                   details_for("SSH private key", p, "ssh_key", a, std::nullopt, kWhySsh));
  }
  return std::nullopt;
}

}  // namespace

bool is_extraction_tool(std::string_view path) { return one_of(kExtractionTools, last_component(path)); }

// The platform flag is tested before the team id, so that a system tool without a team id is not
// described as unsigned.
std::string accessor(const events::ProcessInfo& process) {
  std::string out = util::utf8_lossy(last_component(process.path));
  if (process.platform_binary) {
    out += " (a macOS system tool)";
  } else if (!process.team_id) {
    out += " (unsigned)";
  } else {
    out += " (signed by developer " + util::utf8_lossy(*process.team_id) + ")";
  }
  return out;
}

events::Verdict verdict(std::string_view path, const util::DateTime& now, std::string rule_id, std::string title,
                        events::Severity severity, std::string mitre_id, util::Json details) {
  events::Verdict v;
  v.detector = events::Detector::Credential;
  v.rule_id = std::move(rule_id);
  v.title = std::move(title);
  v.severity = severity;
  // Only High earns 0.85; any other severity, including Critical if a caller passed it, gets 0.7.
  v.confidence = severity == events::Severity::High ? 0.85f : 0.7f;
  v.subject = events::FileSubject{std::string(path), std::nullopt};
  v.mitre = {std::move(mitre_id)};
  v.details = std::move(details);
  v.ts = now;
  return v;
}

std::optional<events::Verdict> evaluate(const events::Event& event, const util::DateTime& now) {
  // get_if gives null when the event holds another type, so the kind is read only from a real file
  // event.
  const auto* f = std::get_if<events::FileEvent>(&event);
  if (f == nullptr || f->kind != events::EventKind::FileOpen) return std::nullopt;
  return evaluate_open(*f, now);
}

}  // namespace velko::core::detect::credential
