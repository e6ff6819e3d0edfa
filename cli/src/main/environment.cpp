/*
 * Finds the invoking person's home directory, reads small setting files below HOME, and interprets
 * yes/no replies. read_config_file gets its path from config_file_path, which uses HOME alone,
 * while home_dir tries SUDO_USER first. confirm handles the terminal and leaves the meaning of the
 * reply to confirm_answer. Nothing is cached, so each call sees the current environment and file
 * content.
 */
#include "main/environment.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "util/text.h"

namespace velko::cli {

namespace {
// Setting files hold one short value; anything larger is not one.
constexpr size_t kMaxConfigFileBytes = 64 * 1024;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The home of `user` from the user database.
std::optional<std::string> user_db_home(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  // An unknown user makes getpwnam_r return 0 with res null, so both are checked. pw_dir points
  // into buf and has to be copied before buf goes away.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir) return std::nullopt;
  std::string dir = res->pw_dir;
  if (dir.empty()) return std::nullopt;
  return dir;
}
}  // namespace

std::optional<std::string> parse_directory_home(std::string_view output) {
  std::string text = core::util::utf8_lossy(output);
  std::string_view t = core::util::trim_white_space(text);
  // The first word is the attribute's label; the rest of the line the value.
  size_t pos = 0;
  while (pos < t.size()) {
    size_t p = pos;
    if (core::util::is_white_space(core::util::next_code_point(t, p))) break;
    pos = p;
  }
  // For "NFSHomeDirectory: /Users/alice" the loop stops at index 17, just after the colon.
  // Trimming also drops a line break there, so a value on the line below the label is still found.
  std::string_view value = core::util::trim_white_space(t.substr(pos));
  auto nl = value.find('\n');
  if (nl != std::string_view::npos) value = core::util::trim_white_space(value.substr(0, nl));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

CliResult<std::string> home_dir() {
  if (auto sudo_user = env("SUDO_USER")) {
    std::string name = core::util::utf8_lossy(*sudo_user);
    if (name != "root") {
      // A user missing from the database is no error; the lookup falls through to HOME.
      if (auto home = user_db_home(name)) return *home;
    }
  }
  if (auto home = env("HOME")) return *home;
  return CliError("HOME is not set");
}

std::string config_file_path(std::string_view name) {
  std::string path = env("HOME").value_or("");
  if (!path.empty() && path.back() != '/') path += '/';
  path += ".config/velko/";
  path += name;
  return path;
}

std::optional<std::string> read_config_file(std::string_view name) {
  std::ifstream in(config_file_path(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  // The one extra byte tells a file of exactly the limit, which is accepted, from a longer one,
  // without reading the rest.
  data.resize(kMaxConfigFileBytes + 1);
  in.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(in.gcount()));
  if (data.size() > kMaxConfigFileBytes || !core::util::is_valid_utf8(data)) return std::nullopt;
  std::string_view t = core::util::trim_white_space(data);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool confirm_answer(std::string_view reply, bool default_yes) {
  std::string r = core::util::to_lower(core::util::trim_white_space(reply));
  // The default covers only a blank reply; any other text than y or yes means no, even when
  // default_yes is true.
  if (r.empty()) return default_yes;
  return r == "y" || r == "yes";
}

bool is_yes_answer(std::string_view reply) {
  std::string text = core::util::utf8_lossy(reply);
  std::string_view r = core::util::trim_white_space(text);
  return r == "y" || r == "Y" || r == "yes";
}

bool confirm(std::string_view prompt, bool default_yes) {
  if (!isatty(STDIN_FILENO)) return default_yes;
  // The prompt goes to standard error, so redirected standard output holds results only.
  std::cerr << prompt << ' ' << (default_yes ? "[Y/n]" : "[y/N]") << ' ' << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  return confirm_answer(line, default_yes);
}

CliError missing_admin_key_error() {
  return CliError("no admin key on this Mac (~/.config/velko/admin_token): run `velko connect`");
}

}  // namespace velko::cli
