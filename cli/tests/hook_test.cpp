#include "hook/hook.h"

#include <gtest/gtest.h>

#include "main/keys.h"

namespace velko::cli {
namespace {

TEST(Hook, BuildsTheActionFromEitherShape) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> agent, tool, summary, phase, session, cwd;
  };
  const Row rows[] = {
      {"claude pre", R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la"},"cwd":"/w"})",
       "Claude Code", "Bash", "ls -la", "attempted", std::nullopt, "/w"},
      {"claude post", R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
       "Claude Code", "Bash", "ls", "completed", std::nullopt, std::nullopt},
      {"after any case", R"({"hook_event_name":"AfTeRShell","tool_name":"X"})", "Claude Code", "X", "", "completed",
       std::nullopt, std::nullopt},
      {"fields", R"({"tool_name":"Read","tool_input":{"a":1,"b":2}})", "Claude Code", "Read", "fields: a, b",
       "attempted", std::nullopt, std::nullopt},
      {"cursor", R"({"command":"echo hi","conversation_id":"c1","session_id":42})", "Cursor", "Bash", "echo hi",
       "attempted", std::nullopt, std::nullopt},
      {"cursor conversation", R"({"command":"echo hi","conversation_id":"c1"})", "Cursor", "Bash", "echo hi",
       "attempted", "c1", std::nullopt},
      {"cursor edit", R"({"file_path":"/a/b.txt","session_id":"s"})", "Cursor", "Edit", "/a/b.txt", "attempted", "s",
       std::nullopt},
      {"no shape", R"({"something":1})", {}, {}, {}, {}, {}, {}},
      {"not json", "nope", {}, {}, {}, {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = hook_action(r.input, 1700000000);
    if (!r.agent) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->agent, *r.agent);
    EXPECT_EQ(a->tool, *r.tool);
    EXPECT_EQ(a->summary, *r.summary);
    EXPECT_EQ(a->phase, *r.phase);
    EXPECT_EQ(a->session, r.session);
    EXPECT_EQ(a->cwd, r.cwd);
    EXPECT_EQ(a->ts, 1700000000);
  }
  std::string many = R"({"tool_name":"Unknown","tool_input":{)";
  for (int i = 0; i < 15; ++i) many += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":0";
  many += "}}";
  EXPECT_EQ(hook_action(many, 0)->summary, "fields: k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11");
  std::string long_cmd = R"({"command":")" + std::string(1500, 'a') + R"("})";
  EXPECT_EQ(hook_action(long_cmd, 0)->summary.size(), 1000u);
}

TEST(Hook, RedactsSecrets) {
  const std::string pat = "ghp_" + std::string(36, 'A');
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"curl -H 'Authorization: Bearer abc123'", "curl -H 'Authorization: Bearer …"},
      {"TOKEN=value rest", "TOKEN=… rest"},
      {"login --password hunter2 next", "login --password … next"},
      {"push " + pat, "push ghp_…"},
      {"x ghp_1234567", "x ghp_1234567"},       // 11 bytes: not a token on its own
      {"x ghp_12345678", "x ghp_…"},            // 12 bytes
      {"Bearer  tok", "Bearer  …"},             // spacing kept; the token is the next word
      {"a\tpassword\thunter2", "a\tpassword\t…"},  // any white space separates words
      {"curl https://bob:s3cret@example.com/x", "curl https://bob:…@example.com/x"},
      {"curl -u bob:s3cret https://h", "curl -u bob:… https://h"},
      {"curl https://example.com/a:b@c", "curl https://example.com/a:b@c"},
      {"API_KEY=abc", "API_KEY=…"},
      {"db_password:abc", "db_password:…"},
      {"token= next", "token= next"},
      {"a  b", "a  b"},
      {"use " + std::string(kAdminKeyPrefix) + "0123456789", "use " + std::string(kAdminKeyPrefix) + "…"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(redact_summary(r.in), r.out);
  }
  EXPECT_EQ(mask_secret("sk"), "…");
  EXPECT_EQ(mask_secret("sk-abc"), "sk-…");
}

// Secrets in URL queries and glued to a database client's "-p" used to be
// sent to the daemon as they were.
TEST(Hook, RedactsQuerySecretsAndDatabasePasswords) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"curl https://api.example.com/v1?token=abc123&page=2", "curl https://api.example.com/v1?token=…&page=2"},
      {"curl 'https://h/x?api_key=sk-live123&q=cats#top'", "curl https://h/x?api_key=sk-…&q=cats#top"},
      {"wget h.example/x?apiKey=1&accessToken=2&clientSecret=3&password=4&auth=5",
       "wget h.example/x?apiKey=…&accessToken=…&clientSecret=…&password=…&auth=…"},
      {"open https://h/cb#access_token=abc&state=x", "open https://h/cb#access_token=…&state=x"},
      {"curl https://bob:pw@h/x?key=AIzaXYZ", "curl https://bob:…@h/x?key=AIza…"},
      // Parameters that only resemble the names, and empty values, stay.
      {"curl https://h/s?author=bob&keyword=cat&monkey=1&token=", "curl https://h/s?author=bob&keyword=cat&monkey=1&token="},
      {"curl https://h/s?q=a&page=2", "curl https://h/s?q=a&page=2"},
      {"mysql -uroot -phunter2 db", "mysql -uroot -p… db"},
      {"/usr/bin/mysqldump -p'hunter2' db", "/usr/bin/mysqldump -p… db"},
      {"mariadb -h db -P 3306 -psecret", "mariadb -h db -P 3306 -p…"},
      {"mysql -p db", "mysql -p db"},  // "-p" alone asks for the password
      {"sudo mysql -psecret -e 'select 1'", "sudo mysql -p… -e 'select 1'"},
      // Other programs' -p is not a password, also after a database client's command ended.
      {"ssh -p2222 host", "ssh -p2222 host"},
      {"mysql -psecret db | grep -pattern", "mysql -p… db | grep -pattern"},
      {"mysql db; mkdir -parents", "mysql db; mkdir -parents"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(redact_summary(r.in), r.out);
  }
}

}  // namespace
}  // namespace velko::cli
