// Opening the store: file modes, settings, schema creation and migrations.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "state/migrations.h"
#include "state_test_util.h"

namespace velko::core::state {
namespace {
using namespace testing;

// The 07777 mask drops the file type and keeps the permission, set-id and sticky bits, so a
// comparison with 0600 fails on an extra bit too. If stat fails, the zeroed struct gives 0, which
// cannot match 0600 either.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Binary mode keeps the bytes untouched for the before-and-after comparisons. A file that cannot
// be opened gives an empty string, not a failure.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sqlite_ names are left out because SQLite makes them itself: sqlite_sequence for
// AUTOINCREMENT, and sqlite_autoindex_ entries for text primary keys. With them in, the results
// would not match the sets below.
std::set<std::string> schema_objects(State& s, const std::string& type) {
  auto c = s.conn();
  auto st = (*c)->prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st->bind_all(type).ok());
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

// Runs the sqlite3 command-line program on `db` with `script` on its input.
bool sqlite3_cli(const std::string& db, const std::string& script, const TempDir& dir) {
  // The SQL goes through a file, so its quotes and line breaks need no shell escaping. Both paths
  // stand in single quotes in the command and must not contain one themselves.
  std::string script_path = dir.file("script.sql");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell reads it.
  std::ofstream(script_path) << script;
  std::string cmd = "sqlite3 '" + db + "' < '" + script_path + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool have_sqlite3_cli() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Compared for equality, so an extra table fails as surely as a lost one. A migration that adds or
// drops a table must change this set as well.
const std::set<std::string> kTables = {
    "alerts",     "outbox",   "control_state",   "control_history", "hash_cache",         "quarantine",   "cis_baseline",
    "agent_config", "ai_actions", "software", "vulnerabilities", "browser_extensions", "startup_items"};
const std::set<std::string> kIndexes = {"alerts_ts",           "alerts_rule",   "outbox_pending", "control_history_ctl",
                                        "hash_cache_ts",       "quarantine_at", "ai_actions_ts"};

TEST(StateOpen, NewFileIsPrivateWalAtVersion11WithEveryObject) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  mode_t old = ::umask(022);  // a usual umask would give 0644
  auto s = State::open(path);
  ::umask(old);
  // Checked only after the old umask is back: ASSERT_TRUE leaves the test at once, and the mask
  // belongs to the whole process.
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE((*s)->insert_alert(make_alert(1)).ok());  // forces the WAL file into use

  // The store has to stay open here, since SQLite normally deletes the -wal and -shm files when
  // the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(path + suffix), 0600u);
  }
  EXPECT_EQ(*(*s)->schema_version(), 11);
  EXPECT_EQ(query_text(**s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query(**s, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query(**s, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query(**s, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(schema_objects(**s, "table"), kTables);
  // The count and the loop below together amount to equality: seven distinct names are each
  // present and the total is seven, so there is no room for an eighth.
  EXPECT_EQ(schema_objects(**s, "index").size(), kIndexes.size() + 0);
  for (const auto& idx : kIndexes) EXPECT_TRUE(schema_objects(**s, "index").count(idx)) << idx;
  // The partial index holds only pending rows.
  EXPECT_NE(query_text(**s, "SELECT sql FROM sqlite_master WHERE name = 'outbox_pending'").find("WHERE delivered IS NULL"),
            std::string::npos);
  // SQLite reports a default as SQL text, quotes included, so the value compared is 'completed'
  // with its quotes, written with doubled quotes in the literal. The column name notnull is quoted
  // because NOTNULL is also an SQLite keyword.
  EXPECT_EQ(query(**s, "SELECT COUNT(*) FROM pragma_table_info('ai_actions') WHERE name = 'phase' "
                       "AND dflt_value = '''completed''' AND \"notnull\" = 1"),
            1);
}

TEST(StateOpen, ExistingFileAndSideFilesGetMode0600) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  { ASSERT_TRUE(State::open(path).ok()); }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Closing the store may have removed the side files. Append mode creates a missing one and
    // leaves the bytes of an existing one alone.
    std::ofstream(path + suffix, std::ios::app).close();
    // Set explicitly so that the starting mode is 0644 whatever umask the test runs under.
    ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0);
  }
  auto s = State::open(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(path + suffix), 0600u);
  }
}

TEST(StateOpen, ReopenKeepsRowsAndRunsNoStep) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    // This store goes out of scope before the second open, so what the second one finds must come
    // from the file.
    auto s = State::open(path);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->config_set("k", "v").ok());
    // A table removed at version 11 is not recreated: no step runs again.
    exec(**s, "DROP TABLE startup_items");
  }
  auto s = State::open(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*(*s)->config_get("k"), std::optional<std::string>("v"));
  // Opening goes by the stored version number and does not look for missing tables. At version 11
  // no step is due, so the dropped table stays away.
  EXPECT_EQ(schema_objects(**s, "table").count("startup_items"), 0u);
}

TEST(StateOpen, MigratesAVersion6DatabaseBuiltWithTheCommandLineTool) {
  if (!have_sqlite3_cli()) GTEST_SKIP() << "the sqlite3 program is not installed";
  TempDir dir;
  const std::string path = dir.file("old.db");
  // Steps 1 to 6 as an earlier release wrote them, plus one row each.
  const std::string script = R"(
CREATE TABLE alerts (id TEXT PRIMARY KEY, ts TEXT NOT NULL, severity TEXT NOT NULL, detector TEXT NOT NULL, rule_id TEXT NOT NULL, action TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX alerts_ts ON alerts (ts DESC);
CREATE INDEX alerts_rule ON alerts (rule_id, ts DESC);
CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, ref_id TEXT NOT NULL, ts TEXT NOT NULL, body TEXT NOT NULL, delivered TEXT);
CREATE INDEX outbox_pending ON outbox (seq) WHERE delivered IS NULL;
CREATE TABLE control_state (control TEXT PRIMARY KEY, value TEXT NOT NULL, compliant INTEGER NOT NULL, since TEXT NOT NULL, checked TEXT NOT NULL);
CREATE TABLE control_history (id INTEGER PRIMARY KEY AUTOINCREMENT, control TEXT NOT NULL, value TEXT NOT NULL, compliant INTEGER NOT NULL, ts TEXT NOT NULL);
CREATE INDEX control_history_ctl ON control_history (control, ts DESC);
CREATE TABLE hash_cache (sha256 BLOB PRIMARY KEY, status TEXT NOT NULL, family TEXT, content_version INTEGER NOT NULL, ts INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX hash_cache_ts ON hash_cache (ts);
CREATE TABLE quarantine (id TEXT PRIMARY KEY, quarantined_at TEXT NOT NULL, status TEXT NOT NULL, sha256 TEXT, body TEXT NOT NULL);
CREATE INDEX quarantine_at ON quarantine (quarantined_at DESC);
CREATE TABLE cis_baseline (rule_id TEXT PRIMARY KEY, value TEXT NOT NULL, captured_at TEXT NOT NULL);
CREATE TABLE agent_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE ai_actions (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, agent TEXT NOT NULL, tool TEXT NOT NULL, summary TEXT NOT NULL, cwd TEXT, session TEXT);
CREATE INDEX ai_actions_ts ON ai_actions (ts DESC);
INSERT INTO ai_actions (ts, agent, tool, summary, cwd, session) VALUES (1700000000, 'claude', 'Bash', 'rm -rf build', '/w', NULL);
INSERT INTO agent_config (key, value) VALUES ('device_id', 'dev-1');
INSERT INTO control_state VALUES ('protection.firewall', 'on', 1, '2025-03-04 05:06:07.0+00:00', '2025-03-04 05:06:07.0+00:00');
PRAGMA user_version = 6;
)";
  // The script builds nine of the thirteen tables in kTables and ends at version 6. Steps 7 to 11
  // must therefore add software, vulnerabilities, browser_extensions and startup_items, and give
  // ai_actions its phase column.
  ASSERT_TRUE(sqlite3_cli(path, script, dir));

  auto s = State::open(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(*(*s)->schema_version(), 11);
  EXPECT_EQ(schema_objects(**s, "table"), kTables);
  auto actions = (*s)->recent_ai_actions(10);
  ASSERT_TRUE(actions.ok());
  ASSERT_EQ(actions->size(), 1u);
  // The row was written before the column existed, so this value can only come from the migration.
  EXPECT_EQ((*actions)[0].phase, "completed");
  EXPECT_EQ((*actions)[0].summary, "rm -rf build");
  EXPECT_EQ(*(*s)->config_get("device_id"), std::optional<std::string>("dev-1"));
  auto controls = (*s)->controls();
  ASSERT_TRUE(controls.ok());
  ASSERT_EQ(controls->size(), 1u);
  // Both sides start from the same text, so this shows that the stored date is read back by that
  // parser. Which moment the text means is checked in the StoredDates test.
  EXPECT_EQ((*controls)[0].since, util::parse_stored_text("2025-03-04 05:06:07.0+00:00"));
}

TEST(StateOpen, NewerSchemaFailsAndLeavesTheFileByteForByte) {
  if (!have_sqlite3_cli()) GTEST_SKIP() << "the sqlite3 program is not installed";
  TempDir dir;
  const std::string path = dir.file("new.db");
  // Version 12 is one above the supported 11, the smallest number that must be refused.
  ASSERT_TRUE(sqlite3_cli(path, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 12;", dir));
  // Taken before the open. Even a switch to WAL mode rewrites bytes in the file header, so the
  // version has to be checked before such a setting is applied.
  const std::string before = read_bytes(path);

  auto s = State::open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Error::Kind::SchemaTooNew);
  EXPECT_EQ(s.error().text(), "database schema version 12 is newer than supported 11");
  EXPECT_EQ(read_bytes(path), before);
}

TEST(StateOpen, FailingStepRollsBackToThePreviousVersion) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    // A database at version 0 that already has a table of step 1.
    auto c = Connection::open_file(path);
    ASSERT_TRUE(c.ok());
    // Step 1 creates a table of this name, so its CREATE TABLE fails while the stored version is
    // still 0.
    ASSERT_TRUE(c->execute("CREATE TABLE control_history (x)").ok());
  }
  auto s = State::open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Error::Kind::Db);
  EXPECT_NE(s.error().text().find("already exists"), std::string::npos) << s.error().text();

  auto c = Connection::open_file(path);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*migrations::user_version(*c), 0);
  // Nothing may be left of the failed run. A leftover table would make the next attempt fail with
  // "already exists" again.
  EXPECT_EQ(*c->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('alerts', 'outbox', 'alerts_ts')"), 0);

  // At version 9 with step 10's table already there: steps up to 9 stay.
  ASSERT_TRUE(c->execute("DROP TABLE control_history").ok());
  // With the table in the way gone, the same file migrates from 0 to the newest version, which
  // shows that the failed run did no lasting harm.
  ASSERT_TRUE(migrations::run(*c).ok());
  // Takes the file back to version 9 by hand: the later tables go and the number is reset. The
  // browser_extensions table made below then blocks step 10.
  ASSERT_TRUE(c->execute("DROP TABLE browser_extensions").ok());
  ASSERT_TRUE(c->execute("DROP TABLE startup_items").ok());
  ASSERT_TRUE(c->execute("PRAGMA user_version = 9").ok());
  ASSERT_TRUE(c->execute("CREATE TABLE browser_extensions (x)").ok());
  EXPECT_FALSE(migrations::run(*c).ok());
  EXPECT_EQ(*migrations::user_version(*c), 9);
  // This table would exist if the run had gone on after the failure or kept part of the failed
  // step.
  EXPECT_EQ(*c->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'startup_items'"), 0);
}

TEST(StateOpen, UnopenableOrForeignFilesFailWithoutChangingThem) {
  TempDir dir;
  struct Row {
    const char* name;
    // A std::string and not a C string, because the first row holds a NUL in mid-name and its
    // length must survive. Cut at the NUL, the name would be just "a", and a store could be opened
    // there.
    std::string path;
    Error::Kind kind;
  } rows[] = {
      {"interior NUL", dir.file("a") + std::string("\0b", 2), Error::Kind::Db},
      {"missing folder", dir.file("no/such/dir/state.db"), Error::Kind::Db},
  };
  // The second row also shows that opening does not create missing parent folders.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = State::open(r.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), r.kind);
  }

  const std::string junk = dir.file("junk.db");
  // Plain text without the header that an SQLite database starts with, so opening must report an
  // error and not set up a schema over it.
  const std::string text = "this is not a database, just some bytes that must stay as they are............";
  std::ofstream(junk, std::ios::binary) << text;
  auto s = State::open(junk);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Error::Kind::Db);
  EXPECT_EQ(read_bytes(junk), text);
}

TEST(StateOpen, FileNameIsNeverReadAsUri) {
  TempDir dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  // The name must begin with "file:" to look like a URI, which an absolute path would not, so the
  // test moves into the folder. The working directory belongs to the whole process and is put back
  // before the first check.
  std::filesystem::current_path(dir.path());
  auto s = State::open("file:x.db?mode=ro");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Read as a URI, the name would mean a read-only x.db. The literal name on disk, query part
  // included, shows that it was taken as a plain path.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:x.db?mode=ro"));
  EXPECT_TRUE((*s)->config_set("k", "v").ok());  // not opened read-only
}

TEST(StateOpen, InMemoryStoreHasTheSameSchema) {
  auto s = memory_state();
  EXPECT_EQ(*s->schema_version(), 11);
  EXPECT_EQ(schema_objects(*s, "table"), kTables);
}

TEST(StoredDates, TextsOrderAsTimesAndRoundTrip) {
  // Three moments within one second, and the neighbours of a whole second.
  const util::DateTime moments[] = {at(1741064766, 999999999), at(1741064767), at(1741064767, 50000000),
                                    at(1741064767, 500000000), at(1741064767, 500000001), at(1741064768)};
  // A whole second still gets one fraction digit. Trailing zeros are otherwise dropped: 50000000
  // nanoseconds become .05 and 500000000 become .5.
  EXPECT_EQ(util::to_stored_text(moments[1]), "2025-03-04 05:06:07.0+00:00");
  EXPECT_EQ(util::to_stored_text(moments[2]), "2025-03-04 05:06:07.05+00:00");
  EXPECT_EQ(util::to_stored_text(moments[3]), "2025-03-04 05:06:07.5+00:00");
  // Six moments give five neighbouring pairs, and that is enough because string order is
  // transitive.
  for (size_t i = 0; i + 1 < std::size(moments); ++i) {
    SCOPED_TRACE(i);
    // Fractions of different length still sort correctly because '+' comes before the digits in
    // ASCII. In ".5+00:00" against ".500000001+00:00", the '+' meets a '0' and the shorter,
    // earlier text sorts first.
    EXPECT_LT(util::to_stored_text(moments[i]), util::to_stored_text(moments[i + 1]));
  }
  // The store's ordering relies on it: alerts come back in time order.
  auto s = memory_state();
  // Inserted out of time order, so a list in insertion order, or in its reverse, would not pass.
  // The expected result is newest first: 5, 3, 2, 1.
  for (const auto& m : {moments[3], moments[1], moments[5], moments[2]}) {
    auto a = make_alert(0);
    // make_alert takes whole seconds only, so the moment with its fraction is set afterwards.
    a.verdict.ts = m;
    ASSERT_TRUE(s->insert_alert(a).ok());
  }
  auto got = s->recent_alerts(10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].verdict.ts, moments[5]);
  EXPECT_EQ((*got)[1].verdict.ts, moments[3]);
  EXPECT_EQ((*got)[2].verdict.ts, moments[2]);
  EXPECT_EQ((*got)[3].verdict.ts, moments[1]);
  // A moment in another offset is stored as UTC.
  EXPECT_EQ(util::to_stored_text(moments[1].with_offset(3600)), "2025-03-04 05:06:07.0+00:00");
  // The moments ending in 999999999 and 500000001 nanoseconds come back equal only if all nine
  // digits are written and read.
  for (const auto& m : moments) EXPECT_EQ(util::parse_stored_text(util::to_stored_text(m)), m);
}

}  // namespace
}  // namespace velko::core::state
