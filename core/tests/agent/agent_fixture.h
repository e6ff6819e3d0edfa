// Fixture of the agent tests: an agent over a temporary state database and
// a temporary content root (the public csrutil Sigma rule, an EICAR
// signature database and the public EICAR YARA rule), with the recording
// platform and a private quarantine folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

#include "../detect/detect_test_util.h"
#include "agent/agent.h"
#include "csig/builder.h"
#include "recording_platform.h"
#include "log_capture.h"

namespace velko::core::agent::test {

using detect::testing::eicar_text;
using detect::testing::kEicarSha256;
using detect::testing::TempDir;
using detect::testing::testdata;

inline constexpr const char* kCsrutilRule = "sigma-public/rules/macos/process_creation/proc_creation_macos_csrutil_disable.yml";
inline constexpr const char* kEicarYara = "yara-public/Multi_EICAR.yar";

// Captures what is logged while it lives, debug lines too.
struct LogCapture : core::testing::LogCapture {
  LogCapture() : core::testing::LogCapture("%l %v", spdlog::level::debug) {}
};

inline std::string eicar_db() {
  csig::Builder b;
  csig::Record r;
  r.sha256 = kEicarSha256;
  r.family = "EICAR-Test-File";
  r.severity = 3;  // high
  EXPECT_TRUE(b.add(r).ok());
  return b.build(7);
}

// A process that gets a code assessment: valid signature with a team.
inline events::ProcessInfo signed_process(std::string path, uint32_t pid, std::vector<std::string> args = {}) {
  events::ProcessInfo p;
  p.path = std::move(path);
  p.args = std::move(args);
  p.team_id = "ABCDE12345";
  p.cs_flags = events::kCsValid;
  p.pid = pid;
  p.ppid = 1;
  return p;
}

inline events::Event exec_of(events::ProcessInfo target, const util::DateTime& ts) {
  return events::ProcessExec{std::move(target), std::nullopt, ts};
}

inline events::Event csrutil_disable(const util::DateTime& ts, uint32_t pid = 4242, std::string extra = "") {
  std::vector<std::string> args{"csrutil", "disable"};
  if (!extra.empty()) args.push_back(extra);
  return exec_of(signed_process("/usr/bin/csrutil", pid, std::move(args)), ts);
}

inline events::Event file_event(events::EventKind kind, std::string path, events::ProcessInfo actor,
                                const util::DateTime& ts) {
  return events::FileEvent{kind, std::move(path), std::nullopt, std::move(actor), ts};
}

inline events::Event control_event(std::string name, bool on, const util::DateTime& ts) {
  return events::ControlChanged{std::move(name), on ? "on" : "off", on, ts};
}

class AgentFixture {
 public:
  explicit AgentFixture(Policy policy = Policy::make_default(), AgentOptions options = {}) {
    const std::string root = content_root();
    std::filesystem::create_directories(root + "/sigma/macos");
    std::filesystem::create_directories(root + "/yara");
    // Tests that need the public material say so; the others run without it.
    std::error_code ec;
    std::filesystem::copy_file(testdata(kCsrutilRule), root + "/sigma/macos/csrutil_disable.yml", ec);
    std::filesystem::copy_file(testdata(kEicarYara), root + "/yara/Multi_EICAR.yar", ec);
    dir.write("content/signatures.csig", eicar_db());
    auto st = state::State::open(dir.file("state.db"));
    EXPECT_TRUE(st.ok()) << st.error().text();
    state = st.value();
    platform = std::make_shared<core::testing::RecordingPlatform>();
    if (options.quarantine_dir == paths::kQuarantineDir) options.quarantine_dir = dir.file("quarantine");
    options.state_dir = dir.path().string();
    agent = Agent::with_layout(state, std::make_shared<const Policy>(std::move(policy)),
                               content::Layout::from_root(root), platform, bus, std::nullopt, options);
  }

  // A background scan a test started is ended, and its thread joined, before
  // the fixture's folders and fakes go.
  ~AgentFixture() {
    if (agent) (void)agent->end_background_scan(std::chrono::seconds(30));
  }

  std::string content_root() const { return dir.file("content"); }
  // Writes a file the tests then report as written.
  std::string write(const std::string& name, const std::string& text) const { return dir.write(name, text); }

  size_t stored_alerts() const {
    auto r = state->recent_alerts(1000);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->size() : 0;
  }
  size_t outbox_rows() const {
    auto r = state->outbox_pending(1000);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->size() : 0;
  }

  TempDir dir;
  Bus bus = Bus::make_default();
  std::shared_ptr<state::State> state;
  std::shared_ptr<core::testing::RecordingPlatform> platform;
  std::shared_ptr<Agent> agent;
};

}  // namespace velko::core::agent::test
