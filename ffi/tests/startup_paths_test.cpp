/*
 * Checks how three functions derive paths from one given path: the content root from a sigma
 * folder, manifest and scripts from a root, and the agent's folders from the database path. The
 * second test works in a real temporary directory, because its answer depends on a file being
 * there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "boundary.h"

namespace velko::ffi {
namespace {

namespace fs = std::filesystem;

TEST(SigmaGrandparent, ContentRootOfTheSigmaFolder) {
  struct Row {
    const char* sigma;
    std::optional<std::string> root;
  };
  // Two levels are removed, so "/sigma/macos" gives the root itself, while "/sigma" and "macos"
  // have too few levels and give nothing.
  const Row rows[] = {
      {"/opt/x/sigma/macos", "/opt/x"},
      {"/usr/local/share/velko/sigma/macos", "/usr/local/share/velko"},
      {"/sigma/macos", "/"},
      {"/sigma", std::nullopt},
      {"/", std::nullopt},
      {"macos", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sigma);
    EXPECT_EQ(sigma_grandparent(r.sigma), r.root);
  }
}

TEST(CisPathsUnder, OnlyWithAManifest) {
  char tmpl[] = "/tmp/velko-cis-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root(tmpl);
  EXPECT_EQ(cis_paths_under(root.string()), std::nullopt);
  fs::create_directories(root / "cis");
  // The temporary stream closes at the end of this statement, so the manifest is on disk before
  // the next lookup.
  std::ofstream(root / "cis" / "manifest.json") << "{}";
  auto paths = cis_paths_under(root.string());
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->manifest, (root / "cis" / "manifest.json").string());
  // The scripts folder was never created: its path is derived, and the manifest alone decides
  // whether there is an answer.
  EXPECT_EQ(paths->scripts, (root / "cis" / "scripts").string());
  fs::remove_all(root);
}

TEST(AgentOptionsFor, FoldersBesideTheDatabase) {
  auto production = agent_options_for("/var/db/velko/state.db");
  EXPECT_EQ(production.state_dir, "/var/db/velko");
  EXPECT_EQ(production.quarantine_dir, "/var/db/velko/quarantine");
  auto elsewhere = agent_options_for("/tmp/t/state.db");
  EXPECT_EQ(elsewhere.state_dir, "/tmp/t");
  EXPECT_EQ(elsewhere.quarantine_dir, "/tmp/t/quarantine");
  // Without a folder: the production folders.
  EXPECT_EQ(agent_options_for("state.db").state_dir, "/var/db/velko");
}

}  // namespace
}  // namespace velko::ffi
