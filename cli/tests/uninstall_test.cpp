// The uninstaller's readings of the installed tool's output, its final event
// and its removal of product paths. The whole sequence runs as root in
// root/uninstall_namespace_test.cpp.
#include "uninstall/uninstall.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace velko::cli;

// Each row runs the parser and then the revert decision on its result. The key must start its
// line, since a leading space yields an empty value, and the first matching line wins over a later
// one. A second colon ends the value, so "fortress: since today" reads as "fortress".
TEST(Uninstall, ReadsTheSecurityProfileLine) {
  struct Row {
    const char* status;
    const char* value;
    bool revert;
  };
  // Names are compared whole and with case: "balance" and "Balanced" are read out but call for no
  // revert. A missing or blank value gives an empty string, which also means no revert.
  const Row rows[] = {
      {"version              : 0.3.84\nsecurity profile     : balanced\nsignatures : 3\n", "balanced", true},
      {"security profile: fortress: since today\n", "fortress", true},
      {"security profile : fortress-strict", "fortress-strict", true},
      {"security profile     : essential\n", "essential", false},
      {"security profile     : balance\n", "balance", false},
      {"security profile     : Balanced\n", "Balanced", false},
      {"security profile\n", "", false},
      {"security profile : \n", "", false},
      {" security profile : balanced\n", "", false},
      {"security profile : essential\nsecurity profile : balanced\n", "essential", false},
      {"", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(security_profile_value(r.status), r.value);
    EXPECT_EQ(needs_hardening_revert(security_profile_value(r.status)), r.revert);
  }
}

// A usable name comes back exactly as sent, outer spaces included. A blank name, a null, a number,
// data that is not an object, a failed reply and text that is not JSON give the fallback wording
// instead of an error.
TEST(Uninstall, TakesTheOrganisationNameFromStatus) {
  struct Row {
    const char* json;
    const char* name;
  };
  const Row rows[] = {
      {R"({"ok":true,"data":{"org_name":"Acme"}})", "Acme"},
      {R"({"ok":true,"data":{"version":"1","org_name":" Acme Corp "}})", " Acme Corp "},
      {R"({"ok":true,"data":{"org_name":"  "}})", "your company"},
      {R"({"ok":true,"data":{"org_name":null}})", "your company"},
      {R"({"ok":true,"data":{"org_name":5}})", "your company"},
      {R"({"ok":true,"data":["org_name"]})", "your company"},
      {R"({"ok":false,"error":"agent error"})", "your company"},
      {"error: cannot connect", "your company"},
      {"", "your company"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(organisation_name(r.json), r.name);
  }
}

// The hardening revert used to be cut off after 20 minutes (and by the
// command runner's reply limit after 10), and the daemon then stopped in the
// middle of it. Only children that wait on the network have a limit.
TEST(Uninstall, OnlyChildrenThatWaitOnTheNetworkHaveATimeLimit) {
  using namespace std::chrono_literals;
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::chrono::seconds> limit;
  };
  // The limit follows the command being run, not the wrapper: the same sudo prefix gets 300s in
  // front of disconnect and none in front of sh. A trailing flag such as --keep-chats leaves the
  // limit unchanged.
  const Row rows[] = {
      {"/usr/local/bin/velko", {"cis", "apply", "essential"}, std::nullopt},
      {"/usr/local/bin/velko", {"status"}, std::nullopt},
      {"/usr/local/bin/velko", {"--json", "status"}, std::nullopt},
      {"/usr/local/bin/velko", {"unenroll"}, 180s},
      {"/usr/local/bin/velko", {"unisolate"}, 180s},
      {"sudo", {"-u", "alice", "-H", "/usr/local/bin/velko", "disconnect"}, 300s},
      {"sudo", {"-u", "alice", "-H", "/usr/local/bin/velko", "disconnect", "--keep-chats"}, 300s},
      {"sudo", {"-u", "alice", "-H", "sh", "-c", "rm -rf \"$HOME/.config/velko\""}, std::nullopt},
      {"pkill", {"-f", "velko-esd"}, std::nullopt},
      {"launchctl", {"bootout", "system", "/Library/LaunchDaemons/ai.velko.agent.plist"}, std::nullopt},
      {"/sbin/pfctl", {"-F", "all"}, std::nullopt},
      {"pkgutil", {"--forget", "ai.velko.installer"}, std::nullopt},
  };
  for (const auto& r : rows) {
    // Several rows share a program, so the last argument tells them apart in a failure. The empty
    // check is needed because back() on an empty vector is undefined.
    SCOPED_TRACE(r.program + " " + (r.args.empty() ? "" : r.args.back()));
    // An empty optional differs from every duration, so a limit of zero seconds would not pass as
    // "no limit".
    EXPECT_EQ(velko::cli::child_time_limit(r.program, r.args), r.limit);
  }
}

TEST(Uninstall, FinishedEventNamesWhatWasKept) {
  // The comparison is on the exact text, so key order and spacing count too. With the first flag
  // false, the second one chooses between "all" and "employee".
  EXPECT_EQ(finished_event_json(true, true), R"({"name":"uninstall.finished","item":"kept","client":"cli"})");
  EXPECT_EQ(finished_event_json(false, true), R"({"name":"uninstall.finished","item":"all","client":"cli"})");
  EXPECT_EQ(finished_event_json(false, false), R"({"name":"uninstall.finished","item":"employee","client":"cli"})");
}

// Gives each test a scratch folder with an "outside" tree, whose files show whether a removal
// followed a link out of the product folder.
class ProductRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("velko-removal-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left; a missing folder is no
    // error here.
    fs::remove_all(dir_);
    write("outside/keep/file");
    write("outside/file");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next step.
    std::ofstream(dir_ / rel) << "x";
  }
  // Looks at the link itself, not its target, so a dangling link still counts as present. An error
  // other than "not found" also counts as present, so an unreadable path is not mistaken for a
  // removed one.
  bool present(const std::string& rel) {
    std::error_code ec;
    return fs::symlink_status(dir_ / rel, ec).type() != fs::file_type::not_found;
  }
  std::string path(const std::string& rel) { return (dir_ / rel).string(); }
  fs::path dir_;
};

TEST_F(ProductRemoval, RemovesFoldersAndFilesButNothingTheirLinksPointAt) {
  write("product/a/b/c/deep");
  write("product/top");
  fs::create_symlink(dir_ / "outside/keep", dir_ / "product/a/dir-link");
  // A relative target resolves from the link's own folder: product/a/../../outside/file is
  // outside/file in the scratch folder.
  fs::create_symlink("../../outside/file", dir_ / "product/a/file-link");
  fs::create_symlink(dir_ / "outside/none", dir_ / "product/dangling");
  EXPECT_EQ(remove_product_path(path("product")), 0);
  EXPECT_FALSE(present("product"));
  EXPECT_TRUE(present("outside/keep/file"));
  EXPECT_TRUE(present("outside/file"));

  // A link at the top is unlinked, whether to a folder, a file or nothing.
  fs::create_symlink(dir_ / "outside/keep", dir_ / "folder-link");
  fs::create_symlink(dir_ / "outside/file", dir_ / "file-link");
  fs::create_symlink(dir_ / "outside/none", dir_ / "dangling");
  // The trailing slash is left off each path, so it names the link and not the folder behind it.
  for (const char* p : {"folder-link", "file-link", "dangling"}) {
    EXPECT_EQ(remove_product_path(path(p)), 0) << p;
    EXPECT_FALSE(present(p)) << p;
  }
  EXPECT_TRUE(present("outside/keep/file"));
  EXPECT_TRUE(present("outside/file"));

  write("plain");
  EXPECT_EQ(remove_product_path(path("plain")), 0);
  EXPECT_FALSE(present("plain"));
  // Something that is not there is no failure.
  EXPECT_EQ(remove_product_path(path("never-was")), 0);
  // Here the parent folder is missing as well, and the result is still 0.
  EXPECT_EQ(remove_product_path(path("no-folder/never-was")), 0);
}

}  // namespace
