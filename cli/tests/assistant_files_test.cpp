// The assistants' configuration files: JSON member order, reading and
// removal, the TOML table editor, atomic replacement, detection.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "assistants/assistants.h"
#include "assistants/config_file.h"
#include "assistants/json_config.h"
#include "assistants/json_text.h"
#include "assistants/toml_config.h"
#include "home_fixture.h"

namespace velko::cli::assistants {
namespace {

using testing::TempHome;

// Joins the keys in iteration order, with a space after each one, the last included. Comparing the
// result with "z a " therefore checks order as well as presence: a Json that sorted its keys would
// give "a z ".
std::string keys_of(const Json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out += it.key() + " ";
  return out;
}

// Connect and disconnect once re-wrote the whole file: numbers beyond a
// double changed their spelling, the member order and the layout changed.
TEST(AssistantJson, RemovingAMemberKeepsEveryOtherByte) {
  struct Row {
    const char* name;
    std::string text;
    // nullopt means there was nothing to remove, which is a different answer from a text that
    // comes back equal to the input. A caller can then skip the write altogether.
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"middle", R"({"a":1,"velko":2,"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {"first", R"({"velko":2,"a":1,"b":3})", R"({"a":1,"b":3})"},
      {"last", R"({"a":1, "b":3, "velko":2})", R"({"a":1, "b":3})"},
      {"only", "{ \"velko\": 2 }", "{}"},
      {"absent", R"({"a":1,"b":2})", std::nullopt},
      {"pretty, CRLF", "{\r\n  \"a\": 1,\r\n  \"velko\": {\"x\": [1, 2]},\r\n  \"b\": 2\r\n}",
       "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}"},
      {"numbers as they are spelt", R"({"big":123456789012345678901234567890,"tiny":1e-400,"velko":1,"f":1.50})",
       R"({"big":123456789012345678901234567890,"tiny":1e-400,"f":1.50})"},
      {"a key with escapes", R"({"v\u0065lko":1,"a":"\u00e9"})", R"({"a":"\u00e9"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The list is a path of member names from the root. One name addresses a top-level member, and
    // the two-name paths in the next test reach inside mcpServers.
    EXPECT_EQ(json_text_remove(r.text, {"velko"}), r.want);
  }
}

TEST(AssistantJson, SettingAMemberFollowsTheFilesLayout) {
  // The entry is parsed from compact text, so any line breaks and indentation in the results below
  // come from the file being edited and not from the entry.
  const Json entry = Json::parse(R"({"url":"u","n":[1]})");
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // The new value copies the indent unit, the line end and the style of its surroundings. With
  // four spaces per level, "velko" stands at 8, its members at 12 and the array item at 16; the
  // tab and CRLF row does the same with its own characters. A container written on one line gets a
  // compact value even when the file around it is pretty. A missing mcpServers is created, and one
  // that is no object loses its old value. The -0.0e-400 must survive as it is spelt, since it
  // lies outside the edit.
  const Row rows[] = {
      {"appended to a pretty object",
       "{\n    \"mcpServers\": {\n        \"a\": {}\n    }\n}",
       "{\n    \"mcpServers\": {\n        \"a\": {},\n        \"velko\": {\n            \"url\": \"u\",\n"
       "            \"n\": [\n                1\n            ]\n        }\n    }\n}"},
      {"one line", R"({"mcpServers": {"a": {}, "b": 1}})", R"({"mcpServers": {"a": {}, "b": 1, "velko": {"url":"u","n":[1]}}})"},
      {"into an empty object", "{\n  \"mcpServers\": {},\n  \"z\": -0.0e-400\n}",
       "{\n  \"mcpServers\": {\n    \"velko\": {\n      \"url\": \"u\",\n      \"n\": [\n        1\n      ]\n"
       "    }\n  },\n  \"z\": -0.0e-400\n}"},
      {"missing servers", "{\r\n\t\"a\": 1\r\n}",
       "{\r\n\t\"a\": 1,\r\n\t\"mcpServers\": {\r\n\t\t\"velko\": {\r\n\t\t\t\"url\": \"u\",\r\n"
       "\t\t\t\"n\": [\r\n\t\t\t\t1\r\n\t\t\t]\r\n\t\t}\r\n\t}\r\n}"},
      {"servers that are no object", R"({"mcpServers": "text", "a": 2})",
       R"({"mcpServers": {"velko":{"url":"u","n":[1]}}, "a": 2})"},
      {"replaced where it stands", R"({"mcpServers": {"velko": 1, "a": 2}})",
       R"({"mcpServers": {"velko": {"url":"u","n":[1]}, "a": 2}})"},
      {"compact inside a one-line value of a pretty file", "{\n  \"mcpServers\": {\"velko\": 1, \"a\": 2}\n}",
       "{\n  \"mcpServers\": {\"velko\": {\"url\":\"u\",\"n\":[1]}, \"a\": 2}\n}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = json_text_set(r.text, {"mcpServers", "velko"}, entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
    // Only the success of the removal is checked, not equality with the starting text: setting may
    // have replaced an old value or created mcpServers, and removal cannot bring that back.
    EXPECT_EQ(json_text_remove(*got, {"mcpServers", "velko"}).has_value(), true);
  }
  // Not an object, or not JSON: no edit.
  EXPECT_FALSE(json_text_set("[1]", {"mcpServers", "velko"}, entry));
  EXPECT_FALSE(json_text_set("{\"a\": ", {"mcpServers", "velko"}, entry));
  // A repeated key is refused even though it is not on the path being set. JSON readers differ on
  // which of the two values counts, so the text has no single meaning to edit.
  EXPECT_FALSE(json_text_set(R"({"a":1,"a":2})", {"mcpServers", "velko"}, entry));
}

// read_json_file answers with one of three alternatives: an object, NotAnObject for valid JSON of
// another shape, or a CliError. std::get throws when another alternative is held, so each call to
// it also checks which kind of answer came back.
TEST(AssistantJson, ReadsObjectsAndTellsOtherShapesApart) {
  TempHome home;
  home.write("blank.json", " \n\t ");
  home.write("broken.json", R"({"mcpServers": {)");
  home.write("array.json", "[1, 2]");
  home.write("object.json", R"({"z": 1, "a": {"k": [true, null, 1.5]}})");
  home.mkdir("folder.json");

  // A missing file and one with nothing but white space both read as an empty object, so a caller
  // can add its entry without a special case for the first run.
  EXPECT_EQ(std::get<Json>(read_json_file(home.path("missing.json"))), Json::object());
  EXPECT_EQ(std::get<Json>(read_json_file(home.path("blank.json"))), Json::object());
  auto broken = std::get<CliError>(read_json_file(home.path("broken.json")));
  EXPECT_EQ(broken.message(), home.path("broken.json") + " is not valid JSON");
  // The message names the file, and the detail of the failure goes into exactly one cause beneath
  // it.
  EXPECT_EQ(broken.causes().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<NotAnObject>(read_json_file(home.path("array.json"))));
  auto object = std::get<Json>(read_json_file(home.path("object.json")));
  EXPECT_EQ(keys_of(object), "z a ");
  // A file that exists but cannot be read is an error, never an empty object
  // that a write would then put in its place.
  EXPECT_TRUE(std::holds_alternative<CliError>(read_json_file(home.path("folder.json"))));
}

TEST(AssistantJson, WritesPrettyJsonWithoutFinalNewline) {
  TempHome home;
  Json v = Json::parse(R"({"b": {"x": []}, "a": [1, {}], "é": "ü"})");
  // The writing functions return an error on failure and nothing on success, so ASSERT_FALSE here
  // means that the write succeeded. The same holds for replace_file, create_folders and
  // toml_set_server below.
  ASSERT_FALSE(write_json_file(home.path("out.json"), v));
  EXPECT_EQ(home.read("out.json"),
            "{\n  \"b\": {\n    \"x\": []\n  },\n  \"a\": [\n    1,\n    {}\n  ],\n  \"é\": \"ü\"\n}");
}

TEST(AssistantJson, RemoveServerEntryLeavesOtherFilesAlone) {
  TempHome home;
  home.write("array.json", "[\"velko\"]");
  home.write("other.json", R"({"mcpServers": {"a": {}}})");
  home.write("servers.json", R"({"x": 1, "mcpServers": {"a": {}, "velko": {"command": "v"}, "b": {}, "c": {}}})");
  // The inode tells an untouched file from one rewritten with equal content: a new file renamed
  // over the old name would carry another inode. Comparing the text alone could not show the
  // difference.
  const ino_t array_inode = home.inode("array.json");
  const ino_t other_inode = home.inode("other.json");

  // The bool says whether an entry was removed. Nothing to remove is a normal outcome and not an
  // error, and std::get<bool> would throw if an error were returned here.
  EXPECT_FALSE(std::get<bool>(remove_json_server_entry(home.path("missing.json"))));
  EXPECT_FALSE(home.exists("missing.json"));
  EXPECT_FALSE(std::get<bool>(remove_json_server_entry(home.path("array.json"))));
  EXPECT_EQ(home.inode("array.json"), array_inode);
  EXPECT_FALSE(std::get<bool>(remove_json_server_entry(home.path("other.json"))));
  EXPECT_EQ(home.inode("other.json"), other_inode);
  EXPECT_TRUE(std::get<bool>(remove_json_server_entry(home.path("servers.json"))));
  // The spaces of the remaining members are still there, so the file went through a text edit and
  // not through the pretty writer. The comma after velko went with it.
  EXPECT_EQ(home.read("servers.json"), R"({"x": 1, "mcpServers": {"a": {}, "b": {}, "c": {}}})");
}

TEST(AssistantJson, ServerEntryReader) {
  TempHome home;
  home.write("a.json", R"({"mcpServers": {"velko": {"url": "u", "n": 1}}})");
  home.write("b.json", R"({"mcpServers": []})");
  home.write("c.json", "{");
  // The entry comes back in compact form whatever its spacing in the file: {"url": "u", "n": 1} is
  // returned without the spaces.
  EXPECT_EQ(read_json_server_entry(home.root(), "a.json"), R"({"url":"u","n":1})");
  EXPECT_FALSE(read_json_server_entry(home.root(), "b.json"));
  // Unlike read_json_file, this reader does not report broken JSON as an error. A wrong shape, a
  // syntax error and a missing file all give the same empty answer.
  EXPECT_FALSE(read_json_server_entry(home.root(), "c.json"));
  EXPECT_FALSE(read_json_server_entry(home.root(), "none.json"));
}

TEST(AssistantToml, SplitsTheProductsTable) {
  struct Row {
    const char* name;
    const char* text;
    const char* table;
    const char* rest;
    // True when the splitter cannot follow the text or finds the servers defined in a form it does
    // not edit. In each such row table is empty and rest is the whole input, so nothing is cut out
    // on a guess.
    bool problem;
  };
  // Names are compared part by part after TOML decoding. "velko.staging" in quotes is one part and
  // so another server, while velkox fails because the whole part must match. The cut runs from the
  // header to the next header outside the product's table, so velko.env goes along. Lines inside
  // strings and arrays are not headers. In the escaped quotes row the backslash uses up the first
  // of three quotes; the two left do not close the string, and the header-like line after them is
  // still text.
  const Row rows[] = {
      {"between tables", "[a]\nx = 1\n[mcp_servers.velko]\nurl = \"u\"\n[b]\ny = 2", "[mcp_servers.velko]\nurl = \"u\"\n",
       "[a]\nx = 1\n[b]\ny = 2", false},
      {"only the table", "[mcp_servers.velko]\nurl = \"u\"\n", "[mcp_servers.velko]\nurl = \"u\"\n", "", false},
      {"longer name is another table", "[mcp_servers.velkox]\nurl = 1\n", "", "[mcp_servers.velkox]\nurl = 1\n",
       false},
      {"sub-table goes with it", "[mcp_servers.velko]\nurl = 1\n[mcp_servers.velko.env]\nA = 1\n[c]\n",
       "[mcp_servers.velko]\nurl = 1\n[mcp_servers.velko.env]\nA = 1\n", "[c]\n", false},
      {"quoted and spaced name", "top = 1\n[ \"mcp_servers\" . 'velko' ]\nurl = 1\n",
       "[ \"mcp_servers\" . 'velko' ]\nurl = 1\n", "top = 1\n", false},
      {"array table header", "[[mcp_servers.velko]]\nurl = 1\n", "[[mcp_servers.velko]]\nurl = 1\n", "", false},
      {"CRLF line ends are kept", "[a]\r\nx = 1\r\n[mcp_servers.velko]\r\nurl = 1\r\n",
       "[mcp_servers.velko]\r\nurl = 1\r\n", "[a]\r\nx = 1\r\n", false},
      {"a quoted name with a dot is another server", "[mcp_servers.\"velko.staging\"]\nurl = 1\n", "",
       "[mcp_servers.\"velko.staging\"]\nurl = 1\n", false},
      {"a quoted sub-name with a dot is the product's sub-table", "[mcp_servers.velko.\"a.b\"]\nx = 1\n",
       "[mcp_servers.velko.\"a.b\"]\nx = 1\n", "", false},
      {"the same name quoted is the product's", "[mcp_servers.\"velko\"] # ours\nurl = 1\n",
       "[mcp_servers.\"velko\"] # ours\nurl = 1\n", "", false},
      {"an escaped name is read as TOML reads it", "[mcp_servers.\"velk\\u006F\"]\nurl = 1\n",
       "[mcp_servers.\"velk\\u006F\"]\nurl = 1\n", "", false},
      {"a literal name with a dot is another server", "[mcp_servers.'velko.x']\n", "", "[mcp_servers.'velko.x']\n",
       false},
      {"a dotted key of another quoted server", "mcp_servers.\"velko.staging\".url = \"u\"\n", "",
       "mcp_servers.\"velko.staging\".url = \"u\"\n", false},
      {"an inline table of another quoted server", "[mcp_servers]\n\"velko.staging\" = { url = \"u\" }\n", "",
       "[mcp_servers]\n\"velko.staging\" = { url = \"u\" }\n", false},
      {"a header that does not read", "[mcp_servers.velko\nurl = 1\n", "", "[mcp_servers.velko\nurl = 1\n", true},
      {"a header with text after it", "[a] x = 1\n", "", "[a] x = 1\n", true},
      {"bytes that are not UTF-8", "# caf\xE9\xE9\n[a]\nx = \"\xE9\xE9\"\n[mcp_servers.velko]\n",
       "[mcp_servers.velko]\n", "# caf\xE9\xE9\n[a]\nx = \"\xE9\xE9\"\n", false},
      {"header-like line in a multi-line string",
       "[a]\ndoc = \"\"\"\n[mcp_servers.velko]\nnot a header\n\"\"\"\n[b]\n", "",
       "[a]\ndoc = \"\"\"\n[mcp_servers.velko]\nnot a header\n\"\"\"\n[b]\n", false},
      {"escaped quotes do not end a multi-line string", "d = \"\"\"x \\\"\"\"\n[mcp_servers.velko]\n\"\"\"\n", "",
       "d = \"\"\"x \\\"\"\"\n[mcp_servers.velko]\n\"\"\"\n", false},
      {"header-like line in a literal multi-line string", "[a]\ndoc = '''\n[mcp_servers.velko]\n'''\n", "",
       "[a]\ndoc = '''\n[mcp_servers.velko]\n'''\n", false},
      {"nested array inside the table",
       "[mcp_servers.velko]\nargs = [\n  [1, 2],\n  \"]\",\n]\n[b]\n",
       "[mcp_servers.velko]\nargs = [\n  [1, 2],\n  \"]\",\n]\n", "[b]\n", false},
      {"bracket in a comment or string", "[a]\nx = \"[\" # [\n[mcp_servers.velko]\n", "[mcp_servers.velko]\n",
       "[a]\nx = \"[\" # [\n", false},
      {"unclosed multi-line string", "[a]\nx = \"\"\"\n[mcp_servers.velko]\n", "",
       "[a]\nx = \"\"\"\n[mcp_servers.velko]\n", true},
      {"unclosed array", "[a]\nx = [1,\n", "", "[a]\nx = [1,\n", true},
      {"dotted key elsewhere", "mcp_servers.velko.url = \"u\"\n", "", "mcp_servers.velko.url = \"u\"\n", true},
      {"inline table elsewhere", "[mcp_servers]\nvelko = { url = \"u\" }\n", "",
       "[mcp_servers]\nvelko = { url = \"u\" }\n", true},
      {"servers as an inline table", "mcp_servers = { a = 1 }\n", "", "mcp_servers = { a = 1 }\n", true},
      {"another server under mcp_servers", "[mcp_servers]\nother = { url = \"u\" }\n", "",
       "[mcp_servers]\nother = { url = \"u\" }\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The splitter takes and returns text and touches no file, which is why the rows can hold
    // broken input and bytes that are not UTF-8.
    auto s = toml_split_server_table(r.text);
    EXPECT_EQ(s.table, r.table);
    EXPECT_EQ(s.rest, r.rest);
    EXPECT_EQ(s.problem.has_value(), r.problem);
  }
}

TEST(AssistantToml, SetServerWritesTheTableAtTheEnd) {
  TempHome home;
  // The old table stands between two others and the file ends in empty lines, so one call has to
  // cut from the middle and append at the end without disturbing either neighbour.
  home.write(".codex/config.toml", "[a]\nx = 1\n\n[mcp_servers.velko]\nurl = \"old\"\n\n[b]\ny = 2\n\n\n");
  // The path is relative to the home folder. The second argument names the key that holds the HTTP
  // headers, http_headers here and headers for the .grok file below; the token is written after
  // "Bearer ".
  ASSERT_FALSE(toml_set_server(".codex/config.toml", "http_headers", "vka_abc-1_2", "https://m.example/mcp"));
  // Everything else stays byte for byte, the file's empty lines at its end
  // included; one more empty line stands before the table.
  const std::string expected =
      "[a]\nx = 1\n\n[b]\ny = 2\n\n\n\n[mcp_servers.velko]\nurl = \"https://m.example/mcp\"\n"
      "http_headers = { \"Authorization\" = \"Bearer vka_abc-1_2\" }\n";
  EXPECT_EQ(home.read(".codex/config.toml"), expected);
  // The file now holds a bearer token, so its mode must let nobody but the owner read it.
  EXPECT_EQ(home.mode(".codex/config.toml"), 0600u);
  // A second run gives the same file.
  ASSERT_FALSE(toml_set_server(".codex/config.toml", "http_headers", "vka_abc-1_2", "https://m.example/mcp"));
  // The separating empty line has to go together with the old table. If it stayed, each run would
  // add one more empty line to the file.
  EXPECT_EQ(home.read(".codex/config.toml"), expected);

  // A missing file and its folder are created.
  ASSERT_FALSE(toml_set_server(".grok/config.toml", "headers", "vka_k", "u"));
  // A new file starts directly with the table header; the separating empty line is written only
  // when there is text before it.
  EXPECT_EQ(home.read(".grok/config.toml"),
            "[mcp_servers.velko]\nurl = \"u\"\nheaders = { \"Authorization\" = \"Bearer vka_k\" }\n");
}

// Connecting once deleted a user's own [mcp_servers."velko.staging"] table
// and turned CRLF line ends into LF; adding and removing the table now
// gives back every byte.
TEST(AssistantToml, AddingAndRemovingTheTableGivesBackTheFile) {
  const std::string table = "[mcp_servers.velko]\nurl = \"u\"\nheaders = { \"Authorization\" = \"Bearer vka_k\" }\n";
  struct Row {
    const char* name;
    std::string text;
    std::string with;  // the text with the table
  };
  // Each row must be reversible, so the added text has to record how the file ended. When the last
  // line has no line end, the table is written without its final one too, hence the substr that
  // drops a character; removal can then tell that the line end before the table was added. In the
  // CR row the added line feed makes "\r\n" out of a lone CR, and removal must take back the line
  // feed but leave the CR. The CRLF row shows that the table adopts the file's line ends.
  const Row rows[] = {
      {"empty", "", table},
      {"one table", "[a]\nx = 1\n", "[a]\nx = 1\n\n" + table},
      {"no line end at the end", "[a]\nx = 1", "[a]\nx = 1\n\n" + table.substr(0, table.size() - 1)},
      {"empty lines at the end", "[a]\n\n\n", "[a]\n\n\n\n" + table},
      {"CRLF", "# mine\r\n[a]\r\nx = 1\r\n",
       "# mine\r\n[a]\r\nx = 1\r\n\r\n[mcp_servers.velko]\r\nurl = \"u\"\r\n"
       "headers = { \"Authorization\" = \"Bearer vka_k\" }\r\n"},
      {"another quoted server", "[mcp_servers.\"velko.staging\"]\nurl = \"s\" # staging\n",
       "[mcp_servers.\"velko.staging\"]\nurl = \"s\" # staging\n\n" + table},
      {"only blank lines", "\n\n", "\n\n\n" + table},
      {"a last line ending in a CR", "a = 1\r", "a = 1\r\n\n" + table.substr(0, table.size() - 1)},
      {"E9 E9 in a comment", "# \xE9\xE9\nmodel = \"o3\"\n", "# \xE9\xE9\nmodel = \"o3\"\n\n" + table},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Receives the reason when toml_with_server returns no text; the assertion below prints it.
    std::string problem;
    auto with = toml_with_server(r.text, "headers", "vka_k", "u", problem);
    ASSERT_TRUE(with) << problem;
    EXPECT_EQ(*with, r.with);
    // Writing it again changes nothing.
    EXPECT_EQ(toml_with_server(*with, "headers", "vka_k", "u", problem), *with);
    EXPECT_EQ(toml_without_server(*with), r.text);
    // Without the table there is no new text at all, just as json_text_remove answers, so the
    // caller has no reason to write the file.
    EXPECT_EQ(toml_without_server(r.text), std::nullopt);
  }
}

TEST(AssistantToml, SetServerRefusesWhatWouldBreakTheFile) {
  TempHome home;
  const std::string original = "[a]\nx = 1\n";
  home.write("c.toml", original);
  struct Row {
    const char* name;
    const char* key;
    const char* url;
  };
  // Token and address are placed between double quotes in the table. A quote would end the string
  // early, a backslash would start an escape, and a line feed or carriage return may not stand in
  // a one-line TOML string. A space would be valid TOML, but it is refused in the token as well.
  const Row bad[] = {{"space in key", "vka_a b", "u"},      {"quote in key", "vka_a\"", "u"},
                     {"quote in url", "vka_a", "u\"x"},     {"backslash in url", "vka_a", "u\\x"},
                     {"line feed in url", "vka_a", "u\nx"}, {"carriage return in url", "vka_a", "u\rx"}};
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    auto e = toml_set_server("c.toml", "headers", r.key, r.url);
    ASSERT_TRUE(e);
    // The message is the same for every row and does not repeat the rejected value, so a token
    // does not end up in the output.
    EXPECT_EQ(e->message(), "unexpected characters in the token or address");
    EXPECT_EQ(home.read("c.toml"), original);
  }
  // A file the line editor cannot follow, or one that defines the server in
  // another form, is left as it is.
  home.write("d.toml", "x = \"\"\"\nopen\n");
  home.write("e.toml", "[mcp_servers]\nvelko = { url = \"u\" }\n");
  for (const char* f : {"d.toml", "e.toml"}) {
    SCOPED_TRACE(f);
    const std::string before = *home.read(f);
    auto e = toml_set_server(f, "headers", "vka_a", "u");
    ASSERT_TRUE(e);
    // Both files give the toml_split_server_table problem case: d.toml never closes its multi-line
    // string, and e.toml holds the server as an inline table. Appending a [mcp_servers.velko]
    // table would land inside the open string in the first and define the server twice in the
    // second.
    EXPECT_NE(e->message().find("it was left as it is"), std::string::npos);
    EXPECT_EQ(home.read(f), before);
  }
}

TEST(AssistantToml, RemoveServer) {
  TempHome home;
  home.write("only.toml", "[mcp_servers.velko]\nurl = \"u\"\n");
  home.write("mixed.toml", "[a]\nx = 1\n[mcp_servers.velko]\nurl = \"u\"\n[b]\ny = 2\n");
  home.write("none.toml", "[a]\r\nx = 1\r\n");
  const ino_t none_inode = home.inode("none.toml");
  EXPECT_TRUE(toml_remove_server("only.toml"));
  // Removing the only table leaves an empty file in place; the file itself is not deleted.
  EXPECT_EQ(home.read("only.toml"), "");
  EXPECT_TRUE(toml_remove_server("mixed.toml"));
  EXPECT_EQ(home.read("mixed.toml"), "[a]\nx = 1\n[b]\ny = 2\n");
  // False covers both a file without the table and a missing file. The inode check that follows
  // shows that the first was not rewritten.
  EXPECT_FALSE(toml_remove_server("none.toml"));
  EXPECT_EQ(home.inode("none.toml"), none_inode);
  EXPECT_EQ(home.read("none.toml"), "[a]\r\nx = 1\r\n");
  EXPECT_FALSE(toml_remove_server("missing.toml"));
}

TEST(AssistantConfigFile, ReplacementIsAtomicAndWritesThroughOwnLinks) {
  TempHome home;
  home.write("dotfiles/target.json", "{\"keep\": true}");
  ::chmod(home.path("dotfiles/target.json").c_str(), 0640);
  ASSERT_EQ(::symlink(home.path("dotfiles/target.json").c_str(), home.path("link.json").c_str()), 0);
  // The write has to reach the file behind the link. Renaming a new file over link.json itself
  // would turn the link into a plain file and leave the copy in dotfiles with the old content.
  ASSERT_FALSE(replace_file(home.path("link.json"), "{}"));
  EXPECT_EQ(home.read("dotfiles/target.json"), "{}");
  EXPECT_EQ(home.mode("dotfiles/target.json"), 0640u);
  // Passing an error code selects the overload of is_symlink that does not throw, so a missing
  // path fails the expectation instead of ending the test with an exception.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(home.path("link.json"), ec));
  // A link to nowhere is not replaced by a file.
  ASSERT_EQ(::symlink(home.path("nowhere/x").c_str(), home.path("dangling.json").c_str()), 0);
  EXPECT_TRUE(replace_file(home.path("dangling.json"), "{}"));
  EXPECT_TRUE(std::filesystem::is_symlink(home.path("dangling.json"), ec));

  // An existing file keeps its permission bits; a given mode wins.
  home.write("kept.txt", "a");
  ::chmod(home.path("kept.txt").c_str(), 0640);
  ASSERT_FALSE(replace_file(home.path("kept.txt"), "b"));
  EXPECT_EQ(home.mode("kept.txt"), 0640u);
  EXPECT_EQ(home.read("kept.txt"), "b");
  // The file does not exist yet, so there are no permission bits to keep and the mode has to come
  // from the caller.
  ASSERT_FALSE(replace_file(home.path("secret.txt"), "k", 0600));
  EXPECT_EQ(home.mode("secret.txt"), 0600u);

  // A folder in the file's place is refused; no temporary file is left.
  home.mkdir("dir.json");
  EXPECT_TRUE(replace_file(home.path("dir.json"), "{}"));
  size_t entries = 0;
  // The iterator does not descend, so dotfiles counts once whatever it holds. A temporary file
  // left beside its target in the home folder would raise the count, also after the two refused
  // writes.
  for ([[maybe_unused]] const auto& d : std::filesystem::directory_iterator(home.root())) ++entries;
  EXPECT_EQ(entries, 7u);  // bin, dotfiles, link.json, dangling.json, kept.txt, secret.txt, dir.json
}

TEST(AssistantConfigFile, AsRootInAnotherPersonsHome) {
  // Giving files to another user needs root, so an ordinary test run skips this case.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool under sudo)";
  // Any user id other than root's would serve. chown works on the number, and no such account has
  // to exist.
  constexpr uid_t kPerson = 65534;
  TempHome home;
  home.mkdir("person");
  ASSERT_EQ(::chown(home.path("person").c_str(), kPerson, kPerson), 0);

  // Files and folders root makes there belong to the person.
  ASSERT_FALSE(create_folders(home.path("person/.cursor/deep")));
  ASSERT_FALSE(replace_file(home.path("person/.cursor/mcp.json"), "{}", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(home.path("person/.cursor").c_str(), &st), 0);
  // The folder checked is .cursor, the intermediate one, so ownership is set on each level that
  // gets created and not just on the last. Left to root, these folders and files could not be
  // changed by the person's own programs.
  EXPECT_EQ(st.st_uid, kPerson);
  ASSERT_EQ(::stat(home.path("person/.cursor/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kPerson);

  // A link the person planted on the way is not followed.
  home.mkdir("system");
  ASSERT_EQ(::symlink(home.path("system").c_str(), home.path("person/.grok").c_str()), 0);
  // lchown changes the link itself, where chown would follow it and hand over the system folder.
  // The owner of the link is what matters here: the link in the previous test belongs to the
  // running user and is followed.
  ASSERT_EQ(::lchown(home.path("person/.grok").c_str(), kPerson, kPerson), 0);
  auto e = replace_file(home.path("person/.grok/config.toml"), "x");
  ASSERT_TRUE(e);
  // The cause names the link and not the file asked for, so the user can see which part of the
  // path stopped the write.
  EXPECT_EQ(e->causes().at(0), home.path("person/.grok") + " is a symbolic link owned by someone else");
  EXPECT_FALSE(home.exists("system/config.toml"));
  // Creating folders must apply the same rule as replacing files. Root may write almost anywhere,
  // so following the link would let the owner of the home folder choose where root's files appear.
  EXPECT_TRUE(create_folders(home.path("person/.grok/sub")));
  EXPECT_FALSE(home.exists("system/sub"));

  // So is a planted link at the file itself.
  home.write("system/settings.json", "{\"root\": 1}");
  ASSERT_EQ(::symlink(home.path("system/settings.json").c_str(), home.path("person/settings.json").c_str()), 0);
  ASSERT_EQ(::lchown(home.path("person/settings.json").c_str(), kPerson, kPerson), 0);
  EXPECT_TRUE(replace_file(home.path("person/settings.json"), "{}"));
  EXPECT_EQ(home.read("system/settings.json"), "{\"root\": 1}");
}

TEST(AssistantDetection, FindExecutable) {
  TempHome home;
  home.mkdir("bin/claude");  // a folder named like the program does not count
  home.write("elsewhere/codex", "x");
  ASSERT_EQ(::symlink(home.path("elsewhere/codex").c_str(), home.path("bin/codex").c_str()), 0);
  home.write(".local/bin/grok", "x");
  EXPECT_FALSE(find_executable("claude"));
  // The path is returned as it was found in the folder, with the link left unresolved.
  EXPECT_EQ(find_executable("codex"), home.path("bin/codex"));
  EXPECT_EQ(find_executable("grok"), home.path(".local/bin/grok"));
  {
    // An empty PATH entry is the current folder.
    testing::EnvGuard path("PATH", (":" + home.path("bin")).c_str());
    // The current folder belongs to the whole process, so it is saved here and put back below;
    // later tests would otherwise run from inside this temporary home.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(home.path("elsewhere"));
    // The empty entry comes before bin in this PATH, so the codex in the current folder wins over
    // the link in bin, which was the answer above.
    EXPECT_EQ(find_executable("codex"), "./codex");
    std::filesystem::current_path(old);
  }
  // Folders count as well as files: .local/bin exists here because grok was written into it.
  EXPECT_TRUE(home_file_exists(".local/bin"));
  EXPECT_FALSE(home_file_exists(".grok"));
  EXPECT_FALSE(app_installed("NoSuch.app"));
  // An application bundle is a folder, and one in the Applications folder of the home is enough to
  // count as installed.
  home.mkdir("Applications/Cursor.app");
  EXPECT_TRUE(app_installed("Cursor.app"));
}

TEST(AssistantDetection, ConnectorsAndKeys) {
  struct Row {
    const char* text;
    bool bridge;
  };
  // An entry counts when the last part of the command path is exactly velko and mcp-bridge is
  // among its arguments; the folder and further arguments do not matter. Text that is not JSON
  // gives false and no exception.
  const Row bridges[] = {
      {R"({"command":"/usr/local/bin/velko","args":["mcp-bridge"]})", true},
      {R"({"command":"/Users/a/.config/velko/bin/velko","args":["mcp-bridge","--url","u"]})", true},
      {R"({"command":"/usr/local/bin/velkox","args":["mcp-bridge"]})", false},
      {R"({"command":"/usr/local/bin/velko","args":[]})", false},
      {R"({"command":"/usr/local/bin/velko","args":["hook"]})", false},
      {R"({"url":"https://x"})", false},
      {"not json", false},
  };
  for (const auto& r : bridges) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(is_bridge_entry(r.text), r.bridge);
  }
  // The key is searched for inside any text, so the JSON and TOML forms of a connector both work.
  // It ends at the first character that cannot belong to it, the quote in these rows. The prefix
  // counts towards the length: vka_12345 has 9 characters and is accepted.
  EXPECT_EQ(admin_key_in(R"({"h":"Bearer vka_12345"})"), "vka_12345");
  EXPECT_EQ(admin_key_in("Bearer vka_1234-x_y\" }"), "vka_1234-x_y");
  EXPECT_FALSE(admin_key_in("Bearer vka_1234\""));  // 8 characters
  EXPECT_FALSE(admin_key_in("Bearer vkj_123456789"));

  TempHome home;
  EXPECT_FALSE(read_admin_token());
  home.write(".config/velko/admin_token", "  vka_saved\n");
  // Surrounding white space is trimmed, so a line end at the end of the file does not become part
  // of the token. The vka_ prefix is required here too, as the vkj_ case below shows.
  EXPECT_EQ(read_admin_token(), "vka_saved");
  home.write(".config/velko/admin_token", "vkj_wrongkind\n");
  EXPECT_FALSE(read_admin_token());

  home.write(".codex/config.toml", "[mcp_servers.velko]\nurl = \"u\"\n");
  home.write(".cursor/mcp.json", R"({"mcpServers":{"velko":{"url":"u"}}})");
  home.write(".claude.json", R"({"projects":{"/p":{"mcpServers":{"velko":{}}}}})");
  // The form of the text depends on the assistant: codex gives the raw TOML table with its line
  // ends, cursor the compact JSON of the entry.
  EXPECT_EQ(existing_connector_text("codex"), "[mcp_servers.velko]\nurl = \"u\"\n");
  EXPECT_EQ(existing_connector_text("cursor"), R"({"url":"u"})");
  EXPECT_FALSE(existing_connector_text("claude_code"));  // project servers do not count
  EXPECT_FALSE(existing_connector_text("grok_build"));
  EXPECT_FALSE(existing_connector_text("chatgpt"));
}

}  // namespace
}  // namespace velko::cli::assistants
