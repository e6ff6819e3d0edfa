/*
 * Checks the rule that judges a program opening a credential store by who that program is. proc
 * describes the program's identity, and open_by wraps it with a path in a file event and calls
 * evaluate. The verdict depends on the kind of store (browser data, keychain or ssh key) and on
 * the program's signature, platform flag and name. Later tests pin the explanatory details, the
 * event kinds that count and the matching of extraction tools.
 */
#include "detect/credential.h"

#include <gtest/gtest.h>

namespace velko::core::detect::credential {
namespace {

using events::EventKind;
using events::ProcessInfo;
using events::Severity;
using util::DateTime;

const DateTime kNow = DateTime::from_unix(1'700'000'000);

constexpr const char* kChromeLogins = "/Users/a/Library/Application Support/Google/Chrome/Default/Login Data";

// The defaults describe an unsigned program: no team, no signature flags, not part of the system.
ProcessInfo proc(std::string path, std::optional<std::string> team = std::nullopt, uint32_t flags = 0,
                 bool platform = false, std::optional<std::string> signing_id = std::nullopt) {
  ProcessInfo p;
  p.path = std::move(path);
  p.team_id = std::move(team);
  p.cs_flags = flags;
  p.platform_binary = platform;
  p.signing_id = std::move(signing_id);
  // Reads p.path because the path parameter has already been moved from. The token argument is
  // there to show that the command line in a verdict is masked.
  p.args = {p.path, "--token=hunter2"};
  return p;
}

std::optional<events::Verdict> open_by(const std::string& path, ProcessInfo actor,
                                       EventKind kind = EventKind::FileOpen) {
  events::Event e = events::FileEvent{kind, path, std::nullopt, std::move(actor), kNow};
  return evaluate(e, kNow);
}

TEST(Credential, Table) {
  constexpr uint32_t kValid = events::kCsValid;
  // An ad hoc signature can be valid but proves no developer, so rows with this value are treated
  // as unsigned even when they name a team.
  constexpr uint32_t kAdhoc = events::kCsValid | events::kCsAdhoc;
  struct Row {
    const char* name;
    std::string path;
    ProcessInfo actor;
    std::optional<std::string> rule;  // nothing: no verdict
    Severity severity = Severity::Info;
  };
  // A keychain may be opened by a platform binary or a properly signed app, and other programs
  // give High. A private ssh key copied with cp gives Medium, while its .pub file and ssh itself
  // give nothing.
  const std::string keychain = "/Users/a/Library/Keychains/login.keychain-db";
  const std::string ssh = "/Users/a/.ssh/id_ed25519";
  // For browser data only the browser's own team with a proper signature is exempt; a matching
  // signing id under another team is just another signed app, at Medium. Unsigned programs give
  // High, and so does cat although it is a platform binary, while the indexer, also a platform
  // binary, gives nothing. A com.apple. signing id without the platform flag earns no exemption.
  const Row rows[] = {
      {"system cat reads Chrome logins", kChromeLogins, proc("/bin/cat", {}, 0, true), "credential.browser_theft",
       Severity::High},
      {"Chrome helper with Chrome's team", kChromeLogins,
       proc("/Applications/Google Chrome.app/x/Helper", "EQHXZ8M8AV", kValid), std::nullopt},
      {"Chrome's team but ad hoc", kChromeLogins, proc("/tmp/Helper", "EQHXZ8M8AV", kAdhoc),
       "credential.browser_theft", Severity::High},
      {"Chrome's signing id, other team", kChromeLogins,
       proc("/tmp/x", "ZZZZZZZZZZ", kValid, false, "com.google.Chrome.helper"), "credential.browser_theft",
       Severity::Medium},
      {"another signed app", kChromeLogins, proc("/Applications/Backup.app/b", "ABCDE12345", kValid),
       "credential.browser_theft", Severity::Medium},
      {"unsigned program", kChromeLogins, proc("/tmp/stealer"), "credential.browser_theft", Severity::High},
      {"com.apple. signing id alone", kChromeLogins,
       proc("/tmp/fake", {}, kValid, false, "com.apple.security"), "credential.browser_theft", Severity::High},
      {"other platform tool", kChromeLogins, proc("/usr/libexec/indexer", {}, 0, true), std::nullopt},
      {"Cookies of no known browser", "/Users/a/Library/App/Cookies", proc("/tmp/x"), std::nullopt},
      {"Cookies under Keychains", "/Users/a/Library/Keychains/Cookies", proc("/tmp/x"), "credential.keychain_read",
       Severity::High},
      {"keychain by unsigned", keychain, proc("/tmp/x"), "credential.keychain_read", Severity::High},
      {"keychain by signed app", keychain, proc("/Applications/A.app/a", "ABCDE12345", kValid), std::nullopt},
      {"keychain by ad hoc app with team", keychain, proc("/tmp/a", "ABCDE12345", kAdhoc),
       "credential.keychain_read", Severity::High},
      {"keychain by com.apple. id alone", keychain, proc("/tmp/a", {}, kValid, false, "com.apple.fake"),
       "credential.keychain_read", Severity::High},
      {"keychain by platform binary", keychain, proc("/usr/sbin/securityd", {}, kValid, true), std::nullopt},
      {"ssh private key by cp", ssh, proc("/bin/cp", {}, kValid, true), "credential.ssh_key_read",
       Severity::Medium},
      {"ssh public key by cp", ssh + ".pub", proc("/bin/cp", {}, kValid, true), std::nullopt},
      {"ssh key by ssh", ssh, proc("/usr/bin/ssh", {}, kValid, true), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = open_by(r.path, r.actor);
    ASSERT_EQ(v.has_value(), r.rule.has_value());
    if (!v) continue;
    EXPECT_EQ(v->rule_id, *r.rule);
    EXPECT_EQ(v->severity, r.severity);
    // Verdicts in this table are either High or Medium, so two confidence values cover them.
    EXPECT_FLOAT_EQ(v->confidence, r.severity == Severity::High ? 0.85f : 0.7f);
    EXPECT_EQ(v->subject, events::Subject(events::FileSubject{r.path, std::nullopt}));
  }
}

TEST(Credential, BrowserVerdictFields) {
  auto v = open_by(kChromeLogins, proc("/bin/cat", {}, 0, true));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->title, "Google Chrome's saved passwords/autofill was read by another program");
  EXPECT_EQ(v->mitre, std::vector<std::string>{"T1539"});
  // Compared whole, so key order, the masked token and the wording are all fixed. The read_by text
  // joins the program's base name with the reason it is classed as it is.
  EXPECT_EQ(util::to_json_text(v->details),
            R"x({"credential_store":"Google Chrome","file":")x" + std::string(kChromeLogins) +
                R"x(","kind":"browser_credentials","read_by":"cat (a macOS system tool)",)x"
                R"x("command_line":"/bin/cat --token=*****","expected_owner":"com.google.Chrome",)x"
                R"x("why":"a script, copy tool or unsigned program opened the browser's credential database — the )x"
                R"x(signature of an info-stealer"})x");
  auto c = open_by("/Users/a/Library/Application Support/Firefox/Profiles/x/cookies.sqlite",
                   proc("/Applications/A.app/a", "ABCDE12345", events::kCsValid));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->title, "Firefox's saved cookies was read by another program");
  EXPECT_EQ(c->details["read_by"], "a (signed by developer ABCDE12345)");
  // Only the first 40 characters are compared, which is enough to tell this explanation from the
  // one for copy tools and unsigned programs.
  EXPECT_EQ(c->details["why"].get<std::string>().substr(0, 40), "a signed app that is not the browser ope");
  // The file name is enough here, as the path has no Keychains folder. A keychain has no owning
  // browser, so expected_owner is left out.
  auto k = open_by("/x/login.keychain", proc("/tmp/k"));
  ASSERT_TRUE(k.has_value());
  EXPECT_FALSE(k->details.contains("expected_owner"));
  EXPECT_EQ(k->details["read_by"], "k (unsigned)");
}

// The same unsigned program would give High for opening this file, so the event kind is the only
// reason for silence. An event that is not about a file gives nothing either.
TEST(Credential, OnlyOpeningsCount) {
  for (EventKind k : {EventKind::FileCreate, EventKind::FileWrite, EventKind::FileRename, EventKind::FileUnlink}) {
    SCOPED_TRACE(std::string(events::event_kind_name(k)));
    EXPECT_FALSE(open_by(kChromeLogins, proc("/tmp/stealer"), k).has_value());
  }
  EXPECT_FALSE(evaluate(events::ControlChanged{"firewall", "off", false, kNow}, kNow).has_value());
}

// The last part of the path is what is matched, so a full path and a bare name both work.
TEST(Credential, ExtractionTools) {
  EXPECT_TRUE(is_extraction_tool("/usr/bin/sqlite3"));
  EXPECT_TRUE(is_extraction_tool("osascript"));
  EXPECT_FALSE(is_extraction_tool("/usr/bin/Python3"));
  EXPECT_FALSE(is_extraction_tool("/usr/bin/ssh"));
}

}  // namespace
}  // namespace velko::core::detect::credential
