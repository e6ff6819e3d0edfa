/*
 * Drives the ransomware tracker with made-up file events at chosen times and checks when it raises
 * a verdict and what the verdict holds. Feeder keeps one tracker and one acting process, and
 * passes the same time as event time and as current time. The tracker carries state from call to
 * call, so the order and spacing of events within a test matter: counts build up in a 30 s window,
 * a verdict silences the next ones for 600 s, and more than 300 s without events clears both.
 * Separate tests cover the file name helpers and the limits on stored state.
 */
#include "detect/ransomware.h"

#include <gtest/gtest.h>

namespace velko::core::detect::ransomware {
namespace {

using events::EventKind;
using events::FileEvent;
using events::ProcessInfo;
using util::DateTime;

DateTime at(int64_t s) { return DateTime::from_unix(1'700'000'000 + s); }

// The process carries no signing data, which the tracker grades as "Unsigned". Its start time is
// 1,000 s before at(0), and the verdict must report it unchanged.
ProcessInfo actor(uint32_t pid = 4000) {
  ProcessInfo p;
  p.path = "/tmp/evil";
  p.pid = pid;
  p.start_time = DateTime::from_unix(1'699'999'000);
  return p;
}

class Feeder {
 public:
  explicit Feeder(ProcessInfo a = actor()) : actor_(std::move(a)) {}
  std::optional<events::Verdict> rename(const std::string& from, std::optional<std::string> to, int64_t t) {
    return tracker_.observe(FileEvent{EventKind::FileRename, from, std::move(to), actor_, at(t)}, at(t));
  }
  std::optional<events::Verdict> op(EventKind k, const std::string& path, int64_t t) {
    return tracker_.observe(FileEvent{k, path, std::nullopt, actor_, at(t)}, at(t));
  }
  // `n` renames of .docx files to `ext`, alternating between two folders.
  std::optional<events::Verdict> burst(int n, int64_t t, const std::string& ext = "locked", int dirs = 2) {
    std::optional<events::Verdict> last;
    for (int i = 0; i < n; ++i) {
      std::string dir = "/Users/a/d" + std::to_string(i % dirs);
      // The time and the index keep paths distinct between bursts at different times. The new
      // extension is appended, so f0_0.docx becomes f0_0.docx.locked.
      std::string from = dir + "/f" + std::to_string(t) + "_" + std::to_string(i) + ".docx";
      last = rename(from, from + "." + ext, t);
    }
    return last;
  }
  RansomTracker tracker_;
  ProcessInfo actor_;
};

TEST(RansomHelpers, ExtensionsAndNotes) {
  struct ExtRow {
    const char* path;
    std::optional<std::string> ext;
  };
  // The result is in lower case, a dot in a folder name does not count, and eight characters are
  // the longest extension taken: abcdefgh passes and abcdefghi gives nothing.
  const ExtRow exts[] = {{"/a/b.DOCX", "docx"},   {"/a/.profile", "profile"}, {"/a/b", std::nullopt},
                         {"/a/b.", std::nullopt}, {"/a.d/b", std::nullopt},   {"/a/b.abcdefgh", "abcdefgh"},
                         {"/a/b.abcdefghi", std::nullopt}, {"x.y", "y"}};
  for (const auto& r : exts) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(ext_of(r.path), r.ext);
  }
  struct NoteRow {
    const char* path;
    bool note;
  };
  // Both parts of the name must fit: README counts with .txt but not with .md, and notes.txt fails
  // in spite of its extension. Case is ignored, and no folder is needed in front.
  const NoteRow notes[] = {{"/x/README.txt", true},          {"/x/how_to_decrypt.html", true},
                           {"/x/How To Restore.HTA", true},  {"/x/README.md", false},
                           {"/x/notes.txt", false},          {"/x/", false},
                           {"DECRYPT_FILES.txt", true}};
  for (const auto& r : notes) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(is_ransom_note(r.path), r.note);
  }
}

TEST(RansomTracker, MassRenameAcrossTwoFolders) {
  Feeder f;
  EXPECT_FALSE(f.burst(9, 0).has_value());
  // The index starts at 0 again, so this tenth rename falls in d0. The nine before it went five to
  // d0 and four to d1, which gives the two directories expected below.
  auto v = f.burst(1, 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->rule_id, "ransomware.mass_document_transform");
  EXPECT_EQ(v->title, "Ransomware behavior: 10 documents renamed to .locked and stopped");
  EXPECT_EQ(v->severity, events::Severity::Critical);
  EXPECT_FLOAT_EQ(v->confidence, 0.95f);
  EXPECT_EQ(v->subject, events::Subject(events::ProcessSubject{4000, "/tmp/evil"}));
  const auto& d = v->details;
  EXPECT_EQ(d["documents_transformed"], 10);
  EXPECT_EQ(d["directories"], 2);
  EXPECT_EQ(d["new_extensions"], util::Json::array({"locked"}));
  EXPECT_EQ(d["affected_files"].size(), 10u);
  // The list holds the path before the rename, not the .locked one.
  EXPECT_EQ(d["affected_files"][0], "/Users/a/d0/f0_0.docx");
  EXPECT_EQ(d["actor"]["grade"], "Unsigned");
  EXPECT_EQ(d["actor"]["start_unix"], 1'699'999'000);
  EXPECT_EQ(d["auto_kill"], true);
  std::vector<std::string> keys;
  for (const auto& [k, _] : d.items()) keys.push_back(k);
  // The order of the keys is checked too. An object that sorted its keys would begin with "actor"
  // and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"documents_transformed", "directories", "new_extensions",
                                            "ransom_note_dirs", "writes_in_window", "deletes_in_window",
                                            "affected_files", "actor", "auto_kill"}));
}

TEST(RansomTracker, RenamesThatDoNotQualify) {
  {
    Feeder f;
    // Twelve renames are more than the ten that suffice across two folders, so the single folder
    // is what prevents the verdict.
    EXPECT_FALSE(f.burst(12, 0, "locked", 1).has_value());  // one folder
  }
  {
    Feeder f;
    std::optional<events::Verdict> v;
    for (int i = 0; i < 12; ++i) {
      // The index modulo 2 gives two folders and modulo 3 gives .e0, .e1 and .e2 four times each,
      // so the spread of extensions alone is what disqualifies the burst.
      std::string from = "/d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".docx";
      v = f.rename(from, from + ".e" + std::to_string(i % 3), 0);  // three new extensions
    }
    EXPECT_FALSE(v.has_value());
  }
  {
    Feeder f;
    EXPECT_FALSE(f.burst(12, 0, "pdf").has_value());  // document to document: not recorded
  }
  {
    Feeder f;
    std::optional<events::Verdict> v;
    // The same two paths are renamed five times each and still reach the threshold of ten, so
    // renames are counted, not distinct files.
    for (int i = 0; i < 10; ++i) v = f.rename("/d" + std::to_string(i % 2) + "/f.txt", std::nullopt, 0);
    ASSERT_TRUE(v.has_value());  // a rename without destination records "(none)"
    EXPECT_EQ(v->details["new_extensions"], util::Json::array({"(none)"}));
  }
}

TEST(RansomTracker, WindowAgesOut) {
  Feeder f;
  f.burst(9, 0);
  EXPECT_FALSE(f.burst(1, 31).has_value());  // the nine are older than 30 s
  EXPECT_TRUE(f.burst(9, 40).has_value());   // 1 at 31 + 9 at 40
}

TEST(RansomTracker, RansomNotes) {
  struct Row {
    const char* name;
    int note_dirs;
    int writes;
    bool verdict;
  };
  const Row rows[] = {
      {"two folders, ten writes", 2, 10, true},
      {"two folders, nine writes", 2, 9, false},
      {"one folder, many writes", 1, 30, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Feeder f;
    std::optional<events::Verdict> v;
    for (int d = 0; d < r.note_dirs; ++d) v = f.op(EventKind::FileCreate, "/u/d" + std::to_string(d) + "/README.txt", 0);
    // One write is held back for the note at the end, which is itself the last write counted. For
    // ten writes that is nine here plus the final one.
    int writes = r.writes - 1;
    for (int i = 0; i < writes; ++i) v = f.op(EventKind::FileWrite, "/u/file" + std::to_string(i), 1);
    // This second note in d0 must not list the folder twice: the expected folders are d0 and d1
    // once each. The count of 10 writes also shows that the README creations are not counted as
    // writes.
    v = f.op(EventKind::FileWrite, "/u/d0/HOW_TO_DECRYPT.html", 2);
    EXPECT_EQ(v.has_value(), r.verdict);
    if (v) {
      EXPECT_EQ(v->rule_id, "ransomware.ransom_note");
      EXPECT_EQ(v->title, "Ransomware behavior: ransom notes written across folders");
      EXPECT_EQ(v->details["ransom_note_dirs"], util::Json::array({"/u/d0", "/u/d1"}));
      EXPECT_EQ(v->details["writes_in_window"], 10);
    }
  }
}

TEST(RansomTracker, OneVerdictPerTenMinutes) {
  Feeder f;
  ASSERT_TRUE(f.burst(10, 0).has_value());
  // Keep the window alive (silence of at most 300 s) up to the next burst.
  f.op(EventKind::FileOpen, "/x", 290);
  f.op(EventKind::FileOpen, "/x", 580);
  EXPECT_FALSE(f.burst(10, 599).has_value());
  // The ten renames at 599 were still recorded while verdicts were held back, so one more at
  // exactly 600 s is enough.
  EXPECT_TRUE(f.burst(1, 600).has_value());
}

TEST(RansomTracker, SilenceResetsTheWindow) {
  Feeder f;
  ASSERT_TRUE(f.burst(10, 0).has_value());
  // 301 s of silence: the window starts again, the last alert forgotten.
  EXPECT_TRUE(f.burst(10, 301).has_value());
}

// Event times carry fractions of a second: the gap and the silence are the
// time that really passed, counted in whole seconds, not a difference of
// the seconds parts.
TEST(RansomTracker, GapAndSilenceCountWholeSecondsThatPassed) {
  const ProcessInfo a = actor();
  auto time = [](int64_t s, uint32_t nanos) { return DateTime::from_unix(1'700'000'000 + s, nanos); };
  // Ten document renames across two folders at one time; a verdict raised
  // anywhere in the burst.
  auto burst = [&](RansomTracker& t, DateTime now) {
    std::optional<events::Verdict> raised;
    for (int i = 0; i < 10; ++i) {
      const std::string from = "/Users/a/d" + std::to_string(i % 2) + "/f" + std::to_string(now.unix_seconds()) +
                               "." + std::to_string(now.nanos()) + "_" + std::to_string(i) + ".docx";
      // Keeps a verdict from any position. In the last burst below, the window already holds the
      // ten renames of 600.1 s, so the first rename raises the verdict and the other nine return
      // nothing.
      if (auto v = t.observe(FileEvent{EventKind::FileRename, from, from + ".locked", a, now}, now)) raised = v;
    }
    return raised;
  };
  const uint32_t nine_tenths = 900'000'000;
  {
    // 300.1 s of silence is 300 whole seconds, not more: the window and its
    // last alert are kept.
    RansomTracker t;
    ASSERT_TRUE(burst(t, time(0, nine_tenths)).has_value());
    // From 0.9 to 301.0 the seconds parts differ by 301, which would wrongly clear the window and
    // let this burst raise a verdict.
    EXPECT_FALSE(burst(t, time(301, 0)).has_value());
  }
  {
    // 599.2 s after a verdict is still within the 600-s gap.
    RansomTracker t;
    ASSERT_TRUE(burst(t, time(0, nine_tenths)).has_value());
    const auto keep_alive = [&](DateTime now) {
      t.observe(FileEvent{EventKind::FileOpen, "/x", std::nullopt, a, now}, now);
    };
    keep_alive(time(290, 0));
    keep_alive(time(580, 0));
    // From 0.9 to 600.1 the seconds parts differ by 600 although only 599.2 s have passed. The
    // next burst, at 600.9, is exactly 600 s after the verdict and passes.
    EXPECT_FALSE(burst(t, time(600, 100'000'000)).has_value());
    EXPECT_TRUE(burst(t, time(600, nine_tenths)).has_value());
  }
}

TEST(RansomTracker, PlatformBinaryAndOpens) {
  ProcessInfo p = actor();
  p.platform_binary = true;
  Feeder f(p);
  // Opening documents, however often, does not count as transforming them.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(f.op(EventKind::FileOpen, "/d/f.docx", 0).has_value());
  auto v = f.burst(10, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->severity, events::Severity::High);
  EXPECT_FLOAT_EQ(v->confidence, 0.85f);
  EXPECT_EQ(v->details["auto_kill"], false);
  EXPECT_EQ(v->details["actor"]["grade"], "Platform");

  // A valid signature with a team id also turns off the automatic kill, which the unsigned actor
  // in the first tracker test gets.
  ProcessInfo dev = actor();
  dev.team_id = "ABCDE12345";
  dev.cs_flags = events::kCsValid;
  Feeder g(dev);
  auto w = g.burst(10, 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->details["auto_kill"], false);
  EXPECT_EQ(w->details["actor"]["team_id"], "ABCDE12345");
}

TEST(RansomTracker, StateIsBounded) {
  Feeder f;
  // Far more events than any rule needs stay within the per-queue bound.
  for (size_t i = 0; i < kMaxQueueEntries + 100; ++i) f.op(EventKind::FileUnlink, "/x", 0);
  auto v = f.burst(10, 0);
  ASSERT_TRUE(v.has_value());
  // The 100 unlinks beyond the bound are not counted, so the number stops at kMaxQueueEntries.
  EXPECT_EQ(v->details["deletes_in_window"], kMaxQueueEntries);
  RansomTracker& t = f.tracker_;
  // Idle windows are swept: 256 calls later than 300 s after their use.
  for (uint32_t pid = 1; pid <= 300; ++pid) {
    t.observe(FileEvent{EventKind::FileOpen, "/x", std::nullopt, actor(pid + 10'000), at(1)}, at(1));
  }
  // The 300 new processes plus the feeder's own, pid 4000, each have a window.
  EXPECT_EQ(t.size(), 301u);
  // A run of kSweepEvery calls reaches a sweep wherever the call counter stood before. By then the
  // 301 older windows have been idle for about 1,000 s, and only the one of pid 7 is left.
  for (uint32_t i = 0; i < kSweepEvery; ++i) {
    t.observe(FileEvent{EventKind::FileOpen, "/x", std::nullopt, actor(7), at(1000)}, at(1000));
  }
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace velko::core::detect::ransomware
