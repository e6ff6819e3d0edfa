// The hook against a listener at its fixed socket path, inside a private
// mount namespace whose /var/run is a fresh tmpfs.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc/request.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class HookNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (std::system("command -v unshare >/dev/null && command -v python3 >/dev/null") != 0)
      GTEST_SKIP() << "needs unshare and python3";
    dir_ = std::filesystem::temp_directory_path() / ("velko-hook-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the hook with `input` inside the namespace; `listener` is "answer",
  // "silent" or "none". Returns the hook's exit status.
  int run_hook(const std::string& input, const std::string& listener) {
    std::ofstream(dir_ / "input.json") << input;
    std::string start = "listener=; ";
    if (listener != "none") {
      // The listener opens request.ready once it listens; made a FIFO here,
      // reading it waits for that (five seconds at most).
      const std::string ready = (dir_ / "request.ready").string();
      start += "rm -f " + ready + "; mkfifo " + ready + "; python3 " + std::string(VELKO_TEST_DIR) +
               "/hook_listener.py " + (dir_ / "request").string() + " " + listener +
               " & listener=$!; timeout 5 cat " + ready + " >/dev/null; ";
    }
    std::string script = "mount -t tmpfs tmpfs /var/run && " + start + "timeout 10 " + VELKO_BIN + " hook < " +
                         (dir_ / "input.json").string() + " > " + (dir_ / "out").string() + " 2>&1; rc=$?; "
                         // `sh` has no job control: the listener is ended by
                         // its process id, and waited for.
                         "if [ -n \"$listener\" ]; then kill $listener 2>/dev/null; wait $listener; fi; exit $rc";
    std::string cmd = "unshare --mount --propagation private sh -c '" + script + "'";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(HookNamespace, ReportsOneAgentActionLine) {
  EXPECT_EQ(run_hook(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"},)"
                     R"("cwd":"/work","session_id":"s1"})",
                     "answer"),
            0);
  EXPECT_EQ(slurp(dir_ / "out"), "");
  std::string line = slurp(dir_ / "request");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  auto req = velko::core::ipc::parse_request(line);
  ASSERT_TRUE(req.ok()) << req.error().text();
  const auto& a = std::get<velko::core::ipc::req::AgentAction>(*req).action;
  EXPECT_EQ(a.agent, "Claude Code");
  EXPECT_EQ(a.tool, "Bash");
  EXPECT_EQ(a.summary, "ls -la");
  EXPECT_EQ(a.cwd, "/work");
  EXPECT_EQ(a.session, "s1");
  EXPECT_EQ(a.phase, "attempted");
}

TEST_F(HookNamespace, FailsOpenWithoutADaemonOrAnAnswer) {
  const std::string call = R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"/a"}})";
  EXPECT_EQ(run_hook(call, "none"), 0);
  EXPECT_EQ(slurp(dir_ / "out"), "");
  // A listener that never answers: the hook gives up after its receive
  // limit (the outer `timeout 10` would report 124 otherwise).
  EXPECT_EQ(run_hook(call, "silent"), 0);
  EXPECT_EQ(slurp(dir_ / "out"), "");
  EXPECT_NE(slurp(dir_ / "request").find("\"phase\":\"completed\""), std::string::npos);
}

}  // namespace
