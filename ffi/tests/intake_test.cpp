/*
 * Checks how the host's C records become core events. The tests fill a record from local char
 * arrays, convert it, then often change one field and convert again, so the arrays must stay alive
 * across the calls. A missing required text yields no event, while an unusable event time falls
 * back to the epoch. Texts follow three policies: process texts have bad UTF-8 replaced, file
 * paths keep their bytes, and control texts with bad UTF-8 are refused.
 */
#include "intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::ffi {
namespace {

namespace ev = core::events;
using core::util::DateTime;

// Everything not set here stays null or zero, including argv, the signing texts and the start
// time. The pid 77 and group 70 differ so that a mix-up of the two would show. The path is
// borrowed, not copied.
velko_proc_record proc(char* path) {
  velko_proc_record p{};
  p.pid = 77;
  p.ppid = 1;
  p.euid = 501;
  p.path = path;
  p.pgid = 70;
  return p;
}

TEST(ProcInfo, FieldByField) {
  char path[] = "/usr/bin/curl";
  char a0[] = "curl";
  char a2[] = "-s";
  // The NULL sits in the middle: a reader that took it for the end of the vector would lose "-s".
  // argc alone bounds the reading.
  char* argv[] = {a0, nullptr, a2};
  char sid[] = "com.example.curl";
  char team[] = "ABCDE12345";
  velko_proc_record r = proc(path);
  r.argv = argv;
  r.argc = 3;
  r.signing_id = sid;
  r.team_id = team;
  // A value other than 1 shows that the flag is read as non-zero and not compared with 1.
  r.platform_binary = 7;
  r.cs_flags = 0x2001;
  r.start_time = 1'767'000'000;
  auto p = proc_info(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "/usr/bin/curl");
  EXPECT_EQ(p->args, (std::vector<std::string>{"curl", "", "-s"}));  // a NULL entry is empty
  EXPECT_EQ(p->signing_id, "com.example.curl");
  EXPECT_EQ(p->team_id, "ABCDE12345");
  EXPECT_TRUE(p->platform_binary);
  EXPECT_EQ(p->cs_flags, 0x2001u);
  EXPECT_EQ(p->start_time, DateTime::from_unix(1'767'000'000));
  EXPECT_EQ(p->pid, 77u);
  EXPECT_EQ(p->ppid, 1u);
  EXPECT_EQ(p->euid, 501u);
  EXPECT_EQ(p->pgid, 70u);
}

TEST(ProcInfo, EdgeCases) {
  // Neither byte can occur in valid UTF-8, and each is replaced on its own, so two U+FFFD are
  // expected below.
  char path[] = "/bin/\xFF\xFE";
  velko_proc_record r = proc(path);
  r.argc = 3;  // no vector: no arguments, whatever the count says
  auto p = proc_info(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "/bin/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(p->args.empty());
  EXPECT_EQ(p->signing_id, std::nullopt);
  EXPECT_EQ(p->team_id, std::nullopt);
  EXPECT_FALSE(p->platform_binary);

  r.path = nullptr;
  EXPECT_FALSE(proc_info(r).has_value());
}

TEST(Times, Ranges) {
  struct Row {
    const char* name;
    int64_t in;
    std::optional<int64_t> start;  // absent: no start
    int64_t event;                 // the event time read
  };
  // The same input goes through two readers. A start time must be positive, so 0 and -1 mean none,
  // while an event time keeps -1 as it is. The upper limit is shared: 253402300799 is the last
  // second of year 9999, and one second more gives no start and the event time 0. Event times also
  // reach down to year -9999 before they fall back to 0.
  const Row rows[] = {
      {"zero", 0, std::nullopt, 0},
      {"minus one", -1, std::nullopt, -1},
      {"one", 1, 1, 1},
      {"last second of 9999", 253'402'300'799, 253'402'300'799, 253'402'300'799},
      {"past 9999", 253'402'300'800, std::nullopt, 0},
      {"year -9999", -377'705'116'800, std::nullopt, -377'705'116'800},
      {"before -9999", -377'705'116'801, std::nullopt, 0},
      {"10^15", 1'000'000'000'000'000, std::nullopt, 0},
      {"int64 min", INT64_MIN, std::nullopt, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = start_time(r.in);
    // Fatal on mismatch, so the dereference of r.start below is reached only when both are
    // present.
    ASSERT_EQ(s.has_value(), r.start.has_value());
    if (s) {
      EXPECT_EQ(s->unix_seconds(), *r.start);
    }
    EXPECT_EQ(event_time(r.in).unix_seconds(), r.event);
  }
}

TEST(ExecEvent, TargetAndInstigator) {
  char target[] = "/usr/bin/osascript";
  char shell[] = "/bin/zsh";
  velko_exec_record r{};
  r.target = proc(target);
  r.instigator = proc(shell);
  r.time = 1'000'000'000'000'000;

  r.has_instigator = 0;  // filled but not flagged: ignored
  auto e = exec_event(r);
  ASSERT_TRUE(e.has_value());
  const auto& x = std::get<ev::ProcessExec>(*e);
  EXPECT_EQ(x.target.path, "/usr/bin/osascript");
  EXPECT_FALSE(x.instigator.has_value());
  EXPECT_EQ(x.ts.unix_seconds(), 0);  // out of range: the epoch

  r.has_instigator = 1;
  // The reference points into a temporary event that lives until the end of this statement, so it
  // must not be kept for later lines.
  EXPECT_EQ(std::get<ev::ProcessExec>(*exec_event(r)).instigator->path, "/bin/zsh");

  r.instigator.path = nullptr;  // an instigator without a path: the execution without one
  auto no_inst = exec_event(r);
  ASSERT_TRUE(no_inst.has_value());
  EXPECT_FALSE(std::get<ev::ProcessExec>(*no_inst).instigator.has_value());

  // Unlike the instigator, the target is required: without its path the whole event is dropped.
  r.target.path = nullptr;
  EXPECT_FALSE(exec_event(r).has_value());
}

TEST(FileEvent, KindsAndRequiredFields) {
  struct Row {
    int32_t kind;
    std::optional<ev::EventKind> expected;
  };
  // The kinds 0 to 4 are accepted; 5 and -1 lie just outside on either side.
  const Row rows[] = {
      {0, ev::EventKind::FileCreate}, {1, ev::EventKind::FileWrite},  {2, ev::EventKind::FileRename},
      {3, ev::EventKind::FileUnlink}, {4, ev::EventKind::FileOpen},   {5, std::nullopt},
      {-1, std::nullopt},
  };
  char path[] = "/Users/a/doc.txt";
  char actor[] = "/usr/bin/vim";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    velko_file_record r{};
    r.kind = row.kind;
    r.path = path;
    r.actor = proc(actor);
    r.time = 1'767'000'000;
    auto e = file_event(r);
    ASSERT_EQ(e.has_value(), row.expected.has_value());
    if (!e) continue;
    const auto& f = std::get<ev::FileEvent>(*e);
    EXPECT_EQ(f.kind, *row.expected);
    EXPECT_EQ(f.path, "/Users/a/doc.txt");
    EXPECT_EQ(f.dest_path, std::nullopt);  // a rename without destination stays one
    EXPECT_EQ(f.actor.path, "/usr/bin/vim");
    EXPECT_EQ(f.ts.unix_seconds(), 1'767'000'000);
  }

  velko_file_record r{};
  r.kind = VELKO_FILE_RENAMED;
  r.path = path;
  char dest[] = "/Users/a/doc.txt.locked";
  r.path2 = dest;
  r.actor = proc(actor);
  EXPECT_EQ(std::get<ev::FileEvent>(*file_event(r)).dest_path, "/Users/a/doc.txt.locked");
  // The record was accepted just above, so the missing actor path is the only reason for the
  // refusal. The actor is then restored before the file path is tested in the same way.
  r.actor.path = nullptr;
  EXPECT_FALSE(file_event(r).has_value());
  r.actor = proc(actor);
  r.path = nullptr;
  EXPECT_FALSE(file_event(r).has_value());
}

// File paths are the bytes the file operations need: a lossy text named a
// file that does not exist, so a name holding E9 E9 was neither scanned nor
// quarantined.
TEST(FileEvent, PathsKeepTheirBytes) {
  // A hex escape runs on for as long as hex digits follow, so the dot is what ends the second E9
  // here. A name with a hex digit at that place would need a split literal.
  char path[] = "/Users/a/bad\xE9\xE9.bin";
  char dest[] = "/Users/a/\xFF";
  char actor[] = "/usr/bin/\xFF";
  velko_file_record r{};
  r.kind = VELKO_FILE_RENAMED;
  r.path = path;
  r.path2 = dest;
  r.actor = proc(actor);
  auto e = file_event(r);
  ASSERT_TRUE(e.has_value());
  const auto& f = std::get<ev::FileEvent>(*e);
  EXPECT_EQ(f.path, "/Users/a/bad\xE9\xE9.bin");
  EXPECT_EQ(f.dest_path, "/Users/a/\xFF");
  EXPECT_EQ(f.actor.path, "/usr/bin/\xEF\xBF\xBD");  // process texts stay lossy
}

// A writer that had ended before its event was read comes as an actor with
// an empty path: the event is taken (its content is scanned), marked as one
// whose actor is unknown. A NULL path still drops it.
TEST(FileEvent, AnEndedActorIsTakenForTheScan) {
  char path[] = "/w/eicar.com";
  char empty[] = "";
  velko_file_record r{};
  r.kind = VELKO_FILE_CREATED;
  r.path = path;
  r.actor = proc(empty);
  auto e = file_event(r);
  ASSERT_TRUE(e.has_value());
  const auto& f = std::get<ev::FileEvent>(*e);
  EXPECT_FALSE(f.actor_known());
  // The rest of the actor record is still carried over, although the empty path marks the actor as
  // unknown.
  EXPECT_EQ(f.actor.pid, 77u);
  r.actor.path = nullptr;
  EXPECT_FALSE(file_event(r).has_value());
}

TEST(ControlEvent, StrictTexts) {
  const auto now = DateTime::from_unix(1'767'000'000);
  // The flag 2 must read as enabled, as any non-zero value would in C.
  auto e = control_event("protection.firewall", "on", 2, now);
  ASSERT_TRUE(e.has_value());
  const auto& c = std::get<ev::ControlChanged>(*e);
  EXPECT_EQ(c.name, "protection.firewall");
  EXPECT_EQ(c.value, "on");
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.ts, now);
  EXPECT_FALSE(std::get<ev::ControlChanged>(*control_event("x", "off", 0, now)).enabled);

  // Replacement would turn these into plausible but different texts, so they are refused instead.
  // The lone C3 in the next case opens a two-byte sequence that never completes.
  EXPECT_FALSE(control_event("x", "o\xFFn", 1, now).has_value());
  EXPECT_FALSE(control_event("\xC3", "on", 1, now).has_value());
  EXPECT_FALSE(control_event(nullptr, "on", 1, now).has_value());
  EXPECT_FALSE(control_event("x", nullptr, 1, now).has_value());
}

}  // namespace
}  // namespace velko::ffi
