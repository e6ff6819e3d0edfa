// The admin client's helpers, in process; the calls against the admin-API
// double.
#include "fleet/admin_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "admin_backend_fixture.h"
#include "assistants/assistants.h"
#include "bridge/bridge.h"
#include "fleet/backend_api.h"
#include "fleet/fleet.h"
#include "home_fixture.h"

namespace {

using velko::cli::CliError;
using velko::cli::OrgLookup;
using velko::cli::testing::AdminBackend;
using Json = velko::core::util::Json;

using velko::cli::testing::EnvGuard;

// The encoder works byte by byte: letters, digits, "-", ".", "_" and "~" stay, and any other byte
// becomes "%" with two upper-case hex digits. The slash is escaped too, so one value cannot become
// two path segments.
TEST(AdminClient, PercentEncodesOneSegment) {
  EXPECT_EQ(velko::cli::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(velko::cli::percent_encode("a b/c?d#e&f=g%h+"), "a%20b%2Fc%3Fd%23e%26f%3Dg%25h%2B");
  // "ä" is the two UTF-8 bytes C3 A4, so one character gives two escapes.
  EXPECT_EQ(velko::cli::percent_encode("ä"), "%C3%A4");
  // The explicit length 2 is needed: without it the string would end at its NUL byte and the test
  // would encode nothing.
  EXPECT_EQ(velko::cli::percent_encode(std::string("\0\xff", 2)), "%00%FF");
  // Dots normally stay as they are, but a whole segment "." or ".." has a meaning in a path: URL
  // normalising drops it or steps up a level. Those two are therefore escaped, while "..." and
  // "a.." are ordinary names and stay.
  EXPECT_EQ(velko::cli::percent_encode(".."), "%2E%2E");
  EXPECT_EQ(velko::cli::percent_encode("."), "%2E");
  EXPECT_EQ(velko::cli::percent_encode("..."), "...");
  EXPECT_EQ(velko::cli::percent_encode("a.."), "a..");
  EXPECT_EQ(velko::cli::percent_encode(""), "");
}

TEST(AdminClient, ApiPathsAndBodies) {
  namespace api = velko::cli::api;
  // The id is encoded before it is put into the path, so its slash becomes %2F and the path keeps
  // its number of segments.
  EXPECT_EQ(api::device("mac 1/ä"), "/v1/devices/mac%201%2F%C3%A4");
  EXPECT_EQ(api::device_command("a?b"), "/v1/devices/a%3Fb/command");
  EXPECT_EQ(api::device_controls(".."), "/v1/devices/%2E%2E/controls");
  // Here the id is a query value. Its "&" and "=" are escaped, so an id of "a&limit=1" stays one
  // value and the request's own limit=50 is the one that counts.
  EXPECT_EQ(api::device_alerts("a&limit=1"), "/v1/alerts?device_id=a%26limit%3D1&limit=50");
  EXPECT_EQ(velko::core::util::to_json_text(api::label_body("x")), R"({"label":"x"})");
  // Bodies are compared as text, so the order of the members matters: "command" has to come before
  // "args".
  EXPECT_EQ(velko::core::util::to_json_text(api::scan_command("quick")),
            R"({"command":"scan","args":{"profile":"quick"}})");
  EXPECT_EQ(velko::core::util::to_json_text(api::plain_command("isolate")), R"({"command":"isolate"})");
}

// The three readers return "nothing" for a wrong type and do not convert or throw: json_string
// takes texts, json_int takes integers, and json_member takes objects.
TEST(AdminClient, JsonString) {
  EXPECT_EQ(velko::cli::json_string(Json("x")), "x");
  EXPECT_EQ(velko::cli::json_string(Json("")), "");
  EXPECT_EQ(velko::cli::json_string(Json(5)), std::nullopt);
  EXPECT_EQ(velko::cli::json_string(Json(nullptr)), std::nullopt);
  EXPECT_EQ(velko::cli::json_string(Json::array({"x"})), std::nullopt);
  EXPECT_EQ(velko::cli::json_int(Json(-5)), -5);
  EXPECT_EQ(velko::cli::json_int(Json(std::numeric_limits<int64_t>::max())), std::numeric_limits<int64_t>::max());
  // 9223372036854775807 is the largest signed value and is read; one more is held as an unsigned
  // number and must give nothing, where a plain cast would turn it negative.
  EXPECT_EQ(velko::cli::json_int(Json(uint64_t(std::numeric_limits<int64_t>::max()) + 1)), std::nullopt);
  // A float is no integer here even when its value is whole.
  EXPECT_EQ(velko::cli::json_int(Json(1.0)), std::nullopt);
  EXPECT_EQ(velko::cli::json_int(Json("1")), std::nullopt);
  const Json obj{{"a", 1}};
  // The pointer leads into the object itself, not to a copy, so it is good only as long as that
  // object lives and is not changed.
  EXPECT_EQ(velko::cli::json_member(obj, "a"), &obj["a"]);
  EXPECT_EQ(velko::cli::json_member(obj, "b"), nullptr);
  EXPECT_EQ(velko::cli::json_member(Json::array({1}), "a"), nullptr);
}

// An entry counts when its kind is exactly "app", its person matches, its last use is an integer
// less than 30 days old and its label is a text. The names come back in the order of the entries.
TEST(AdminClient, RecentConnectorNames) {
  const int64_t now = 1'800'000'000;
  // One second less than 30 days (30 * 86400 = 2592000). An entry used at now - 2591999 is still
  // recent; the next one in the list, a second older, is not.
  const int64_t limit = 2'591'999;
  auto entry = [](Json kind, Json person, Json last_used, Json label) {
    Json e = Json::object();
    // A discarded value marks a member to be left out altogether, which is a different case from a
    // member that is present with the wrong type.
    if (!kind.is_discarded()) e["kind"] = kind;
    if (!person.is_discarded()) e["person"] = person;
    if (!last_used.is_discarded()) e["last_used"] = last_used;
    if (!label.is_discarded()) e["label"] = label;
    return e;
  };
  const Json none = Json(Json::value_t::discarded);
  const Json admins = Json::array({
      entry("app", "ann", now - 10, "connector:Claude · ann's Mac"),
      entry("app", "ann", now - limit, "connector:connector:Cursor"),
      entry("app", "ann", now - limit - 1, "too old"),
      entry("app", "ann", now + 100, "from the future · x · y"),
      entry("token", "ann", now, "not an app"),
      entry("App", "ann", now, "kind compared exactly"),
      entry("app", "bob", now, "someone else's"),
      entry("app", none, now, "no person"),
      entry("app", "ann", 1.5e9, "a float"),
      entry("app", "ann", std::numeric_limits<uint64_t>::max(), "beyond 64 signed bits"),
      entry("app", "ann", std::numeric_limits<int64_t>::min(), "far past"),
      entry("app", "ann", now, none),
      entry("app", "ann", now, 5),
      entry("app", "ann", now, "plain"),
      Json("not an object"),
      entry("app", "ann", now, "Mid·dot without spaces · cut"),
  });
  // The name is what remains after the leading "connector:" texts are taken off, even two of them,
  // and the label is cut at its first " · ". "from the future · x · y" gives "from the future"; a
  // middle dot without spaces around it does not cut. A last use later than now counts as recent.
  EXPECT_EQ(velko::cli::recent_connector_names(admins, "ann", now),
            (std::vector<std::string>{"Claude", "Cursor", "from the future", "plain", "Mid·dot without spaces"}));
  EXPECT_TRUE(velko::cli::recent_connector_names(Json::object(), "ann", now).empty());
  // An empty person matches nothing, not even the entry that has no "person" member.
  EXPECT_TRUE(velko::cli::recent_connector_names(admins, "", now).empty());
}

TEST(AdminClient, DeviceState) {
  const int64_t now = 1'800'000'000;
  struct Row {
    const char* name;
    Json device;
    std::string state;
  };
  // The age in days is the whole number of 86400-second days: 86399 seconds give 0 and plain
  // "offline", 2591999 give 29, and 2592000 give 30, where the text changes to DORMANT. For the
  // smallest 64-bit last_seen the age is 2^63 + 1800000000 seconds, more than a signed 64-bit
  // number holds; divided by 86400 it gives the 106751991188133 days expected, so the subtraction
  // must not overflow.
  const Row rows[] = {
      {"online wins over an old last_seen", {{"online", true}, {"last_seen", 0}}, "online"},
      {"just now", {{"online", false}, {"last_seen", now}}, "offline"},
      {"a day less a second", {{"last_seen", now - 86399}}, "offline"},
      {"a day", {{"last_seen", now - 86400}}, "offline 1d"},
      {"thirty days less a second", {{"last_seen", now - 2591999}}, "offline 29d"},
      {"thirty days", {{"last_seen", now - 2592000}}, "DORMANT 30d — erased/sold? remove it"},
      {"in the future", {{"last_seen", now + 5000}}, "offline"},
      {"far past", {{"last_seen", std::numeric_limits<int64_t>::min()}},
       "DORMANT 106751991188133d — erased/sold? remove it"},
      {"online not a boolean", {{"online", 1}, {"last_seen", now}}, "offline"},
      {"no last_seen", {{"online", false}}, "never reported"},
      {"last_seen a float", {{"last_seen", 1.0}}, "never reported"},
      {"last_seen beyond 64 signed bits", {{"last_seen", std::numeric_limits<uint64_t>::max()}}, "never reported"},
      {"not an object", Json::array(), "never reported"},
  };
  for (const auto& r : rows) EXPECT_EQ(velko::cli::device_state(r.device, now), r.state) << r.name;
}

// Every reader of the saved key file: a pipe in the file's place is refused
// at once, never waited on, and the same key is read the same way.
TEST(AdminClient, SavedKeyReadersShareOneReadingAndNeverWaitOnAPipe) {
  velko::cli::testing::TempHome home;
  home.mkdir(".config/velko");
  const std::string file = home.path(".config/velko/admin_token");
  // bridge_key returns either an error or the key; both are flattened to one text so that they can
  // be compared and carried through the same helper as the other readers.
  auto key_of_bridge = [] {
    auto k = velko::cli::bridge::bridge_key();
    if (auto* e = std::get_if<CliError>(&k)) return "error: " + e->message();
    return std::get<std::string>(k);
  };

  // The space before the key and the line feed after it must be trimmed by all four readers, or
  // the same file would give them different keys.
  home.write(".config/velko/admin_token", " vka_saved\n");
  EXPECT_EQ(velko::cli::admin_key(), "vka_saved");
  EXPECT_EQ(velko::cli::assistants::read_admin_token(), "vka_saved");
  EXPECT_EQ(velko::cli::saved_admin_key(home.root()), "vka_saved");
  EXPECT_EQ(key_of_bridge(), "vka_saved");

  std::filesystem::remove(file);
  // Opening a pipe for reading normally blocks until a writer opens it, so a reader that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Each read runs on a thread of its own; one that still waits after a
  // while is let go by a writer that opens and closes the pipe.
  auto within_a_while = [&](auto read) {
    using T = decltype(read());
    // The launch policy forces a real thread. A deferred call would not start until it is waited
    // for, and wait_for would not report it as ready.
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
      return std::pair<bool, T>(true, done.get());
    // With O_NONBLOCK this open fails at once when no reader is there, so the test itself cannot
    // hang. When a reader is stuck, opening and closing gives it an end of file; without that,
    // done.wait() would block for good.
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    done.wait();
    return std::pair<bool, T>(false, T{});
  };
  using Key = std::optional<std::string>;
  using Returned = std::pair<bool, Key>;
  // The first value says that the read ended by itself within five seconds, the second that the
  // pipe was read as no key.
  EXPECT_EQ(within_a_while([] { return velko::cli::admin_key(); }), Returned(true, std::nullopt));
  EXPECT_EQ(within_a_while([] { return velko::cli::assistants::read_admin_token(); }), Returned(true, std::nullopt));
  const std::string missing = "error: no admin key on this Mac (~/.config/velko/admin_token): run `velko connect`";
  EXPECT_EQ(within_a_while(key_of_bridge), std::make_pair(true, missing));
}

TEST(AdminClient, BaseUrlTestSettingIsHonouredForLoopbackOnly) {
  struct Row {
    std::optional<std::string> setting;
    std::string base;
  };
  // In the row with "@" the loopback address is mere user information and the host is
  // backend.example.com, so the host must be parsed out of the URL; comparing the beginning of the
  // text would accept it. An empty setting counts as none.
  const Row rows[] = {
      {std::nullopt, "https://api.velko.ai"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"https://localhost:4443", "https://localhost:4443"},
      {"https://backend.example.com", "https://api.velko.ai"},
      {"http://127.0.0.1@backend.example.com", "https://api.velko.ai"},
      {"", "https://api.velko.ai"},
  };
  for (const auto& r : rows) {
    EnvGuard env("VELKO_TEST_BACKEND_URL", r.setting);
    EXPECT_EQ(velko::cli::backend_base_url(), r.base) << r.setting.value_or("(unset)");
  }
  // VELKO_BACKEND is the console's setting; the admin client ignores it.
  EnvGuard unset("VELKO_TEST_BACKEND_URL", std::nullopt);
  // The value is a loopback address, which VELKO_TEST_BACKEND_URL would accept, so getting the
  // default shows that the variable is not read.
  EnvGuard console("VELKO_BACKEND", "http://127.0.0.1:1");
  EXPECT_EQ(velko::cli::backend_base_url(), "https://api.velko.ai");
}

class AdminClientCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use backend_ without
    // checking it.
    if (!velko::cli::testing::have_aiohttp()) GTEST_SKIP() << "needs /usr/bin/python3 with aiohttp";
    backend_ = std::make_unique<AdminBackend>();
    ASSERT_TRUE(backend_->up());
    env_ = std::make_unique<EnvGuard>("VELKO_TEST_BACKEND_URL", backend_->url());
  }
  std::unique_ptr<AdminBackend> backend_;
  std::unique_ptr<EnvGuard> env_;
};

TEST_F(AdminClientCalls, AdminCallMethods) {
  EnvGuard key("VELKO_ADMIN_TOKEN", "vka_k");
  backend_->answer("GET /v1/x", 200, Json{{"a", 1}});
  backend_->answer("POST /v1/x", 200, Json::array({1, 2}));
  backend_->answer("DELETE /v1/x", 200, "text");
  struct Row {
    const char* method;
    std::optional<Json> body;
    std::string sent_method;
    Json reply;
  };
  // Without a body the call is sent as GET whatever method is named, as the "PUT" and "delete"
  // rows show; with a body, POST and DELETE go out as named. Replies may be any JSON value: an
  // object, an array or a bare text.
  const Row rows[] = {
      {"GET", std::nullopt, "GET", Json{{"a", 1}}},
      {"PUT", std::nullopt, "GET", Json{{"a", 1}}},
      {"delete", std::nullopt, "GET", Json{{"a", 1}}},
      {"POST", Json{{"label", "x"}, {"n", 1.5}}, "POST", Json::array({1, 2})},
      {"DELETE", Json{{"label", "x"}}, "DELETE", Json("text")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    // Clears the record of the row before, so the single request expected below is this row's.
    backend_->forget_requests();
    auto got = velko::cli::admin_call(r.method, "/v1/x", r.body);
    ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<CliError>(got).message();
    EXPECT_EQ(std::get<Json>(got), r.reply);
    auto seen = backend_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], r.sent_method);
    EXPECT_EQ(seen[0]["authorization"], "Bearer vka_k");
    if (r.body) {
      // The double records the body as raw text, so this compares the exact bytes sent, not just
      // an equal JSON value.
      EXPECT_EQ(seen[0]["body"], velko::core::util::to_json_text(*r.body));
      EXPECT_EQ(seen[0]["content_type"], "application/json");
    } else {
      EXPECT_EQ(seen[0]["body"], nullptr);
      EXPECT_EQ(seen[0]["content_type"], nullptr);
    }
  }
}

TEST_F(AdminClientCalls, BackendCallAndUrlTakeTheirAddressAndKey) {
  // No admin key anywhere: these calls do not need one.
  EnvGuard key("VELKO_ADMIN_TOKEN", std::nullopt);
  EnvGuard home("HOME", "/nonexistent");
  backend_->answer("GET /v1/posture", 200, Json{{"devices", 3}});
  // The route is given with a plain space while the request is sent with "%20": the double matches
  // the decoded path and records the encoded one as raw_path.
  backend_->answer("POST /v1/devices/d 1/command", 200, Json::object());
  backend_->answer("GET /v1/alerts", 503, Json{{"error", "maintenance"}});

  auto got = velko::cli::backend_call(backend_->url() + "/v1/devices/d%201/command", "vka_c",
                                      Json{{"command", "isolate"}});
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << std::get<CliError>(got).message();
  auto url = velko::cli::backend_url(backend_->url(), "vka_c", "/v1/posture");
  ASSERT_TRUE(std::holds_alternative<Json>(url));
  EXPECT_EQ(std::get<Json>(url), (Json{{"devices", 3}}));
  // backend_url hands a failure back as a text: the "error" member of the 503 reply, without the
  // status.
  url = velko::cli::backend_url(backend_->url(), "vka_c", "/v1/alerts?device_id=d&limit=50");
  ASSERT_TRUE(std::holds_alternative<std::string>(url));
  EXPECT_EQ(std::get<std::string>(url), "maintenance");

  auto seen = backend_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "POST");
  // The path arrives as it was given. Encoding it a second time would turn "%20" into "%2520" and
  // name another device.
  EXPECT_EQ(seen[0]["raw_path"], "/v1/devices/d%201/command");
  EXPECT_EQ(seen[0]["body"], R"({"command":"isolate"})");
  EXPECT_EQ(seen[1]["method"], "GET");
  EXPECT_EQ(seen[1]["authorization"], "Bearer vka_c");
  EXPECT_EQ(seen[2]["raw_path"], "/v1/alerts?device_id=d&limit=50");
}

TEST_F(AdminClientCalls, FetchOrgId) {
  struct Row {
    const char* name;
    int status;
    std::optional<Json> json;
    OrgLookup expected;
  };
  // Only a 401 says that the key itself is refused. A 403, a server failure, a reply without a
  // text org_id and a reply that is not JSON all leave the organisation unknown, which callers
  // must not take for a refused key.
  const Row rows[] = {
      {"found", 200, Json{{"org_id", "org-7"}, {"devices", Json::array()}}, {OrgLookup::Found{"org-7"}}},
      {"refused key", 401, Json{{"error", "bad key"}}, {OrgLookup::Unauthorized{}}},
      {"other refusal", 403, Json{{"error", "no"}}, {OrgLookup::Unavailable{}}},
      {"server failure", 500, Json::object(), {OrgLookup::Unavailable{}}},
      {"no org_id", 200, Json{{"devices", Json::array()}}, {OrgLookup::Unavailable{}}},
      {"org_id not a text", 200, Json{{"org_id", 7}}, {OrgLookup::Unavailable{}}},
      {"not JSON", 200, std::nullopt, {OrgLookup::Unavailable{}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.json) backend_->answer("GET /v1/devices", r.status, *r.json);
    else backend_->answer_text("GET /v1/devices", r.status, "<html>");
    backend_->forget_requests();
    EXPECT_EQ(velko::cli::fetch_org_id("vka_o").outcome, r.expected.outcome);
    auto seen = backend_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["authorization"], "Bearer vka_o");
  }
  // This guard covers the fixture's address for the rest of the test; a backend that cannot be
  // reached counts as unavailable, too.
  EnvGuard gone("VELKO_TEST_BACKEND_URL", "http://127.0.0.1:9");
  EXPECT_EQ(velko::cli::fetch_org_id("vka_o").outcome, OrgLookup{OrgLookup::Unavailable{}}.outcome);
}

TEST(FleetPrinters, AdminsAndDevicesFromOddReplies) {
  std::ostringstream out;
  // Members of the wrong type and list elements that are no objects must not stop the listing:
  // each still gets its row, with a creation time of 0 shown as 1970-01-01.
  velko::cli::print_admins(out, Json{{"you", 5}, {"admins", Json::array({Json::object(), Json("x")})}});
  EXPECT_EQ(out.str(),
            "ADMIN                        CREATED      LAST USED\n"
            "(unlabeled)                  1970-01-01   never\n"
            "(unlabeled)                  1970-01-01   never\n");
  out.str("");
  velko::cli::print_admins(out, Json::array());
  EXPECT_EQ(out.str(), "no admin tokens\n");
  out.str("");
  velko::cli::print_devices(out, Json{{"devices", Json::array({Json(nullptr)})}}, 0);
  EXPECT_EQ(out.str(),
            "id                     host / owner                 platform  agent      state\n"
            "                                                                         never reported\n");
  // Names from the backend cannot send control sequences to the terminal.
  out.str("");
  velko::cli::print_devices(
      out, Json{{"devices", Json::array({Json{{"id", "d1"}, {"hostname", "mac\x1b]0;owned\x07"}}})}}, 0);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  // ESC and BEL are each replaced by U+FFFD (the bytes EF BF BD), not dropped, so the harmless
  // rest of the sequence stays visible as text.
  EXPECT_NE(out.str().find("mac\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"), std::string::npos) << out.str();
  out.str("");
  velko::cli::print_admins(out, Json{{"admins", Json::array({Json{{"label", "a\x1b[2Jb"}}})}});
  EXPECT_NE(out.str().find("a\xEF\xBF\xBD[2Jb"), std::string::npos) << out.str();
  // Nor start lines of their own: a host name or owner holding a line feed
  // stays in its row.
  out.str("");
  // The host name holds a line feed and the owner a carriage return, which could overwrite the row
  // from its start; both become U+FFFD.
  velko::cli::print_devices(
      out, Json{{"devices", Json::array({Json{{"id", "d1"}, {"hostname", "mac\nd2"}, {"owner", "o\r"}}})}}, 0);
  EXPECT_EQ(out.str(),
            "id                     host / owner                 platform  agent      state\n"
            "d1                     mac\uFFFDd2 (o\uFFFD)                                       never reported\n");
  out.str("");
  velko::cli::print_admins(out, Json{{"admins", Json::array({Json{{"label", "a\nb"}}})}});
  EXPECT_NE(out.str().find("a\uFFFDb"), std::string::npos) << out.str();
}

}  // namespace
