// `velko mcp-bridge` against the MCP SDK: the SDK's streamable HTTP server
// plays the hosted endpoint and its stdio client (and a writer of raw lines)
// drives the built program. The checks live in mcp_fixture/bridge_test.mjs;
// this test installs the fixture's locked packages into the build tree and
// runs it. Skips when node or npm is missing or the install fails (no
// registry and nothing cached).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The build names this file relative to the build tree (Ninja) or in full.
fs::path fixture_source() {
  fs::path self = __FILE__;
  if (self.is_relative()) self = fs::path(VELKO_BIN).parent_path().parent_path() / self;
  return self.lexically_normal().parent_path() / "mcp_fixture";
}

const fs::path kFixtureSource = fixture_source();
const fs::path kFixtureWork = fs::path(VELKO_BIN).parent_path() / "mcp_fixture";

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a shell command line, standard error joined to the output.
Outcome shell(const std::string& command) {
  Outcome o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  int rc = ::pclose(p);
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return o;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(McpBridgeSdk, RelaysTheSdkClientToTheSdkServer) {
  if (shell("command -v node && command -v npm").status != 0) {
    GTEST_SKIP() << "node and npm are needed for the MCP SDK fixture (scripts/install-deps installs them)";
  }
  fs::create_directories(kFixtureWork);
  for (const char* name : {"package.json", "endpoint.mjs", "bridge_test.mjs"}) {
    fs::copy_file(kFixtureSource / name, kFixtureWork / name, fs::copy_options::overwrite_existing);
  }
  // The installed tree is kept while the lock file is the one it came from.
  const std::string lock = slurp(kFixtureSource / "package-lock.json");
  const fs::path stamp = kFixtureWork / "node_modules" / ".velko-lock";
  if (!fs::exists(stamp) || slurp(stamp) != lock) {
    fs::copy_file(kFixtureSource / "package-lock.json", kFixtureWork / "package-lock.json",
                  fs::copy_options::overwrite_existing);
    Outcome install = shell("cd " + quoted(kFixtureWork) +
                            " && timeout 300 npm ci --prefer-offline --no-audit --no-fund --loglevel=error");
    if (install.status != 0) {
      GTEST_SKIP() << "npm ci of the MCP SDK fixture failed (no registry access and nothing cached?):\n"
                   << install.output;
    }
    std::ofstream(stamp, std::ios::binary) << lock;
  }
  Outcome run = shell("cd " + quoted(kFixtureWork) + " && VELKO_BIN=" + quoted(VELKO_BIN) +
                      " timeout 120 node bridge_test.mjs");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("ok: raw lines"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ok: failed answers"), std::string::npos) << run.output;
}

}  // namespace
