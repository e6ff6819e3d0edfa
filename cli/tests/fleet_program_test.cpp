// The fleet commands of the built `velko` against the admin-API double.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_backend_fixture.h"

namespace {

using velko::cli::testing::AdminBackend;
using velko::cli::testing::fresh_dir;
using velko::cli::testing::Json;
using velko::cli::testing::ToolRun;
using velko::cli::testing::slurp;

const char* const kNoToken =
    "error: no admin token — this machine is not an admin console (expected ~/.config/velko/admin_token)\n";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "needs /usr/bin/python3 with aiohttp";
    backend_ = std::make_unique<AdminBackend>();
    ASSERT_TRUE(backend_->up()) << "the admin-API double did not start";
    home_ = fresh_dir("velko-fleet-home");
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Keeps the key in the home's key file.
  void write_key_file(const std::string& content) {
    std::filesystem::create_directories(home_ / ".config/velko");
    std::ofstream(home_ / ".config/velko/admin_token") << content;
  }

  // Runs velko against the double with the key "vka_test" from the
  // environment unless `env` names others.
  ToolRun velko(const std::string& args, std::vector<std::string> env = {"VELKO_ADMIN_TOKEN=vka_test"},
            const std::string& input = "") {
    env.push_back("VELKO_TEST_BACKEND_URL=" + backend_->url());
    return velko::cli::testing::run_velko(args, home_.string(), env, input);
  }

  std::unique_ptr<AdminBackend> backend_;
  std::filesystem::path home_;
};

TEST_F(Fleet, AdminKeyLookupOrderAndFormCheck) {
  backend_->answer("GET /v1/admins", 200, Json{{"you", "me"}, {"admins", Json::array()}});
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> env;
    std::optional<std::string> bearer;  // none: the command fails for want of a key
  };
  const Row rows[] = {
      {"environment first", "vka_file\n", {"VELKO_ADMIN_TOKEN=vka_env"}, "Bearer vka_env"},
      {"file trimmed", "  vka_file\n", {}, "Bearer vka_file"},
      {"environment of the wrong form, file not consulted", "vka_file", {"VELKO_ADMIN_TOKEN=vkj_env"}, std::nullopt},
      {"environment not trimmed", "vka_file", {"VELKO_ADMIN_TOKEN=' vka_env'"}, std::nullopt},
      {"empty environment value", "vka_file", {"VELKO_ADMIN_TOKEN="}, std::nullopt},
      {"environment not UTF-8: the file", "vka_file", {"VELKO_ADMIN_TOKEN=\"$(printf 'vka_\\377')\""},
       "Bearer vka_file"},
      {"prefix alone", "vka_", {}, "Bearer vka_"},
      {"shorter than the prefix", "vka", {}, std::nullopt},
      {"other prefix in the file", "vkd_file", {}, std::nullopt},
      {"no key at all", std::nullopt, {}, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(home_ / ".config");
    if (r.file) write_key_file(*r.file);
    backend_->forget_requests();
    auto got = velko("admins", r.env);
    if (r.bearer) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, "no admin tokens\n");
      auto seen = backend_->requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["authorization"], *r.bearer);
    } else {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, kNoToken);
      EXPECT_TRUE(backend_->requests().empty());
    }
  }
}

TEST_F(Fleet, DevicesListing) {
  const int64_t t = now();
  backend_->answer(
      "GET /v1/devices", 200,
      Json{{"org_id", "org1"},
           {"devices",
            Json::array({
                {{"id", "dev-online"}, {"hostname", "mbp"}, {"owner", "ann@example.com"}, {"platform", "macos"},
                 {"agent_version", "0.3.84"}, {"online", true}, {"last_seen", t - 90 * 86400}},
                {{"id", "dev-recent"}, {"hostname", "air"}, {"owner", ""}, {"online", false}, {"last_seen", t - 100}},
                {{"id", "dev-days"}, {"hostname", "mini"}, {"last_seen", t - 3 * 86400 - 100}},
                {{"id", "dev-dormant"}, {"hostname", "old"}, {"last_seen", t - 40 * 86400}},
                {{"id", "a-very-long-device-identifier"},
                 {"hostname", "a-host-name-longer-than-its-column"},
                 {"owner", 7},
                 {"platform", "macos"},
                 {"last_seen", "yesterday"}},
            })}});
  auto got = velko("devices");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  const std::string expected =
      "id                     host / owner                 platform  agent      state\n"
      "dev-online             mbp (ann@example.com)        macos     0.3.84     online\n"
      "dev-recent             air                                               offline\n"
      "dev-days               mini                                              offline 3d\n"
      "dev-dormant            old                                               DORMANT 40d — erased/sold? remove it\n"
      "a-very-long-device-identifier a-host-name-longer-than-its-column macos                never reported\n";
  EXPECT_EQ(got.out, expected);
  EXPECT_EQ(velko("devices list").out, expected);

  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["raw_path"], "/v1/devices");
  EXPECT_EQ(seen[0]["content_type"], nullptr);
  EXPECT_EQ(seen[0]["body"], nullptr);

  for (const Json& empty : {Json{{"devices", Json::array()}}, Json::object(), Json::array({1}),
                            Json{{"devices", "none"}}}) {
    SCOPED_TRACE(empty.dump());
    backend_->answer("GET /v1/devices", 200, empty);
    got = velko("devices");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "no devices enrolled\n");
  }
}

TEST_F(Fleet, BackendFailures) {
  struct Row {
    const char* name;
    int status;
    std::optional<Json> json;
    std::string text;
    std::string err;
  };
  const Row rows[] = {
      {"refused key", 401, Json{{"error", "invalid admin token"}}, "", "error: invalid admin token\n"},
      {"error text", 403, Json{{"error", "not an admin of this org"}}, "", "error: not an admin of this org\n"},
      {"error not a text", 500, Json{{"error", 5}}, "", "error: HTTP 500\n"},
      {"no JSON", 502, std::nullopt, "<html>bad gateway</html>", "error: HTTP 502\n"},
      {"redirect", 302, Json::object(), "", "error: HTTP 302\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.json) backend_->answer("GET /v1/devices", r.status, *r.json);
    else backend_->answer_text("GET /v1/devices", r.status, r.text);
    auto got = velko("devices");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.err);
  }

  backend_->answer_text("GET /v1/devices", 200, "not json");
  auto got = velko("devices");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err.rfind("error: invalid JSON in the backend's reply: ", 0), 0u) << got.err;

  // Nothing listens on the port of a server that has gone.
  backend_.reset();
  got = velko::cli::testing::run_velko("devices", home_.string(),
                                       {"VELKO_ADMIN_TOKEN=vka_test", "VELKO_TEST_BACKEND_URL=http://127.0.0.1:9"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("Failed to connect to 127.0.0.1 port 9"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.find("vka_test"), std::string::npos);
}

TEST_F(Fleet, RemoveDevice) {
  const int64_t t = now();
  const Json devices{{"devices", Json::array({
                                     {{"id", "mac 1/ä"}, {"hostname", "mbp"}, {"online", true}},
                                     {{"id", "dev-old"}, {"hostname", "old"}, {"last_seen", t - 5 * 86400 - 100}},
                                     {{"id", "dev-fresh"}, {"last_seen", t - 100}},
                                     {{"id", "dev-never"}, {"hostname", "new"}},
                                     {{"id", ".."}, {"hostname", "dots"}},
                                 })}};
  backend_->answer("GET /v1/devices", 200, devices);
  backend_->answer("DELETE /v1/devices/mac 1/ä", 200, Json{{"was_online", true}});
  backend_->answer("DELETE /v1/devices/dev-old", 200, Json{{"was_online", false}});
  backend_->answer("DELETE /v1/devices/dev-fresh", 200, Json::object());
  backend_->answer("DELETE /v1/devices/dev-never", 200, Json::object());
  backend_->answer("DELETE /v1/devices/..", 200, Json::object());

  const std::string online_question =
      "mbp is ONLINE. Removing it stops its reporting, but Velko stays installed there —\n"
      "to fully remove a Mac still in use, run `velko uninstall` on it.\n"
      "Remove anyway? [y/N] ";
  const std::string old_question =
      "old — not seen for 5 days. It will disappear from the fleet and from evidence reports; alert history is "
      "kept.\nRemove from the organization? [y/N] ";
  struct Row {
    const char* name;
    std::string args;
    std::string input;
    std::string out;
    std::optional<std::string> deleted;  // raw path of the DELETE, when one is sent
  };
  const Row rows[] = {
      {"--yes asks nothing and notes a Mac still online", "devices remove 'mac 1/ä' --yes", "",
       "removed mbp (mac 1/ä)\n"
       "note: that Mac still has Velko installed — run `velko uninstall` on it to remove it fully.\n",
       "/v1/devices/mac%201%2F%C3%A4"},
      {"Y confirms", "devices remove dev-old", "Y\n", old_question + "removed old (dev-old)\n", "/v1/devices/dev-old"},
      {"yes confirms, trimmed", "devices remove dev-old", "  yes \n", old_question + "removed old (dev-old)\n",
       "/v1/devices/dev-old"},
      {"YES cancels", "devices remove dev-old", "YES\n", old_question + "cancelled\n", std::nullopt},
      {"end of input cancels", "devices remove 'mac 1/ä'", "", online_question + "cancelled\n", std::nullopt},
      {"recently seen, named by its id", "devices remove dev-fresh", "y",
       "dev-fresh — offline. It will disappear from the fleet and from evidence reports; alert history is kept.\n"
       "Remove from the organization? [y/N] removed dev-fresh (dev-fresh)\n",
       "/v1/devices/dev-fresh"},
      {"an id of dots stays one segment", "devices remove .. --yes", "", "removed dots (..)\n",
       "/v1/devices/%2E%2E"},
      {"never reported", "devices remove dev-never", "n\n",
       "new — never reported. It will disappear from the fleet and from evidence reports; alert history is kept.\n"
       "Remove from the organization? [y/N] cancelled\n",
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_->forget_requests();
    auto got = velko(r.args, {"VELKO_ADMIN_TOKEN=vka_test"}, r.input);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, r.out);
    auto seen = backend_->requests();
    ASSERT_EQ(seen.size(), r.deleted ? 2u : 1u);
    EXPECT_EQ(seen[0]["raw_path"], "/v1/devices");
    if (r.deleted) {
      EXPECT_EQ(seen[1]["method"], "DELETE");
      EXPECT_EQ(seen[1]["raw_path"], *r.deleted);
      EXPECT_EQ(seen[1]["body"], nullptr);
      EXPECT_EQ(seen[1]["authorization"], "Bearer vka_test");
    }
  }

  backend_->forget_requests();
  auto got = velko("devices remove dev-OLD --yes");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error: no device dev-OLD in your org (see `velko devices`)\n");
  EXPECT_EQ(backend_->requests().size(), 1u);

  backend_->answer("DELETE /v1/devices/dev-old", 404, Json{{"error", "device not found"}});
  got = velko("devices remove dev-old --yes");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error: device not found\n");
}

TEST_F(Fleet, AdminsListing) {
  backend_->answer("GET /v1/admins", 200,
                   Json{{"you", "ann"},
                        {"admins", Json::array({
                                       {{"label", "ann"}, {"created_at", 1741305600}, {"last_used", 1741392000}},
                                       {{"label", "a-label-that-is-longer-than-its-column"},
                                        {"created_at", 1.5},
                                        {"last_used", nullptr}},
                                       {{"created_at", 18446744073709551615u}, {"last_used", -86400}},
                                       {{"label", "connector:ann · Claude"}, {"kind", "app"}},
                                   })}});
  auto got = velko("admins");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "ADMIN                        CREATED      LAST USED\n"
            "ann                          2025-03-07   2025-03-08  ← you\n"
            "a-label-that-is-longer-than-its-column 1970-01-01   never\n"
            "(unlabeled)                  1970-01-01   1969-12-31\n"
            "connector:ann · Claude       1970-01-01   never\n");

  backend_->answer("GET /v1/admins", 200, Json{{"admins", Json::array()}});
  got = velko("admins");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "no admin tokens\n");
}

TEST_F(Fleet, RevokeAdmin) {
  struct Row {
    const char* name;
    Json reply;
    std::string out;
  };
  const Row rows[] = {
      {"revoked", Json{{"ok", true}}, "revoked admin access for \"bob\" — effective immediately\n"},
      {"refused with a reason", Json{{"ok", false}, {"error", "no admin named bob"}}, "no admin named bob\n"},
      {"refused without one", Json{{"ok", "yes"}}, "failed\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backend_->forget_requests();
    backend_->answer("DELETE /v1/admins", 200, r.reply);
    auto got = velko("admins revoke bob");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, r.out);
    auto seen = backend_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "DELETE");
    EXPECT_EQ(seen[0]["raw_path"], "/v1/admins");
    EXPECT_EQ(seen[0]["content_type"], "application/json");
    EXPECT_EQ(seen[0]["body"], R"({"label":"bob"})");
  }
  backend_->answer("DELETE /v1/admins", 400, Json{{"error", "label required"}});
  auto got = velko("admins revoke ''");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "error: label required\n");
}

TEST_F(Fleet, InviteAdmin) {
  backend_->answer("POST /v1/admins", 200,
                   Json{{"send_to_invitee", "curl -sSf https://get.example/i | sh -s -- --admin vka_new"},
                        {"if_they_already_run_velko", "velko connect --token vka_new"}});
  auto got = velko("invite-admin 'Bob \"B\"'");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "\n"
            "  Admin invite for Bob \"B\" — shown once.\n"
            "\n"
            "  Send them this (installs Velko and makes their Mac an admin console):\n"
            "\n"
            "    curl -sSf https://get.example/i | sh -s -- --admin vka_new\n"
            "\n"
            "  If they already run Velko, this adds admin access instead:\n"
            "\n"
            "    velko connect --token vka_new\n"
            "\n"
            "  Share it privately (password manager or Signal) — it is full control of the fleet.\n"
            "  Revoke any time:  velko admins revoke \"Bob \"B\"\"\n"
            "\n");
  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["body"], R"({"label":"Bob \"B\""})");
  EXPECT_EQ(seen[0]["content_type"], "application/json");

  backend_->answer("POST /v1/admins", 200, Json::object());
  got = velko("invite-admin bob");
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("instead:\n\n    \n\n  Share"), std::string::npos) << got.out;
}

// Runs `velko rotate-join`. As root the daemon's copy is written too, so the
// run happens in a private mount namespace whose /var is a fresh tmpfs
// (holding /var/db/velko when `state_dir` is set); the copy the run left
// there, if any, is returned in `system_copy`.
struct Rotation {
  ToolRun run;
  std::optional<std::string> system_copy;
  mode_t system_mode = 0;
};

class RotateJoin : public Fleet {
 protected:
  Rotation rotate(bool state_dir = true) {
    Rotation r;
    if (geteuid() != 0) {
      r.run = velko("rotate-join");
      return r;
    }
    const auto out = fresh_dir("velko-rotate-out");
    std::string velko_cmd = std::string("env -i PATH=/usr/bin:/bin HOME='") + home_.string() +
                            "' VELKO_ADMIN_TOKEN=vka_test VELKO_TEST_BACKEND_URL=" + backend_->url() + " " +
                            VELKO_BIN + " rotate-join </dev/null >" + (out / "out").string() + " 2>" +
                            (out / "err").string() + "; echo \\$? >" + (out / "rc").string();
    std::string script = "mount -t tmpfs -o mode=0755 tmpfs /var && " +
                         std::string(state_dir ? "mkdir -p -m 0700 /var/db/velko && " : "") + velko_cmd +
                         "; if [ -e /var/db/velko/join_token ]; then cp /var/db/velko/join_token " +
                         (out / "copy").string() + "; stat -c %a /var/db/velko/join_token >" +
                         (out / "mode").string() + "; fi";
    std::string cmd = "unshare --mount --propagation private sh -c \"" + script + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    r.run.out = slurp(out / "out");
    r.run.err = slurp(out / "err");
    r.run.status = std::stoi("0" + slurp(out / "rc"));
    if (std::filesystem::exists(out / "copy")) {
      r.system_copy = slurp(out / "copy");
      r.system_mode = mode_t(std::stoi(slurp(out / "mode"), nullptr, 8));
    }
    std::filesystem::remove_all(out);
    return r;
  }
};

TEST_F(RotateJoin, PrintsTheInstallCommandAndWritesTheCopies) {
  if (geteuid() == 0 && std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs unshare as root";
  const std::string announcement =
      "Join token rotated — every previous join token is revoked as of now.\n"
      "Already-protected Macs are unaffected; only NEW installs need the new token.\n\n"
      "Install command for the next Mac (shown once, share privately):\n\n";
  const bool root = geteuid() == 0;

  // No settings folder of the person: only the daemon's copy, and that only
  // with root rights.
  backend_->answer("POST /v1/join-token/rotate", 200, Json{{"join_token", "vkj_one"}});
  auto got = rotate();
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  EXPECT_EQ(got.run.out, announcement + "  curl -sSf https://get.velko.ai/install.sh | sh -s -- --join vkj_one\n\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
  if (root) {
    EXPECT_EQ(got.system_copy, "vkj_one");
    EXPECT_EQ(got.system_mode, 0600u);
  }
  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["raw_path"], "/v1/join-token/rotate");
  EXPECT_EQ(seen[0]["body"], nullptr);
  // A POST without a body used to carry libcurl's form content type.
  EXPECT_EQ(seen[0]["content_type"], nullptr);

  // Without the daemon's folder nothing is created there.
  got = rotate(false);
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  EXPECT_EQ(got.system_copy, std::nullopt);

  // The person keeps the tool's settings: their copy is made, owner-only,
  // and belongs to the owner of the home when the tool runs as root.
  std::filesystem::create_directories(home_ / ".config/velko");
  if (root) {
    ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  }
  backend_->answer("POST /v1/join-token/rotate", 200,
                   Json{{"join_token", "vkj_two"}, {"install_command", "install --join vkj_two"}});
  got = rotate();
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  EXPECT_EQ(got.run.out, announcement + "  install --join vkj_two\n\n");
  const auto copy = home_ / ".config/velko/join_token";
  EXPECT_EQ(slurp(copy), "vkj_two");
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  // An existing copy is replaced and keeps its mode and owner.
  ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);
  if (root) {
    ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
  }
  backend_->answer("POST /v1/join-token/rotate", 200, Json{{"join_token", "vkj_3"}});
  EXPECT_EQ(rotate().run.status, 0);
  EXPECT_EQ(slurp(copy), "vkj_3");
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u + (root ? 0 : geteuid()));

  // A symbolic link in its place is not followed.
  const auto elsewhere = home_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::remove(copy);
  std::filesystem::create_symlink(elsewhere, copy);
  EXPECT_EQ(rotate().run.status, 0);
  EXPECT_EQ(slurp(elsewhere), "keep");

  for (const Json& reply : {Json::object(), Json{{"join_token", 5}}, Json::array()}) {
    SCOPED_TRACE(reply.dump());
    backend_->answer("POST /v1/join-token/rotate", 200, reply);
    got = rotate();
    EXPECT_EQ(got.run.status, 1);
    EXPECT_EQ(got.run.out, "");
    EXPECT_EQ(got.run.err, "error: backend returned no join_token\n");
    EXPECT_EQ(got.system_copy, std::nullopt);
  }
}

TEST_F(RotateJoin, AsRootALinkThePersonPlantedOnTheWayIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool under sudo)";
  if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs unshare as root";
  constexpr uid_t kPerson = 65534;
  // The person's ".config" leads into a folder of root's that has a "velko"
  // folder: root must not write the token there.
  const auto target = fresh_dir("velko-rotate-target");
  std::filesystem::create_directories(target / "velko");
  ASSERT_EQ(::chown(home_.c_str(), kPerson, kPerson), 0);
  std::filesystem::create_symlink(target, home_ / ".config");
  ASSERT_EQ(::lchown((home_ / ".config").c_str(), kPerson, kPerson), 0);

  backend_->answer("POST /v1/join-token/rotate", 200, Json{{"join_token", "vkj_one"}});
  auto got = rotate();
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  EXPECT_NE(got.run.out.find("--join vkj_one"), std::string::npos) << got.run.out;
  EXPECT_FALSE(std::filesystem::exists(target / "velko/join_token"));
  EXPECT_EQ(got.system_copy, "vkj_one");
  std::filesystem::remove_all(target);
}

}  // namespace

namespace {

// Without libcurl the tool still starts, and a fleet command says why it
// cannot make its request.
TEST(FleetWithoutLibcurl, ClearError) {
#ifndef VELKO_TOOL_STATIC
  GTEST_SKIP() << "the sanitizer build links libcurl at start";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hide libcurl in a private mount namespace";
  if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "needs unshare";
  std::error_code ec;
  const auto lib = std::filesystem::canonical("/usr/lib/x86_64-linux-gnu/libcurl.so.4", ec);
  if (ec) GTEST_SKIP() << "libcurl is not where this test hides it";
  const auto dir = fresh_dir("velko-nocurl");
  const std::string cmd = "unshare --mount --propagation private sh -c 'mount --bind /dev/null " + lib.string() +
                          " && env -i HOME=/nonexistent VELKO_ADMIN_TOKEN=vka_x" +
                          " VELKO_TEST_BACKEND_URL=http://127.0.0.1:9 " + VELKO_BIN + " devices >" + (dir / "out").string() + " 2>" + (dir / "err").string() +
                          "; echo $? >" + (dir / "rc").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(dir / "rc"), "1\n");
  EXPECT_EQ(slurp(dir / "out"), "");
  const std::string err = slurp(dir / "err");
  EXPECT_EQ(err.rfind("error: HTTPS requests need libcurl (libcurl.so.4), which could not be loaded: ", 0), 0u) << err;
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
