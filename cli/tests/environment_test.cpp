#include "main/environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "home_fixture.h"

namespace velko::cli {
namespace {

using velko::cli::testing::EnvGuard;

TEST(Environment, HomeDirUnderSudoAndWithout) {
  {
    EnvGuard sudo("SUDO_USER", nullptr);
    EnvGuard home("HOME", "/some/home");
    EXPECT_EQ(std::get<std::string>(home_dir()), "/some/home");
  }
  {
    EnvGuard sudo("SUDO_USER", "root");
    EnvGuard home("HOME", "/root-home");
    EXPECT_EQ(std::get<std::string>(home_dir()), "/root-home");
  }
  {
    EnvGuard sudo("SUDO_USER", "nobody-such-user-here");
    EnvGuard home("HOME", nullptr);
    EXPECT_EQ(std::get<CliError>(home_dir()).message(), "HOME is not set");
  }
}

TEST(Environment, DirectoryServiceOutput) {
  EXPECT_EQ(parse_directory_home("NFSHomeDirectory: /Users/alice\n"), "/Users/alice");
  EXPECT_EQ(parse_directory_home("NFSHomeDirectory: /Users/Alice Smith\n"), "/Users/Alice Smith");
  EXPECT_FALSE(parse_directory_home("").has_value());
  EXPECT_FALSE(parse_directory_home("NFSHomeDirectory:\n").has_value());
}

TEST(Environment, ConfigFilesAreTrimmed) {
  auto dir = std::filesystem::temp_directory_path() / ("velko-cfg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / ".config/velko");
  EnvGuard home("HOME", dir.c_str());
  auto write = [&](const char* name, const std::string& body) { std::ofstream(dir / ".config/velko" / name) << body; };
  write("admin_token", "  adm_123\n");
  write("blank", " \n\t");
  write("bad", std::string("\xff\xfe"));
  EXPECT_EQ(read_config_file("admin_token"), "adm_123");
  EXPECT_FALSE(read_config_file("blank").has_value());
  EXPECT_FALSE(read_config_file("bad").has_value());
  EXPECT_FALSE(read_config_file("missing").has_value());
  std::filesystem::remove_all(dir);
}

TEST(Environment, ConfirmAnswers) {
  struct Row {
    const char* reply;
    bool default_yes;
    bool answer;
  };
  const Row rows[] = {{" yes ", false, true}, {"YES", false, true}, {"y", false, true},  {"ye", true, false},
                      {"n", true, false},     {"no", true, false},  {"", true, true},    {"   ", false, false},
                      {"maybe", true, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(confirm_answer(r.reply, r.default_yes), r.answer);
  }
  // Without a default only these exact words say yes.
  for (const char* yes : {"y", "Y", "yes", " yes\r\n"}) EXPECT_TRUE(is_yes_answer(yes)) << yes;
  for (const char* no : {"YES", "Yes", "ye", "", "n", "yess", "y y"}) EXPECT_FALSE(is_yes_answer(no)) << no;
}

TEST(CliError, Renderings) {
  CliError one = CliError("root cause").context("outer");
  EXPECT_EQ(one.short_text(), "outer");
  EXPECT_EQ(one.full_text(), "outer\n\nCaused by:\n    root cause");
  CliError two = CliError("deepest").context("middle").context("outer");
  EXPECT_EQ(two.full_text(), "outer\n\nCaused by:\n    0: middle\n    1: deepest");
  EXPECT_EQ(CliError("alone").full_text(), "alone");
}

}  // namespace
}  // namespace velko::cli
