// The console's launch decisions: which admin key, backend and join token it
// keeps, and when the fleet views exist.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tui/console.h"

namespace velko::cli::tui {
namespace {

// Stands in for the files, environment, daemon and backend that a launch consults, so a test sets
// up a launch by filling fields and then reads what the launch asked for and wrote. The functions
// from io() hold a pointer to this object, so it must outlive them and must not be moved while
// they are in use.
struct FakeLaunch {
  std::map<std::string, std::string> files;  // "~/.config/velko/<name>" contents, trimmed
  std::map<std::string, std::string> env;
  std::optional<std::string> daemon_org;
  std::optional<CliResult<Json>> backend;  // none: the test expects no backend request
  std::vector<std::string> backend_urls;
  std::vector<std::string> written;

  LaunchIo io() {
    LaunchIo io;
    // A name missing from the map reads as no file, while an entry holding an empty string still
    // reads as a file with empty contents.
    io.read_config = [this](std::string_view name) -> std::optional<std::string> {
      auto it = files.find(std::string(name));
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    // Keeps a variable that is set but empty apart from one that is not set; the backend base test
    // depends on that difference.
    io.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    io.daemon_org_id = [this](const std::string&) { return daemon_org; };
    // The URL is recorded before the answer is chosen, so a request that no test expected still
    // shows in the count as well as getting an error.
    io.backend_get = [this](const std::string& url, const std::string& key) -> CliResult<Json> {
      EXPECT_EQ(key, "vka_key");
      backend_urls.push_back(url);
      if (!backend) return CliError("unexpected backend request");
      return *backend;
    };
    io.write_org_id = [this](const std::string& id) { written.push_back(id); };
    return io;
  }
};

// The fleet views need a key that starts as "vka_key" does and an organisation that matches the
// daemon's, taken from the org file or, without that file, from the backend. Each row breaks one
// of these conditions or meets them all.
TEST(ConsoleLaunch, FleetViewsNeedAKeyAndTheDaemonsOrganisation) {
  struct Row {
    std::string name;
    std::optional<std::string> key_file, org_file, daemon_org;
    // Does two jobs: it is the reply the backend gives, and its presence means that exactly one
    // request is expected. In "org file differs" it is empty, because a file naming org-2 settles
    // the matter without a request.
    std::optional<CliResult<Json>> backend;
    bool fleet;
    std::vector<std::string> written;
  } rows[] = {
      {"no key file", std::nullopt, std::nullopt, "org-1", std::nullopt, false, {}},
      {"key without the prefix", "vkx_key", "org-1", "org-1", std::nullopt, false, {}},
      {"daemon without an organisation", "vka_key", std::nullopt, std::nullopt, std::nullopt, false, {}},
      {"org file matches", "vka_key", "org-1", "org-1", std::nullopt, true, {}},
      {"org file differs", "vka_key", "org-2", "org-1", std::nullopt, false, {}},
      {"backend confirms", "vka_key", std::nullopt, "org-1", Json::parse(R"({"org_id":"org-1"})"), true, {"org-1"}},
      {"backend names another", "vka_key", std::nullopt, "org-1", Json::parse(R"({"org_id":"org-2"})"), false, {}},
      {"backend without a text id", "vka_key", std::nullopt, "org-1", Json::parse(R"({"org_id":1})"), false, {}},
      {"backend fails", "vka_key", std::nullopt, "org-1", CliResult<Json>(CliError("HTTP 401")), false, {}},
  };
  for (const auto& r : rows) {
    FakeLaunch f;
    if (r.key_file) f.files["admin_token"] = *r.key_file;
    if (r.org_file) f.files["org_id"] = *r.org_file;
    f.daemon_org = r.daemon_org;
    f.backend = r.backend;
    ConsoleSettings s = launch_settings("/sock", f.io());
    // A key that fails the checks is dropped from the settings altogether, so the rest of the
    // console can take the presence of admin_key as the sign that the fleet views exist.
    EXPECT_EQ(s.admin_key.has_value(), r.fleet) << r.name;
    if (r.fleet) {
      EXPECT_EQ(s.admin_key, "vka_key") << r.name;
    }
    EXPECT_EQ(f.backend_urls.size(), r.backend ? 1u : 0u) << r.name;
    // The organisation is written only when the backend has confirmed it. When the org file
    // already matches, nothing is written again.
    EXPECT_EQ(f.written, r.written) << r.name;
    EXPECT_EQ(s.socket_path, "/sock");
    // With the key the menu has four more entries than the 13 it has without one.
    EXPECT_EQ(App(s, ConsoleIo{}).menu.size(), r.fleet ? 17u : 13u) << r.name;
  }
}

// Three launches from one FakeLaunch, changed between them. The organisation is confirmed by the
// backend here, so the first launch also shows which URL is built from the base.
TEST(ConsoleLaunch, BackendBaseAndJoinToken) {
  FakeLaunch f;
  f.files["admin_token"] = "vka_key";
  f.daemon_org = "org-1";
  f.backend = Json::parse(R"({"org_id":"org-1"})");
  f.env["VELKO_BACKEND"] = "http://127.0.0.1:9";
  f.files["join_token"] = "vkj_abc";
  ConsoleSettings s = launch_settings("/sock", f.io());
  EXPECT_EQ(s.backend_base, "http://127.0.0.1:9");
  EXPECT_EQ(f.backend_urls, (std::vector<std::string>{"http://127.0.0.1:9/v1/devices"}));
  EXPECT_EQ(s.join_token, "vkj_abc");

  f.env["VELKO_BACKEND"] = "";  // even empty, it replaces the built-in base
  // The bare letters are not enough: "vkj_abc" was kept above, "vkj" is dropped.
  f.files["join_token"] = "vkj";
  s = launch_settings("/sock", f.io());
  EXPECT_EQ(s.backend_base, "");
  EXPECT_FALSE(s.join_token);

  // Clearing the map makes the variable unset rather than empty, and only then does the built-in
  // base apply.
  f.env.clear();
  f.files["join_token"] = "vka_abc";  // another kind of key
  s = launch_settings("/sock", f.io());
  EXPECT_EQ(s.backend_base, "https://api.velko.ai");
  EXPECT_FALSE(s.join_token);
}

}  // namespace
}  // namespace velko::cli::tui

namespace velko::cli::tui {
namespace {

// The rows cover the ways a URL can be misread: the scheme in capitals, a port, a bracketed IPv6
// address, and a host that merely begins with 127.0.0.1. That last one is refused, so the host has
// to be compared whole and not by its start.
TEST(ConsoleLaunch, TheAdminKeyTravelsInPlainHttpOnlyToThisMachine) {
  struct Row {
    std::string url;
    bool refused;
  } rows[] = {
      {"https://api.velko.ai/v1/devices", false}, {"HTTPS://staging.example/v1/devices", false},
      {"http://127.0.0.1:8080/v1/devices", false}, {"http://localhost/v1/devices", false},
      {"http://[::1]:9/v1/posture", false},         {"http://api.velko.ai/v1/devices", true},
      {"HTTP://10.0.0.5/v1/devices", true},         {"http://127.0.0.1.evil.example/v1", true},
  };
  for (const auto& r : rows) EXPECT_EQ(key_transport_error(r.url).has_value(), r.refused) << r.url;
  EXPECT_EQ(key_transport_error("http://x.example")->message(),
            "refusing to send the admin key over plain HTTP to another host");
}

}  // namespace
}  // namespace velko::cli::tui

namespace velko::cli::tui {
namespace {

// Runs the real file functions against a temporary home. HOME belongs to the whole process, so it
// is put back at the end for the tests that follow.
TEST(ConsoleLaunch, TheConfirmedOrganisationIsKeptOnlyInAnExistingFolder) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("velko-console-home-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const char* old = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the text that getenv returned.
  // Afterwards the old pointer serves only to tell whether HOME was set at all.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  // Made once and used under two values of HOME. The checks on the second home hold only if HOME
  // is looked up at each call and not when the functions are made.
  LaunchIo io = default_launch_io();
  io.write_org_id("org-1");
  EXPECT_FALSE(fs::exists(home / ".config"));  // the folder is not created
  fs::create_directories(home / ".config/velko");
  io.write_org_id("org-1");
  std::ifstream in(home / ".config/velko/org_id", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "org-1");  // no line end
  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read back. The line end written here is trimmed by read_config.
  std::ofstream(home / ".config/velko/join_token") << "vkj_abc\n";
  EXPECT_EQ(io.read_config("join_token"), "vkj_abc");

  // A home whose name is not UTF-8 is still the home the key files are read
  // from, so the kept organisation goes there too.
  fs::path odd_home = home / "h\xff";
  fs::create_directories(odd_home / ".config/velko");
  ::setenv("HOME", odd_home.c_str(), 1);
  io.write_org_id("org-2");
  EXPECT_EQ(io.read_config("org_id"), "org-2");
  // Reading the value back would also succeed if both functions used the same wrong folder, so the
  // place of the file is checked separately.
  EXPECT_TRUE(fs::exists(odd_home / ".config/velko/org_id"));

  // A HOME that was unset is unset again, not left as an empty string.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  fs::remove_all(home);
}

}  // namespace
}  // namespace velko::cli::tui
