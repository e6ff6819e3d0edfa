/*
 * Checks that the C views and the start-up record carry the host's values across unchanged. Each
 * test fills a host value, keeps it alive while the C struct is read, and compares the two field
 * by field. The main distinction under test is between a missing text, which must arrive as null,
 * and an empty one, which must arrive as "".
 */
#include "program/c_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::host::program {
namespace {

using daemon::ExecRecord;
using daemon::FileKind;
using daemon::FileRecord;
using daemon::ProcRecord;

// Goes by `argc` alone, because the view adds no null pointer after the last argument. With `argc`
// 0 the null `argv` is never touched.
std::vector<std::string> argv_of(const velko_proc_record& r) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < r.argc; ++i) out.emplace_back(r.argv[i]);
  return out;
}

// A record with every optional text set and numbers that all differ, so that two swapped fields
// would show. The arguments include an empty one and one with a space, which must be neither
// dropped nor split.
ProcRecord full_proc() {
  ProcRecord p;
  p.pid = 42;
  p.ppid = 7;
  p.euid = 501;
  p.path = "/usr/bin/curl";
  p.argv = {"curl", "-o", "", "x y"};
  p.signing_id = "com.example.curl";
  p.team_id = "TEAM";
  p.platform_binary = 1;
  p.cs_flags = 0x2000;
  p.start_time = 1'700'000'000;
  p.pgid = 40;
  return p;
}

TEST(CProcView, MapsEveryField) {
  struct Row {
    const char* name;
    ProcRecord input;
  };
  ProcRecord bare;  // no path, no arguments, no signing texts
  bare.pid = 9;
  // The path is present but empty, so the view must give a pointer to "" and not null.
  ProcRecord path_only;
  path_only.path = "";
  const Row rows[] = {{"full", full_proc()}, {"bare", bare}, {"empty path", path_only}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcRecord& in = row.input;
    // The view points into the record held by `rows`, which outlives it.
    const CProcView view(in);
    const velko_proc_record& c = view.get();
    EXPECT_EQ(c.pid, in.pid);
    EXPECT_EQ(c.ppid, in.ppid);
    EXPECT_EQ(c.euid, in.euid);
    if (in.path) {
      ASSERT_NE(c.path, nullptr);
      EXPECT_EQ(std::string(c.path), *in.path);
    } else {
      EXPECT_EQ(c.path, nullptr);
    }
    if (in.argv.empty()) {
      EXPECT_EQ(c.argv, nullptr);
      EXPECT_EQ(c.argc, 0u);
    } else {
      EXPECT_EQ(argv_of(c), in.argv);
    }
    // Turning null back into an empty optional lets one comparison cover both content and absence,
    // so null in place of "" would fail.
    EXPECT_EQ(c.signing_id ? std::optional<std::string>(c.signing_id) : std::nullopt, in.signing_id);
    EXPECT_EQ(c.team_id ? std::optional<std::string>(c.team_id) : std::nullopt, in.team_id);
    EXPECT_EQ(c.platform_binary, in.platform_binary);
    EXPECT_EQ(c.cs_flags, in.cs_flags);
    EXPECT_EQ(c.start_time, in.start_time);
    EXPECT_EQ(c.pgid, in.pgid);
  }
}

TEST(CExecView, TargetInstigatorAndTime) {
  ExecRecord e;
  e.target = full_proc();
  // Only the pid and path are set, so the instigator's argument vector must come out as null,
  // independent of the target's four arguments.
  e.instigator.pid = 7;
  e.instigator.path = "/bin/zsh";
  e.has_instigator = true;
  e.time = 1234;
  const CExecView view(e);
  const velko_exec_record& c = view.get();
  EXPECT_EQ(argv_of(c.target), e.target.argv);
  EXPECT_STREQ(c.target.path, "/usr/bin/curl");
  EXPECT_EQ(c.instigator.pid, 7);
  EXPECT_STREQ(c.instigator.path, "/bin/zsh");
  EXPECT_EQ(c.instigator.argv, nullptr);
  EXPECT_EQ(c.has_instigator, 1);
  EXPECT_EQ(c.time, 1234);

  e.has_instigator = false;
  // The temporary view lives until the end of the full expression, long enough to read the flag.
  EXPECT_EQ(CExecView(e).get().has_instigator, 0);
}

TEST(CFileView, KindsPathsAndActor) {
  struct Row {
    const char* name;
    FileKind kind;
    std::optional<std::string> path2;
    int32_t expected_kind;
  };
  // Each host kind is paired with its C constant, so renumbering either side alone fails here.
  // Only the rename carries a second path; for the other kinds it must be null.
  const Row rows[] = {{"created", FileKind::created, std::nullopt, VELKO_FILE_CREATED},
                      {"written", FileKind::written, std::nullopt, VELKO_FILE_WRITTEN},
                      {"renamed", FileKind::renamed, "/Users/ann/Documents/b", VELKO_FILE_RENAMED},
                      {"unlinked", FileKind::unlinked, std::nullopt, VELKO_FILE_UNLINKED},
                      {"opened", FileKind::opened, std::nullopt, VELKO_FILE_OPENED}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FileRecord f;
    f.kind = row.kind;
    f.path = "/Users/ann/Documents/a";
    f.path2 = row.path2;
    f.actor = full_proc();
    f.time = 99;
    const CFileView view(f);
    const velko_file_record& c = view.get();
    EXPECT_EQ(c.kind, row.expected_kind);
    EXPECT_STREQ(c.path, "/Users/ann/Documents/a");
    if (row.path2) {
      EXPECT_STREQ(c.path2, row.path2->c_str());
    } else {
      EXPECT_EQ(c.path2, nullptr);
    }
    // Reads the arguments through the file record's copy of the process struct, which shows that
    // its pointer array is still alive inside the view.
    EXPECT_EQ(argv_of(c.actor), f.actor.argv);
    EXPECT_EQ(c.time, 99);
  }
}

// Never called; the test compares its address only.
int fake_move(void*, const char*, const char*) { return 0; }

TEST(StartConfig, PathsTextsAndCallbacks) {
  daemon::HostConfig h;
  h.state_db = "/var/db/velko/state.db";
  h.sigma_dir = "/c/sigma/macos";
  h.home = "/Users/ann";
  h.os_version = "6.1.0";
  h.hostname = "mac";
  // Zeroed, so every callback not set below is null and must stay null in the start-up record, as
  // `cb_kill` shows.
  velko_platform_callbacks cb{};
  int ctx = 0;
  cb.ctx = &ctx;
  cb.cb_move = fake_move;

  velko_start_config c = make_start_config(h, cb);
  EXPECT_STREQ(c.state_db, "/var/db/velko/state.db");
  EXPECT_STREQ(c.sigma, "/c/sigma/macos");
  EXPECT_STREQ(c.home, "/Users/ann");
  EXPECT_STREQ(c.os_version, "6.1.0");
  EXPECT_STREQ(c.hostname, "mac");
  // These optionals have not been set, so they must arrive as null rather than as empty texts.
  EXPECT_EQ(c.signatures, nullptr);
  EXPECT_EQ(c.yara, nullptr);
  EXPECT_EQ(c.backend_url, nullptr);
  EXPECT_EQ(c.join_token, nullptr);
  EXPECT_EQ(c.owner, nullptr);
  EXPECT_EQ(c.ctx, &ctx);
  EXPECT_EQ(c.cb_move, &fake_move);
  EXPECT_EQ(c.cb_kill, nullptr);

  // Set optionals, the empty backend URL included, are passed as texts.
  h.signatures = "/c/signatures.csig";
  h.yara_dir = "/c/yara";
  h.backend_url = "";
  h.join_token = "tok";
  h.owner = "ann";
  // The record is built again because the first one took its pointers before these optionals were
  // set.
  c = make_start_config(h, cb);
  EXPECT_STREQ(c.signatures, "/c/signatures.csig");
  EXPECT_STREQ(c.yara, "/c/yara");
  // An empty URL stays distinct from an unset one, which was null above.
  EXPECT_STREQ(c.backend_url, "");
  EXPECT_STREQ(c.join_token, "tok");
  EXPECT_STREQ(c.owner, "ann");
}

}  // namespace
}  // namespace velko::host::program
