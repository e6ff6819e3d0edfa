/*
 * Tests the rules that decide which event messages become records for the core, and the readers
 * that describe the processes behind them. Messages are built from replay lines or directly as
 * structs, passed to the main or the credential client's filter, and compared with the record that
 * comes out or with its absence. Some filters also depend on earlier messages through a shared set
 * of created files, so their steps run in a fixed order. The /proc parsers are fed fixed texts
 * first, then the test's own process is read for real. The rest checks the bounded file reader and
 * the list of credential directories.
 */
#include "daemon/filters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "callbacks.h"
#include "es/proc.h"
#include "es/replay_source.h"
#include "proc_reader.h"

namespace velko::host::daemon {
namespace {

namespace fs = std::filesystem;

// A line that does not parse is recorded as a failure and an empty message is returned, so the
// caller goes on without touching a missing value. ASSERT_TRUE cannot be used here because the
// function returns a value.
es::Message msg(const std::string& line) {
  auto m = es::parse_replay_message(line);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
  return m.ok() ? *m : es::Message{};
}

// The actor started at 1700000000 and the messages carry 1700000100, so a record that mixed up the
// two times would be noticed.
const char* kActor = R"("process":{"pid":42,"ppid":1,"euid":501,"path":"/usr/bin/vim","start_time":1700000000,"pgid":42})";

// Completes a body to a whole JSON object, so the rows spell out only the fields that differ.
std::string line(const std::string& body) { return "{" + body + ",\"time\":1700000100," + kActor + "}"; }

TEST(PathFilters, Table) {
  struct Row {
    const char* path;
    bool userdata;
    bool persistence;
    bool credential;
  };
  // Each row is put to all three filters and matches at most one. The near misses mark the
  // borders: "id_" alone counts as a key but any ".pub" does not, ".keychain-db" needs a name
  // before it, "/etc/crontab" has to match as a whole, and a user folder counts only below a home
  // directory.
  const Row rows[] = {
      {"/Users/ann/Documents/report.docx", true, false, false},
      {"/Users/ann/Library/x", false, false, false},
      {"/Users/ann/Desktop/a", true, false, false},
      {"/Users/ann/Documents", false, false, false},  // the folder itself, no trailing slash
      {"/Users/Documents/x", false, false, false},     // "Documents" is the user's name here
      {"/Volumes/USB/file", true, false, false},
      {"/Users/ann/Library/LaunchAgents/x.plist", false, true, false},
      {"/Library/LaunchDaemons/d.plist", false, true, false},
      {"/private/var/at/tabs/root", false, true, false},
      {"/etc/crontab", false, true, false},
      {"/etc/crontab.bak", false, false, false},
      {"/Users/ann/.ssh/id_ed25519", false, false, true},
      {"/Users/ann/.ssh/id_ed25519.pub", false, false, false},
      {"/Users/ann/.ssh/id_", false, false, true},
      {"/Users/ann/.ssh/id_.pub", false, false, false},
      {"/Users/ann/keys/id_rsa", false, false, false},  // not under .ssh
      {"/Users/ann/Library/Keychains/work.keychain-db", false, false, true},
      {"/Users/ann/Library/Keychains/.keychain-db", false, false, false},
      {"/x/Google/Chrome/Default/Login Data", false, false, true},
      {"/x/Firefox/p/logins.json", false, false, true},
      {"/x/Cookies2", false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(is_userdata_path(r.path), r.userdata);
    EXPECT_EQ(is_persistence_path(r.path), r.persistence);
    EXPECT_EQ(is_credential_basename(r.path), r.credential);
  }
}

TEST(MainClientRecord, FileMessagesThroughTheFilters) {
  struct Row {
    const char* name;
    std::string line;
    bool pushed;
    FileKind kind;
    std::string path;
    std::optional<std::string> path2;
  };
  // For a rename the record's path is the source and path2 the destination, and the destination
  // decides: "/tmp/a" moved to the Desktop is pushed. A destination given as directory and name is
  // joined, here to "/Users/ann/Desktop/b". Creations pass wherever they happen, provided there is
  // a name. An unlink passes for user data, as on a volume, but not for a launch agent, although
  // writes and renames of the same file do. In rows that are not pushed, the kind and paths are
  // not compared.
  const Row rows[] = {
      {"modified close in Documents", line(R"("type":"close","path":"/Users/ann/Documents/report.docx","modified":true)"),
       true, FileKind::written, "/Users/ann/Documents/report.docx", std::nullopt},
      {"modified close in Library", line(R"("type":"close","path":"/Users/ann/Library/x","modified":true)"), false,
       FileKind::written, "", std::nullopt},
      {"unmodified close", line(R"("type":"close","path":"/Users/ann/Documents/report.docx","modified":false)"), false,
       FileKind::written, "", std::nullopt},
      {"rename into Desktop", line(R"("type":"rename","source":"/tmp/a","path":"/Users/ann/Desktop/a")"), true,
       FileKind::renamed, "/tmp/a", "/Users/ann/Desktop/a"},
      {"rename to a new name", line(R"("type":"rename","source":"/tmp/a","dir":"/Users/ann/Desktop","name":"b")"), true,
       FileKind::renamed, "/tmp/a", "/Users/ann/Desktop/b"},
      {"rename without source", line(R"("type":"rename","path":"/Users/ann/Desktop/a")"), false, FileKind::renamed, "",
       std::nullopt},
      {"launch agent created", line(R"("type":"create","dir":"/Users/ann/Library/LaunchAgents","name":"x.plist")"), true,
       FileKind::created, "/Users/ann/Library/LaunchAgents/x.plist", std::nullopt},
      {"any create is pushed", line(R"("type":"create","path":"/tmp/whatever")"), true, FileKind::created,
       "/tmp/whatever", std::nullopt},
      {"create without a name", line(R"("type":"create","dir":"/tmp")"), false, FileKind::created, "", std::nullopt},
      {"launch agent written",
       line(R"("type":"close","path":"/Users/ann/Library/LaunchAgents/x.plist","modified":true)"), true,
       FileKind::written, "/Users/ann/Library/LaunchAgents/x.plist", std::nullopt},
      {"launch agent renamed",
       line(R"("type":"rename","source":"/tmp/x","path":"/Users/ann/Library/LaunchAgents/x.plist")"), true,
       FileKind::renamed, "/tmp/x", "/Users/ann/Library/LaunchAgents/x.plist"},
      {"launch agent unlinked", line(R"("type":"unlink","path":"/Users/ann/Library/LaunchAgents/x.plist")"), false,
       FileKind::unlinked, "", std::nullopt},
      {"unlink on a volume", line(R"("type":"unlink","path":"/Volumes/USB/file")"), true, FileKind::unlinked,
       "/Volumes/USB/file", std::nullopt},
      {"open is not the main client's", line(R"("type":"open","path":"/Users/ann/.ssh/id_ed25519")"), false,
       FileKind::opened, "", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // This overload takes no set of created files, so each row is judged on its own message.
    auto rec = main_client_record(msg(r.line));
    // The check has to end the test on a mismatch, because the record is dereferenced right below.
    ASSERT_EQ(rec.has_value(), r.pushed);
    if (!r.pushed) continue;
    const auto* f = std::get_if<FileRecord>(&*rec);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, r.kind);
    EXPECT_EQ(f->path, r.path);
    EXPECT_EQ(f->path2, r.path2);
    EXPECT_EQ(f->actor.pid, 42);
    EXPECT_EQ(f->actor.path, std::optional<std::string>("/usr/bin/vim"));
    EXPECT_EQ(f->actor.start_time, 1700000000);
    EXPECT_EQ(f->time, 1700000100);
  }
}

TEST(MainClientRecord, ExecCarriesTheWholeVectorAndTheInstigator) {
  std::vector<std::string> many;
  std::string args = "[";
  // A hundred arguments exceed the bound of 64 that applies to openers, so a cut by mistake would
  // show.
  for (int i = 0; i < 100; ++i) {
    many.push_back("a" + std::to_string(i));
    // Builds the JSON array along with the vector: the first element gets no comma before it,
    // giving ["a0","a1" and so on.
    args += (i ? ",\"" : "\"") + many.back() + "\"";
  }
  args += "]";
  auto rec = main_client_record(
      msg(line(R"("type":"exec","target":{"pid":43,"ppid":42,"euid":0,"path":"/bin/sh","team_id":"","signing_id":"com.x"},"args":)" +
               args)));
  ASSERT_TRUE(rec.has_value());
  const auto& e = std::get<ExecRecord>(*rec);
  EXPECT_EQ(e.target.path, std::optional<std::string>("/bin/sh"));
  EXPECT_EQ(e.target.argv, many);  // no bound on the execution's own vector
  EXPECT_EQ(e.target.team_id, std::nullopt);  // empty texts become absent
  EXPECT_EQ(e.target.signing_id, std::optional<std::string>("com.x"));
  EXPECT_TRUE(e.has_instigator);
  EXPECT_EQ(e.instigator.path, std::optional<std::string>("/usr/bin/vim"));
  // The message holds no argument list for the process that ran the exec, and none is looked up.
  EXPECT_TRUE(e.instigator.argv.empty());
  EXPECT_EQ(e.time, 1700000100);

  // Without a process in the message there is no instigator, and a target without a path keeps it
  // absent; the execution is reported all the same.
  auto orphan = main_client_record(msg(R"({"type":"exec","target":{"pid":5}})"));
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(std::get<ExecRecord>(*orphan).has_instigator);
  EXPECT_EQ(std::get<ExecRecord>(*orphan).target.path, std::nullopt);
}

TEST(CredentialClientRecord, OpeningsOfKeysTakeTheOpenersArguments) {
  int asked_pid = 0;
  // The reader notes the pid it was asked for, which proves that the arguments are those of the
  // opening process, 42. It returns 100 entries so that the cut to kMaxOpenerArgs can be seen.
  ArgvReader argv_of = [&](int32_t pid) {
    asked_pid = pid;
    std::vector<std::string> v;
    for (int i = 0; i < 100; ++i) v.push_back("x");
    return v;
  };
  auto rec = credential_client_record(msg(line(R"("type":"open","path":"/Users/ann/.ssh/id_ed25519")")), argv_of);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->kind, FileKind::opened);
  EXPECT_EQ(rec->path, "/Users/ann/.ssh/id_ed25519");
  EXPECT_EQ(asked_pid, 42);
  EXPECT_EQ(rec->actor.argv.size(), kMaxOpenerArgs);

  EXPECT_FALSE(credential_client_record(msg(line(R"("type":"open","path":"/Users/ann/.ssh/id_ed25519.pub")")), argv_of));
  EXPECT_FALSE(credential_client_record(msg(line(R"("type":"open")")), argv_of));
  // The file would count as a key, but this client takes openings only; a modified close of it
  // gives no record here.
  EXPECT_FALSE(credential_client_record(msg(line(R"("type":"close","path":"/Users/ann/.ssh/id_rsa","modified":true)")),
                                        argv_of));
}

// Builds a message without going through JSON. By default it has no process at all, which differs
// from a process that is known by its pid alone.
es::Message file_msg(es::EventBody body, std::optional<es::Process> process = std::nullopt) {
  es::Message m;
  m.time = 1700000100;
  m.process = std::move(process);
  m.event = std::move(body);
  return m;
}

// A file written outside the user's folders by a short-lived program (cp, a
// shell redirection) or written under a temporary name and renamed into
// place was scanned at its creation only, often before its content was
// there: the closes and renames of files whose creation was pushed are
// pushed too, under their paths at the time.
TEST(MainClientRecord, ClosesAndRenamesOfCreatedFilesArePushed) {
  struct Step {
    const char* name;
    es::EventBody body;
    std::optional<FileKind> pushed;
    std::string path;
    std::optional<std::string> path2;
  };
  // Each step relies on the set left by the ones before, so the order must not change. The
  // creation notes .tmp1, the rename replaces it with final, and the unlink removes final from the
  // set although the unlink itself is not pushed. That is why a close of the same path is pushed
  // before the unlink and dropped after it.
  const Step steps[] = {
      {"close of a file not created here", es::CloseEvent{"/srv/w/old", true}, std::nullopt, "", std::nullopt},
      {"creation", es::CreateEvent{es::NewPath{"/srv/w", ".tmp1"}}, FileKind::created, "/srv/w/.tmp1", std::nullopt},
      {"unmodified close", es::CloseEvent{"/srv/w/.tmp1", false}, std::nullopt, "", std::nullopt},
      {"modified close", es::CloseEvent{"/srv/w/.tmp1", true}, FileKind::written, "/srv/w/.tmp1", std::nullopt},
      {"rename into place", es::RenameEvent{"/srv/w/.tmp1", es::ExistingFile{"/srv/w/final"}}, FileKind::renamed,
       "/srv/w/.tmp1", "/srv/w/final"},
      {"the old name is gone", es::CloseEvent{"/srv/w/.tmp1", true}, std::nullopt, "", std::nullopt},
      {"close under the new name", es::CloseEvent{"/srv/w/final", true}, FileKind::written, "/srv/w/final",
       std::nullopt},
      {"unlink outside the user's folders", es::UnlinkEvent{"/srv/w/final"}, std::nullopt, "", std::nullopt},
      {"close after the unlink", es::CloseEvent{"/srv/w/final", true}, std::nullopt, "", std::nullopt},
      {"rename of a file not created here", es::RenameEvent{"/srv/w/x", es::ExistingFile{"/srv/w/y"}}, std::nullopt,
       "", std::nullopt},
  };
  // One set serves all the steps; the filter both consults and updates it.
  CreatedFiles created;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto rec = main_client_record(file_msg(step.body), created);
    ASSERT_EQ(rec.has_value(), step.pushed.has_value());
    if (!rec) continue;
    const auto& f = std::get<FileRecord>(*rec);
    EXPECT_EQ(f.kind, *step.pushed);
    EXPECT_EQ(f.path, step.path);
    EXPECT_EQ(f.path2, step.path2);
  }
}

TEST(CreatedFiles, KeepsTheNewestUpToItsBound) {
  CreatedFiles created;
  // The loop runs up to and including the bound, one path more than fits, so f0 as the oldest has
  // to go.
  for (size_t i = 0; i <= CreatedFiles::kMaxCreatedFiles; ++i) created.note("/w/f" + std::to_string(i));
  EXPECT_EQ(created.size(), CreatedFiles::kMaxCreatedFiles);
  EXPECT_FALSE(created.contains("/w/f0"));
  EXPECT_TRUE(created.contains("/w/f1"));
  // Noting a known path again moves it to the newest place without growing the set. The next new
  // path therefore pushes out f2, which has become the oldest.
  created.note("/w/f1");  // noted again: now the newest
  created.note("/w/g");
  EXPECT_TRUE(created.contains("/w/f1"));
  EXPECT_FALSE(created.contains("/w/f2"));
  // A move puts the new path in place of the old one, so the size stays the same.
  EXPECT_TRUE(created.moved("/w/g", "/w/h"));
  EXPECT_FALSE(created.contains("/w/g"));
  EXPECT_TRUE(created.contains("/w/h"));
  // /w/g has left the set, so this move returns false and /w/i is not taken in, as the unchanged
  // size confirms.
  EXPECT_FALSE(created.moved("/w/g", "/w/i"));
  EXPECT_EQ(created.size(), CreatedFiles::kMaxCreatedFiles);
}

// A writer that had ended could not be described: its creations, writes
// and renames carry an actor with an empty path (scanned by the core), its
// unlinks none (the core drops them: they are judged by their actor).
TEST(MainClientRecord, EndedWriterGivesAnActorWithoutExecutable) {
  // Only the pid is filled in, as for a process that ended before its details could be read.
  es::Process ended;
  ended.pid = 4321;
  CreatedFiles created;
  auto create = main_client_record(file_msg(es::CreateEvent{es::ExistingFile{"/srv/w/a"}}, ended), created);
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(std::get<FileRecord>(*create).actor.path, std::optional<std::string>(""));
  EXPECT_EQ(std::get<FileRecord>(*create).actor.pid, 4321);
  // This close has no process whatsoever and still gets the empty path. It is pushed only because
  // the creation above put the file into the set.
  auto written = main_client_record(file_msg(es::CloseEvent{"/srv/w/a", true}), created);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(std::get<FileRecord>(*written).actor.path, std::optional<std::string>(""));
  auto unlinked = main_client_record(file_msg(es::UnlinkEvent{"/Volumes/USB/a"}, ended), created);
  ASSERT_TRUE(unlinked.has_value());
  // Absent and empty differ on purpose: an unlink keeps the path absent, while the creation and
  // the write above turn it into an empty text.
  EXPECT_EQ(std::get<FileRecord>(*unlinked).actor.path, std::nullopt);
}

TEST(ParseCmdline, BoundsAndTerminators) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "arg" + std::to_string(i) + std::string(1, '\0');
  // A hundred arguments go in and 64 come out, the value of kMaxOpenerArgs.
  EXPECT_EQ(es::parse_cmdline(hundred, kMaxOpenerArgs).size(), 64u);
  // The length is given because a string built from the literal alone would end at the first zero
  // byte. The last argument counts even without a terminator.
  EXPECT_EQ(es::parse_cmdline(std::string("a\0b", 3), 64), (std::vector<std::string>{"a", "b"}));
  // Two terminators in a row mean an empty argument, which is kept; the final terminator adds no
  // further entry.
  EXPECT_EQ(es::parse_cmdline(std::string("a\0\0b\0", 5), 64), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(es::parse_cmdline("", 64).empty());
}

TEST(ProcRecords, FieldsResumeAfterTheLastParenthesisOfTheName) {
  // Fields 3.. of a stat record: state, parent, group, then 17 more up to
  // the start time (field 22, here 74629).
  const std::string tail = " S 4200 4242 4242 34816 4250 4194560 2413 18812 0 3 5 3 41 22 20 0 1 0 74629 9547776\n";
  struct Row {
    std::string name;
    std::string stat;
    std::optional<int32_t> ppid;
    std::optional<unsigned long long> start;
  };
  // The process name may itself contain spaces and parentheses, so the fields are counted from the
  // last closing one. The two readers fail independently: a record cut early still gives the
  // parent but no start time, and a parent that is not a number still leaves 74629 to be read.
  const std::vector<Row> rows = {
      {"plain name", "4242 (zsh)" + tail, 4200, 74629},
      {"name with spaces and parentheses", "4242 (a) (b c) ) x)" + tail, 4200, 74629},
      {"no closing parenthesis", "4242 (zsh S 4200 4242", std::nullopt, std::nullopt},
      {"record cut before the start", "4242 (zsh) S 4200 4242 4242", 4200, std::nullopt},
      {"parent not a number", "4242 (zsh) S x 4242 4242 34816 4250 4194560 2413 18812 0 3 5 3 41 22 20 0 1 0 74629 1",
       std::nullopt, 74629},
      {"start not a number", "4242 (zsh) S 4200 4242 4242 34816 4250 4194560 2413 18812 0 3 5 3 41 22 20 0 1 0 7x 1",
       4200, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fields = es::parse_stat(row.stat);
    EXPECT_EQ(fields ? std::optional<int32_t>(fields->ppid) : std::nullopt, row.ppid);
    if (fields) {
      EXPECT_EQ(fields->pgid, 4242);
    }
    EXPECT_EQ(stat_start_ticks(row.stat), row.start);
  }

  // The Uid line lists the real id first and the effective one second, so the result is 0 and not
  // 1000.
  EXPECT_EQ(es::parse_status_euid("Name:\tsudo\nPPid:\t1\nUid:\t1000\t0\t0\t0\nGid:\t0\n"), 0u);
  // With a single value on the line there is no effective id to return.
  EXPECT_EQ(es::parse_status_euid("Name:\tsudo\nUid:\t1000\n"), std::nullopt);
  // Here "Uid:" stands inside the name's line; only a line that begins with it counts, otherwise a
  // process could choose its id through its name.
  EXPECT_EQ(es::parse_status_euid("Name:\tUid:\t5\t5\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nctxt 624115\nbtime 1798347041\nprocesses 2\n"), 1798347041);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime x\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time(""), std::nullopt);
}

TEST(ReadBounded, KeepsAtMostTheBound) {
  char tmpl[] = "/tmp/velko-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/f";
  struct Row {
    const char* name;
    size_t size;
    size_t max;
    size_t expected;
  };
  // The rows sit around the bound, 15, 16 and 17 bytes against 16, and then go to sizes that need
  // more than one read. The row with kMaxProcRecord expects all 20000 bytes, so that bound must
  // not fall below this size.
  const Row rows[] = {
      {"empty", 0, 16, 0},
      {"shorter", 15, 16, 15},
      {"the bound", 16, 16, 16},
      {"one past the bound", 17, 16, 16},
      {"over several reads", 20000, kMaxProcRecord, 20000},
      {"cut in a later read", 20000, 10000, 10000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string content(r.size, 'x');
    // The letters repeat every 26 bytes, so a lost or doubled block shows: dropping 4096 bytes,
    // for one, shifts the rest by 14 letters.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    // trunc removes the content of the row before, and the temporary stream closes the file at the
    // end of the statement, before it is read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto read = read_bounded(file, r.max);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content.substr(0, r.expected));
  }
  // A missing file gives no value, unlike an empty one, which gives an empty string in the first
  // row.
  EXPECT_EQ(read_bounded(std::string(tmpl) + "/missing", 16), std::nullopt);
  std::filesystem::remove_all(tmpl);
}

TEST(ArgvFromPid, ReadsThisProcess) {
  auto argv = argv_from_pid(static_cast<int32_t>(::getpid()));
  ASSERT_FALSE(argv.empty());
  // The test depends on the name of its own binary: running it under another name makes this check
  // and the one on the executable fail.
  EXPECT_NE(argv[0].find("velko_host_tests"), std::string::npos);
  // An impossible pid gives an empty list instead of an error.
  EXPECT_TRUE(argv_from_pid(-1).empty());
  auto self = es::read_process(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  // The values read for this process are compared with what the system calls report for it, which
  // checks the field positions on a live record.
  EXPECT_EQ(self->ppid, static_cast<int32_t>(::getppid()));
  EXPECT_EQ(self->euid, ::geteuid());
  EXPECT_EQ(self->pgid, static_cast<int32_t>(::getpgrp()));
  EXPECT_GT(self->start_time, 0);
  ASSERT_TRUE(self->executable.has_value());
  EXPECT_NE(self->executable->find("velko_host_tests"), std::string::npos);
  EXPECT_FALSE(self->signing_id.has_value());
}

TEST(CredentialDirs, ListsHomesExceptSharedGuestAndHidden) {
  char tmpl[] = "/tmp/velko-users-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path users = tmpl;
  for (const char* n : {"ann", "bob", "Shared", "Guest", ".localized"}) fs::create_directory(users / n);
  auto dirs = credential_dirs(users.string(), "/Library");
  // One shared keychain directory comes first, followed by eight directories for each of the two
  // homes, 17 in all. The other three entries add none.
  ASSERT_EQ(dirs.size(), 1u + 2 * 8);
  EXPECT_EQ(dirs[0], "/Library/Keychains");
  EXPECT_EQ(dirs[1], users.string() + "/ann/Library/Keychains");
  EXPECT_EQ(dirs[2], users.string() + "/ann/.ssh");
  EXPECT_EQ(dirs[8], users.string() + "/ann/Library/Application Support/Arc/User Data");
  // ann's directories take the places 1 to 8 and bob's 9 to 16, so 10 is the second of bob's. A
  // directory listing has no order of its own; the fixed places hold only if the homes are sorted.
  EXPECT_EQ(dirs[10], users.string() + "/bob/.ssh");
  // A users directory that cannot be listed leaves just the shared entry and raises no error.
  EXPECT_EQ(credential_dirs("/nonexistent-users").size(), 1u);
  fs::remove_all(users);
}

}  // namespace
}  // namespace velko::host::daemon
