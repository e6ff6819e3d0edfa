/*
 * Sends file events to evaluate and checks the verdicts on startup items: launch agents, launch
 * daemons, login items and cron tables. The event's path decides whether there is a verdict and
 * under which rule; the property list on disk at that path supplies the program and its arguments;
 * the writer's signing facts and the program's location then set severity, title and trust. Tests
 * therefore put a file in place before they send the event. The launch folders may sit below a
 * temporary root, because a path is recognised with other folders in front of them.
 */
#include "detect/persistence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "detect/property_list.h"

namespace velko::core::detect::persistence {
namespace {

namespace fs = std::filesystem;
using events::EventKind;
using events::ProcessInfo;
using events::Severity;

const util::DateTime kNow = util::DateTime::from_unix(1'700'000'000);

// Written by Python's plistlib (FMT_XML): ProgramArguments under /tmp with a
// secret option, RunAtLoad true.
constexpr std::string_view kTmpAgentXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.example.agent</string>
	<key>ProgramArguments</key>
	<array>
		<string>/tmp/x/run</string>
		<string>--token</string>
		<string>s3cr3t</string>
		<string>--api-key=abc</string>
		<string>-v</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)";
// plistlib FMT_BINARY: Program under /Applications and a ProgramArguments
// that must be ignored.
constexpr std::string_view kProgramBinaryHex =
    "62706c6973743030d40102030405060709554c6162656c5750726f6772616d5f101050726f6772616d417267756d656e74735952756e"
    "41744c6f61645d636f6d2e6578616d706c652e625f10282f4170706c69636174696f6e732f466f6f2e6170702f436f6e74656e7473"
    "2f4d61634f532f666f6fa1085c2f746d702f69676e6f726564090811171f323c4a7577840000000000000101000000000000000a00"
    "000000000000000000000000000085";
// plistlib FMT_BINARY: RunAtLoad true, ProgramArguments [1, "rel/bin", "a"].
constexpr std::string_view kRelativeBinaryHex =
    "62706c6973743030d3010203040509554c6162656c5f101050726f6772616d417267756d656e74735952756e41744c6f61645178a306"
    "070810015772656c2f62696e516109080f15283234383a42440000000000000101000000000000000a0000000000000000000000000000"
    "0045";

// Turns each pair of hex digits into one byte. The result is a std::string with its own length, so
// the zero bytes inside a binary property list survive. An odd last digit is dropped by the loop
// condition.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The defaults describe a writer with no team, no signing flags and no platform status, which
// evaluate grades as unsigned_or_script. Tests pass further arguments only to raise that grade.
ProcessInfo writer(std::string path, std::optional<std::string> team = std::nullopt, uint32_t flags = 0,
                   bool platform = false) {
  ProcessInfo p;
  p.path = std::move(path);
  p.team_id = std::move(team);
  p.cs_flags = flags;
  p.platform_binary = platform;
  return p;
}

// Gives each test its own root with both launch folders already made, since put opens files but
// creates no folders. Nothing is shared between tests, and TearDown removes the whole tree.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velko-persist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/Library/LaunchAgents");
    fs::create_directories(root_ + "/Library/LaunchDaemons");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string put(const std::string& rel, std::string_view bytes) {
    std::string p = root_ + "/" + rel;
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before a test lets evaluate read it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Only describes a write and does not touch the disk, so the path may name a file that was never
  // made. The same kNow serves as event time and evaluation time.
  std::optional<events::Verdict> write_event(const std::string& path, ProcessInfo w) {
    events::Event e = events::FileEvent{EventKind::FileWrite, path, std::nullopt, std::move(w), kNow};
    return evaluate(e, kNow);
  }
  std::string root_;
};

TEST_F(PersistenceTest, WriterAndTargetGrades) {
  std::string tmp_agent = put("Library/LaunchAgents/a.plist", kTmpAgentXml);
  std::string app_agent = put("Library/LaunchAgents/b.plist", unhex(kProgramBinaryHex));
  std::string daemon = put("Library/LaunchDaemons/c.plist", unhex(kProgramBinaryHex));
  struct Row {
    const char* name;
    std::string path;
    ProcessInfo w;
    Severity severity;
    std::string title;
    std::string trust;
  };
  // Writer and target are graded together. The same /tmp program is High from an unsigned writer
  // and Medium from a signed one, and a signed writer with a program under /Applications drops to
  // Low. bash is a platform binary but also an interpreter, so it gets Medium where xpcproxy gets
  // Info. The ad hoc flag outweighs both the team and the valid flag.
  const Row rows[] = {
      {"unsigned writer, /tmp target", tmp_agent, writer("/Users/a/dropper"), Severity::High,
       "Unexpected startup item added from a temporary folder", "unsigned_or_script"},
      {"signed installer, /tmp target", tmp_agent, writer("/Applications/Setup", "ABCDE12345", events::kCsValid),
       Severity::Medium, "A login startup item (LaunchAgent) was added by Setup (signed by developer ABCDE12345)",
       "signed_vendor"},
      {"signed installer, /Applications target", app_agent,
       writer("/Applications/Setup", "ABCDE12345", events::kCsValid), Severity::Low,
       "A login startup item (LaunchAgent) was added", "signed_vendor"},
      {"bash writes a daemon", daemon, writer("/bin/bash", {}, events::kCsValid, true), Severity::Medium,
       "A system startup item (LaunchDaemon) was added by a macOS system process (bash)", "unsigned_or_script"},
      {"other platform binary", daemon, writer("/usr/libexec/xpcproxy", {}, events::kCsValid, true), Severity::Info,
       "A system startup item (LaunchDaemon) was added", "apple_platform"},
      {"ad hoc with team", app_agent, writer("/x/tool", "ABCDE12345", events::kCsValid | events::kCsAdhoc),
       Severity::Medium, "A login startup item (LaunchAgent) was added by tool (ad-hoc signed — no verifiable publisher)",
       "unsigned_or_script"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = write_event(r.path, r.w);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->severity, r.severity);
    // Confidence has no column of its own because it must follow from the severity through
    // confidence_for.
    EXPECT_FLOAT_EQ(v->confidence, events::confidence_for(r.severity));
    EXPECT_EQ(v->title, r.title);
    EXPECT_EQ(v->details["trust"], r.trust);
  }
}

TEST_F(PersistenceTest, XmlItemDetailsWithMaskedArguments) {
  std::string path = put("Library/LaunchAgents/a.plist", kTmpAgentXml);
  auto v = write_event(path, writer("/Users/a/dropper"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->rule_id, "persistence.launch_agent");
  EXPECT_EQ(v->mitre, std::vector<std::string>{"T1543.001"});
  // The comparison covers the whole JSON text, so key order matters too. Of the five
  // ProgramArguments the first becomes launches and four remain. The value after --token is masked
  // as an argument of its own, while --api-key=abc keeps its name and loses only the part behind
  // the equals sign.
  EXPECT_EQ(util::to_json_text(v->details),
            R"({"persistence_kind":"launch_agent","plist_path":")" + path +
                R"(","launches":"/tmp/x/run","arguments":["--token","*****","--api-key=*****","-v"],)"
                R"("run_at_load":true,"installed_by":{"path":"/Users/a/dropper","signed_developer":null,)"
                R"("apple_platform_binary":false,"is_script_or_shell":false},)"
                R"("launch_target_location":"a temporary folder","trust":"unsigned_or_script"})");
}

TEST_F(PersistenceTest, BinaryItems) {
  std::string prog = put("Library/LaunchAgents/b.plist", unhex(kProgramBinaryHex));
  auto v = write_event(prog, writer("/x/tool"));
  ASSERT_TRUE(v.has_value());
  // "Program" wins over "ProgramArguments".
  EXPECT_EQ(v->details["launches"], "/Applications/Foo.app/Contents/MacOS/foo");
  // When Program is present, ProgramArguments is ignored as a whole: it supplies neither the
  // program nor the argument list.
  EXPECT_EQ(v->details["arguments"], util::Json::array());
  // Comparing with nullptr tests for JSON null: a program under /Applications gets no remark about
  // its location.
  EXPECT_EQ(v->details["launch_target_location"], nullptr);

  // The list [1, "rel/bin", "a"] loses its integer first; then the first string left is the
  // program and the rest are arguments.
  std::string rel = put("Library/LaunchAgents/r.plist", unhex(kRelativeBinaryHex));
  auto r = write_event(rel, writer("/x/tool"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->details["launches"], "rel/bin");  // the integer is skipped
  EXPECT_EQ(r->details["arguments"], util::Json::array({"a"}));
  EXPECT_EQ(r->details["launch_target_location"], "a relative path (no fixed location)");
  // From an unsigned writer, a relative program path weighs as much as one in a temporary folder.
  EXPECT_EQ(r->severity, Severity::High);

  // The list parses and sets RunAtLoad to true, but its ProgramArguments is empty. The flag is
  // reported only together with a program, so the details say false.
  std::string none = put("Library/LaunchAgents/n.plist",
                         "<plist><dict><key>RunAtLoad</key><true/><key>ProgramArguments</key><array/></dict></plist>");
  auto n = write_event(none, writer("/x/tool"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->details["run_at_load"], false);  // nothing to launch
  EXPECT_EQ(n->details["launches"], "");
}

TEST_F(PersistenceTest, LocationsAndExclusions) {
  struct Row {
    const char* path;
    std::optional<std::string> rule;
  };
  // Folder and file name both count: x.txt in a daemon folder gives nothing, and neither does a
  // daemon folder below /System or /Library/Apple/System. The three cron rows show that a single
  // table file and the per-user folders lead to the same rule.
  const Row rows[] = {
      {"/Library/LaunchDaemons/x.plist", "persistence.launch_daemon"},
      {"/Users/a/Library/LaunchAgents/x.plist", "persistence.launch_agent"},
      {"/Users/a/Library/Preferences/com.apple.loginitems.plist", "persistence.login_item"},
      {"/Users/a/Library/Application Support/com.apple.backgroundtaskmanagementagent/backgrounditems.btm",
       "persistence.login_item"},
      {"/etc/crontab", "persistence.cron"},
      {"/private/var/at/tabs/root", "persistence.cron"},
      {"/usr/lib/cron/tabs/a", "persistence.cron"},
      {"/System/Library/LaunchDaemons/x.plist", std::nullopt},
      {"/Library/Apple/System/Library/LaunchDaemons/x.plist", std::nullopt},
      {"/Users/a/Documents/x.plist", std::nullopt},
      {"/Library/LaunchDaemons/x.txt", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // The files do not exist: a verdict with nothing launched.
    auto v = write_event(r.path, writer("/x/tool", "ABCDE12345", events::kCsValid));
    ASSERT_EQ(v.has_value(), r.rule.has_value());
    // Rows without a rule are settled by the assertion above; going on would dereference an empty
    // optional.
    if (!v) continue;
    EXPECT_EQ(v->rule_id, *r.rule);
    EXPECT_EQ(v->details["launches"], "");
    EXPECT_EQ(v->details["run_at_load"], false);
  }
  // The technique follows the rule: cron gives T1053.003 and a launch daemon T1543.004, where a
  // launch agent gives T1543.001.
  EXPECT_EQ(write_event("/etc/crontab", writer("/x"))->mitre, std::vector<std::string>{"T1053.003"});
  EXPECT_EQ(write_event("/Library/LaunchDaemons/x.plist", writer("/x"))->mitre,
            std::vector<std::string>{"T1543.004"});
}

TEST_F(PersistenceTest, RenameExaminesDestinationAndOtherKindsNothing) {
  std::string staged = put("staged.plist", kTmpAgentXml);
  std::string dest = root_ + "/Library/LaunchAgents/staged.plist";
  // evaluate opens the destination itself, so it must exist just as after a real rename. The
  // source stays in place here, and plist_path tells which of the two was examined.
  fs::copy_file(staged, dest);
  events::Event e = events::FileEvent{EventKind::FileRename, staged, dest, writer("/x/tool"), kNow};
  auto v = evaluate(e, kNow);
  ASSERT_TRUE(v.has_value());
  // The subject remains the source path even though the details describe the destination. No
  // digest is filled in.
  EXPECT_EQ(v->subject, events::Subject(events::FileSubject{staged, std::nullopt}));
  EXPECT_EQ(v->details["plist_path"], dest);
  EXPECT_EQ(v->details["launches"], "/tmp/x/run");

  // The startup folder is now the source and there is no destination. That gives no verdict,
  // although a readable item lies at that path.
  events::Event no_dest = events::FileEvent{EventKind::FileRename, dest, std::nullopt, writer("/x/tool"), kNow};
  EXPECT_FALSE(evaluate(no_dest, kNow).has_value());
  // A write to this very path would earn a verdict, so the event kind alone makes the difference.
  for (EventKind k : {EventKind::FileCreate, EventKind::FileOpen, EventKind::FileUnlink}) {
    events::Event other = events::FileEvent{k, dest, std::nullopt, writer("/x/tool"), kNow};
    EXPECT_FALSE(evaluate(other, kNow).has_value());
  }
}

TEST_F(PersistenceTest, FifoLinkAndOversizedFileAreNotRead) {
  std::string fifo = root_ + "/Library/LaunchAgents/fifo.plist";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO without a writer would block a plain reader; here the
  // verdict comes back at once with nothing launched.
  auto f = write_event(fifo, writer("/x/tool"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->details["launches"], "");

  std::string target = put("real.plist", kTmpAgentXml);
  std::string link = root_ + "/Library/LaunchAgents/link.plist";
  // The link leads to a valid item, and following it would report /tmp/x/run. The path still earns
  // a verdict, but launches stays empty because nothing is read through a link.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(write_event(link, writer("/x/tool"))->details["launches"], "");

  // A valid item padded to exactly the bound is read; one byte more is not.
  std::string body(kTmpAgentXml);
  // Spaces after the closing tag leave the XML valid, so only the length changes. The subtraction
  // is unsigned and needs the body to be shorter than the bound.
  std::string exact = body + std::string(kMaxPropertyListBytes - body.size(), ' ');
  std::string at_cap = put("Library/LaunchAgents/cap.plist", exact);
  // Calls the reader directly, so the bound is checked apart from the grading. An unread file
  // leaves program empty, which evaluate then reports as an empty string.
  EXPECT_EQ(read_launch_item(at_cap).program, "/tmp/x/run");
  std::string over = put("Library/LaunchAgents/over.plist", exact + " ");
  EXPECT_FALSE(read_launch_item(over).program.has_value());
  EXPECT_EQ(write_event(over, writer("/x/tool"))->details["launches"], "");
}

TEST(PersistenceHelpers, InterpretersAndArgumentMasking) {
  // A full path and a bare name are both accepted, and case counts, as the capital P below shows.
  EXPECT_TRUE(is_interpreter("/bin/zsh"));
  EXPECT_TRUE(is_interpreter("osascript"));
  EXPECT_FALSE(is_interpreter("/usr/bin/Python"));
  // Three forms are masked: the argument after --password, the part behind the equals sign in
  // --secret=y, and the word echoed into sudo -S within a longer shell command. In the last form
  // only that word changes and the rest of the command stays readable. A plain argument such as z
  // is kept.
  EXPECT_EQ(redact_arguments({"-c", "echo pw | sudo -S id", "--password", "x", "--secret=y", "z"}),
            (std::vector<std::string>{"-c", "echo ***** | sudo -S id", "--password", "*****", "--secret=*****", "z"}));
}

}  // namespace
}  // namespace velko::core::detect::persistence
