#include "respond/isolation.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "recording_runner.h"

namespace velko::core::respond::isolation {
namespace {

namespace fs = std::filesystem;
using testing::RecordingRunner;

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A packet filter in memory: answers "-s info" from its enabled flag, turns
// "-e"/"-d" into state changes and fails the calls a test names.
class FakePf {
 public:
  bool enabled = false;
  std::map<std::string, std::string> failing;  // command line after "pfctl" -> stderr

  void attach(RecordingRunner& runner, const std::string& pfctl_path) {
    runner.set_handler([this, pfctl_path](const ProcessRequest& req) -> Result<ProcessOutput> {
      EXPECT_EQ(req.program, pfctl_path);
      std::string line;
      for (const auto& a : req.args) line += (line.empty() ? "" : " ") + a;
      if (auto it = failing.find(line); it != failing.end()) return RecordingRunner::exited(1, "", it->second);
      if (line == "-s info") return RecordingRunner::exited(0, enabled ? "Status: Enabled for 0 days\n" : "Status: Disabled\n");
      if (line == "-e") enabled = true;
      if (line == "-d") enabled = false;
      return RecordingRunner::exited(0);
    });
  }
};

class IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velko-iso-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "etc");
    opts_.state_dir = (dir_ / "state").string();
    opts_.pfctl_path = "/sbin/pfctl";
    opts_.system_rules = (dir_ / "etc" / "pf.conf").string();
    opts_.runner = &runner_;
    opts_.resolver = [this](const std::string& host, uint16_t port) {
      EXPECT_EQ(port, 443);
      auto it = dns_.find(host);
      return it == dns_.end() ? std::vector<IpAddress>{} : it->second;
    };
    pf_.attach(runner_, opts_.pfctl_path);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void resolve_all() {
    dns_[std::string(kBackendApiHost)] = {ip("2001:db8::1"), ip("192.0.2.10")};
    dns_[std::string(kContentHost)] = {ip("192.0.2.10"), ip("192.0.2.2")};
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& l : runner_.command_lines()) out.push_back(l.substr(std::string("/sbin/pfctl").size()));
    return out;
  }
  std::string rules() const { return opts_.rules_path(); }

  fs::path dir_;
  Options opts_;
  RecordingRunner runner_;
  FakePf pf_;
  std::map<std::string, std::vector<IpAddress>> dns_;
};

TEST(IpAddressTest, OrdersIpv4BeforeIpv6NumericallyAndPrintsStandardForms) {
  std::vector<IpAddress> v = {ip("2001:db8::10"), ip("10.0.0.9"), ip("2001:db8::2"), ip("9.255.0.1"), ip("10.0.0.10")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> text;
  for (const auto& a : v) text.push_back(a.to_string());
  EXPECT_EQ(text, (std::vector<std::string>{"9.255.0.1", "10.0.0.9", "10.0.0.10", "2001:db8::2", "2001:db8::10"}));
  EXPECT_EQ(ip("2001:0DB8:0000::0001").to_string(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("300.1.1.1").has_value());
}

TEST_F(IsolationTest, WritesTheGoldenRuleFileFromEveryHostThatResolves) {
  resolve_all();  // the MCP host does not resolve; it is skipped
  ASSERT_TRUE(isolate(opts_).ok());
  const std::string expected =
      "# Velko host isolation \xE2\x80\x94 generated; do not edit. Restored by `velko`/unisolate.\n"
      "# pf order: options, tables, normalization/translation anchors, filtering.\n"
      "set block-policy drop\n"
      "set skip on lo0\n"
      "table <velko_backend> persist { 192.0.2.2, 192.0.2.10, 2001:db8::1 }\n"
      "scrub-anchor \"com.apple/*\"\n"
      "nat-anchor \"com.apple/*\"\n"
      "rdr-anchor \"com.apple/*\"\n"
      "dummynet-anchor \"com.apple/*\"\n"
      "anchor \"com.apple/*\"\n"
      "load anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n"
      "block drop all\n"
      "pass out quick proto udp from any port 68 to any port 67 keep state\n"
      "pass in quick proto udp from any port 67 to any port 68\n"
      "pass quick inet6 proto icmp6 all icmp6-type { routersol, routeradv, neighbrsol, neighbradv } no state\n"
      "pass out quick proto udp to any port 53 keep state\n"
      "pass out quick proto tcp to any port 53 flags S/SA keep state\n"
      "pass out quick proto tcp to <velko_backend> port 443 flags S/SA keep state\n";
  EXPECT_EQ(read(rules()), expected);
  EXPECT_FALSE(fs::exists(rules() + ".new"));
}

TEST_F(IsolationTest, IsolatesWithACheckedOneStepLoadAndEnablesPf) {
  resolve_all();
  ASSERT_TRUE(isolate(opts_).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{" -s info", " -n -f " + rules() + ".new", " -F all -f " + rules(),
                                               " -s info", " -e"}));
  EXPECT_EQ(read(opts_.marker_path()), "0");
  EXPECT_TRUE(pf_.enabled);
}

TEST_F(IsolationTest, MarkerKeepsTheStateFromBeforeTheFirstIsolation) {
  resolve_all();
  pf_.enabled = true;
  ASSERT_TRUE(isolate(opts_).ok());
  EXPECT_EQ(read(opts_.marker_path()), "1");
  EXPECT_EQ(calls().back(), " -s info");  // already enabled: no "-e"

  pf_.enabled = false;
  ASSERT_TRUE(isolate(opts_).ok());
  EXPECT_EQ(read(opts_.marker_path()), "1");
  EXPECT_EQ(calls().back(), " -e");
}

TEST_F(IsolationTest, RefusesWhenNothingResolvesAndTouchesNothing) {
  auto st = isolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "platform: cannot resolve Velko backend; refusing to isolate (would cut our own channel)");
  EXPECT_TRUE(runner_.requests().empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "state"));

  auto refresh = refresh_allowed(opts_);
  ASSERT_FALSE(refresh.ok());
  EXPECT_EQ(refresh.error(), st.error());
  EXPECT_TRUE(runner_.requests().empty());
}

TEST_F(IsolationTest, ARuleSetThatFailsTheCheckLeavesTheOldRulesInPlace) {
  resolve_all();
  write(rules(), "old rules\n");
  pf_.failing["-n -f " + rules() + ".new"] = "\n  /var/db/velko/isolation.pf.conf.new:5: syntax error \n";
  auto st = isolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "platform: pfctl -n -f " + rules() + ".new: /var/db/velko/isolation.pf.conf.new:5: syntax error");
  EXPECT_EQ(read(rules()), "old rules\n");
  EXPECT_FALSE(fs::exists(rules() + ".new"));
  for (const auto& c : calls()) EXPECT_EQ(c.find("-F"), std::string::npos) << c;
}

TEST_F(IsolationTest, AFailedLoadRestoresTheSystemRules) {
  resolve_all();
  write(opts_.system_rules, "system\n");
  pf_.failing["-F all -f " + rules()] = "pfctl: DIOCADDRULE: Invalid argument\n";
  auto st = isolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "platform: pfctl -F all -f " + rules() + ": pfctl: DIOCADDRULE: Invalid argument");
  EXPECT_EQ(calls().back(), " -f " + opts_.system_rules);
  EXPECT_FALSE(pf_.enabled);
}

TEST_F(IsolationTest, AFailingEnableIsReturned) {
  resolve_all();
  pf_.failing["-e"] = "pfctl: pf already enabled";
  auto st = isolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "platform: pfctl -e: pfctl: pf already enabled");
}

TEST_F(IsolationTest, LiftRestoresTheSystemStateFromTheMarker) {
  struct Row {
    std::string name;
    std::optional<std::string> marker;
    bool system_rules;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"was enabled, system rules", "1", true, {" -F all", " -f SYS"}},
      {"was enabled with line feed", "1\n", false, {" -F all"}},
      {"was disabled", "0", true, {" -F all", " -f SYS", " -d"}},
      {"no marker, no system rules", std::nullopt, false, {" -F all", " -d"}},
      {"unexpected marker", "yes", false, {" -F all", " -d"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    runner_.set_handler({});
    RecordingRunner fresh;
    opts_.runner = &fresh;
    fs::remove(opts_.system_rules);
    if (row.system_rules) write(opts_.system_rules, "system\n");
    write(rules(), "rules\n");
    fs::remove(opts_.marker_path());
    if (row.marker) write(opts_.marker_path(), *row.marker);

    ASSERT_TRUE(unisolate(opts_).ok());
    std::vector<std::string> got;
    for (const auto& l : fresh.command_lines()) got.push_back(l.substr(std::string("/sbin/pfctl").size()));
    std::vector<std::string> expected;
    for (auto e : row.expected) {
      if (auto p = e.find("SYS"); p != std::string::npos) e.replace(p, 3, opts_.system_rules);
      expected.push_back(e);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(fs::exists(rules()));
    EXPECT_FALSE(fs::exists(opts_.marker_path()));
  }
}

TEST_F(IsolationTest, LiftStopsAtAFailingFlushOrLoadAndIgnoresAFailingDisable) {
  write(rules(), "rules\n");
  write(opts_.marker_path(), "0");
  pf_.failing["-F all"] = "busy";
  auto st = unisolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "platform: pfctl -F all: busy");
  EXPECT_TRUE(fs::exists(rules()));
  EXPECT_TRUE(fs::exists(opts_.marker_path()));

  pf_.failing.clear();
  write(opts_.system_rules, "system\n");
  pf_.failing["-f " + opts_.system_rules] = "bad";
  EXPECT_FALSE(unisolate(opts_).ok());
  EXPECT_TRUE(fs::exists(rules()));

  pf_.failing.clear();
  pf_.failing["-d"] = "pf not enabled";
  EXPECT_TRUE(unisolate(opts_).ok());
  EXPECT_FALSE(fs::exists(rules()));
}

TEST_F(IsolationTest, RefreshReplacesTheTableWithTheSortedAddresses) {
  resolve_all();
  ASSERT_TRUE(refresh_allowed(opts_).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{" -t velko_backend -T replace 192.0.2.2 192.0.2.10 2001:db8::1"}));
  pf_.failing["-t velko_backend -T replace 192.0.2.2 192.0.2.10 2001:db8::1"] = "no table";
  EXPECT_EQ(refresh_allowed(opts_).error().text(),
            "platform: pfctl -t velko_backend -T replace 192.0.2.2 192.0.2.10 2001:db8::1: no table");
}

TEST_F(IsolationTest, PfctlThatCannotStartIsAnIoErrorAndPfCountsAsDisabled) {
  PosixProcessRunner real;
  opts_.runner = &real;
  opts_.pfctl_path = (dir_ / "no-such-pfctl").string();
  auto out = pfctl(opts_, {"-s", "info"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Io);
  EXPECT_FALSE(pf_enabled(opts_));
}

TEST_F(IsolationTest, UnwritableStateDirectoryIsAnIoErrorBeforePfIsTouched) {
  resolve_all();
  opts_.state_dir = (dir_ / "missing").string();
  auto st = isolate(opts_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Error::Kind::Io);
  EXPECT_EQ(st.error().text(), "io: No such file or directory (os error 2)");
  EXPECT_EQ(calls(), (std::vector<std::string>{" -s info"}));
}

// The stand-in program at the packet filter's place: a script that logs its
// arguments, keeps the enabled flag in a file and answers as pfctl does.
TEST_F(IsolationTest, DrivesAStandInPfctlProgram) {
  resolve_all();
  const fs::path script = dir_ / "pfctl";
  const fs::path log = dir_ / "pfctl.log";
  const fs::path flag = dir_ / "enabled";
  write(script, "#!/bin/sh\n"
                "echo \"$*\" >> '" + log.string() + "'\n"
                "case \"$1\" in\n"
                "  -s) if [ -e '" + flag.string() + "' ]; then echo 'Status: Enabled for 0 days'; else echo 'Status: Disabled'; fi ;;\n"
                "  -e) touch '" + flag.string() + "' ;;\n"
                "  -d) rm -f '" + flag.string() + "' ;;\n"
                "  -n) grep -q velko_backend \"$3\" || { echo 'syntax error' >&2; exit 1; } ;;\n"
                "esac\n");
  fs::permissions(script, fs::perms::owner_all);
  PosixProcessRunner real;
  opts_.runner = &real;
  opts_.pfctl_path = script.string();

  ASSERT_TRUE(isolate(opts_).ok());
  EXPECT_TRUE(fs::exists(flag));
  ASSERT_TRUE(unisolate(opts_).ok());
  EXPECT_FALSE(fs::exists(flag));
  const std::string r = rules();
  EXPECT_EQ(read(log), "-s info\n-n -f " + r + ".new\n-F all -f " + r + "\n-s info\n-e\n-F all\n-d\n");
}

}  // namespace
}  // namespace velko::core::respond::isolation
