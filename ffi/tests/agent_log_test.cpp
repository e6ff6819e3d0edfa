/*
 * Tests the agent log from its parts up to the whole: the rotating file, the level filter, the
 * line format, and last the process-wide set-up that joins them. The file tests run in a temporary
 * folder of their own and start from files of a chosen size and mode, so rotation and permissions
 * are seen on disk and not only through return values. The filter test is a table in which each
 * row parses its directives afresh and asks about one level and one target. Set-up takes effect
 * once per process, so a second test here that called it would get the first one's file and
 * filter.
 */
#include "agent_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

namespace velko::ffi {
namespace {

namespace fs = std::filesystem;

class AgentLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velko-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes the live file `size` bytes long (sparse).
  void make_file(const std::string& p, uint64_t size, mode_t mode = 0600) {
    // The umask can clear bits of the mode given here; the fchmod below sets it exactly, which the
    // 0644 cases depend on.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::fchmod(fd, mode);
    ::close(fd);
  }
  std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  uint64_t size_of(const std::string& p) { return fs::file_size(p); }

  std::string dir_;
  std::string path_;
};

TEST_F(AgentLog, RotatesOnlyPastTheLimit) {
  // Two writes of 20 bytes fill the file exactly: limit - 40 + 20 + 20 = limit. The next write of
  // two bytes would pass it, so the full file moves to ".1" and the new one holds those two bytes
  // alone.
  make_file(path_, kAgentLogLimit - 40);
  auto log = RotatingLog::open(path_);
  ASSERT_TRUE(log.ok());
  // The count starts from the size found on disk, so a restarted process goes on towards the same
  // limit.
  EXPECT_EQ((*log)->written(), kAgentLogLimit - 40);
  // Reaching the limit exactly stays in the live file.
  ASSERT_TRUE((*log)->write(std::string(20, 'a')).ok());
  ASSERT_TRUE((*log)->write(std::string(20, 'b')).ok());
  EXPECT_EQ(size_of(path_), kAgentLogLimit);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  // One byte more rotates first.
  ASSERT_TRUE((*log)->write("c\n").ok());
  EXPECT_EQ(read(path_), "c\n");
  EXPECT_EQ(size_of(path_ + ".1"), kAgentLogLimit);
  EXPECT_EQ((*log)->written(), 2u);
}

TEST_F(AgentLog, KeepsTwoGenerations) {
  make_file(path_, 0);
  auto log = RotatingLog::open(path_);
  ASSERT_TRUE(log.ok());
  // Each write is a whole generation. The first fills the empty file without rotating, and the
  // three after it each rotate first, leaving 4 live, 3 in ".1" and 2 in ".2".
  std::string big(kAgentLogLimit, 'x');
  for (char gen : {'1', '2', '3', '4'}) {
    big[0] = gen;
    ASSERT_TRUE((*log)->write(big).ok());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "agent.log.1", "agent.log.2"}));
  EXPECT_EQ(read(path_)[0], '4');
  EXPECT_EQ(read(path_ + ".1")[0], '3');
  EXPECT_EQ(read(path_ + ".2")[0], '2');  // the first generation is gone
  for (const auto& n : names) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/" + n).c_str(), &st), 0);
    // By now the live file has been replaced three times, so this shows that rotation keeps the
    // private mode.
    if (n == "agent.log") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(AgentLog, OpenSetsTheModeAndRefusesALink) {
  make_file(path_, 10, 0644);
  ASSERT_TRUE(RotatingLog::open(path_).ok());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir_ + "/elsewhere";
  make_file(target, 0, 0644);
  std::string link = dir_ + "/linked.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The target's mode is checked afterwards because a refusal that came after changing the mode
  // through the link would still have done harm.
  EXPECT_FALSE(RotatingLog::open(link).ok());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_FALSE(RotatingLog::open(dir_ + "/missing/agent.log").ok());
}

TEST(LevelFilter, Directives) {
  using L = spdlog::level::level_enum;
  struct Row {
    const char* directives;
    L level;
    const char* target;
    bool enabled;
  };
  // A directive covers its target and whatever lies below it after "::", but not a longer name
  // such as "respondx". The more specific directive beats the bare level, so "state=off" silences
  // even errors under "debug".
  const Row rows[] = {
      {"info", L::info, "velko_core", true},
      {"info", L::debug, "velko_core", false},
      {"warn", L::info, "velko_ffi", false},
      {"velko_core::respond=debug", L::debug, "velko_core::respond", true},
      {"velko_core::respond=debug", L::debug, "velko_core::respondx", false},
      {"velko_core::respond=debug", L::info, "velko_core", false},  // no bare level: errors only
      {"velko_core::respond=debug", L::err, "velko_core", true},
      {"info,velko_core=trace", L::trace, "velko_core::state", true},
      {"debug,velko_core::state=off", L::err, "velko_core::state", false},
      {"debug,velko_core::state=off", L::debug, "velko_ffi", true},
      {"velko_ffi", L::trace, "velko_ffi", true},  // a bare target takes every level
      {"off", L::err, "velko_core", false},
      {" INFO , velko_ffi=WARN ", L::info, "velko_ffi", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.directives) + " " + r.target);
    auto f = LevelFilter::parse(r.directives);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->enabled(r.level, r.target), r.enabled);
  }
  for (const char* bad : {"", "verbose=", "velko core=info", "=info", "x=loud"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LevelFilter::parse(bad).ok());
    // An unreadable value means info, not silence.
    auto f = LevelFilter::from_env_value(std::string(bad));
    EXPECT_TRUE(f.enabled(L::info, "velko_core"));
    EXPECT_FALSE(f.enabled(L::debug, "velko_core"));
  }
  EXPECT_TRUE(LevelFilter::from_env_value(std::nullopt).enabled(L::info, "x"));
  // The answer is taken over all directives: trace for one target outweighs the bare warn.
  EXPECT_EQ(LevelFilter::parse("warn,velko_ffi=trace")->most_verbose(), L::trace);
}

TEST(LogLine, Layout) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "velko_core::respond", spdlog::level::warn, "host isolated");
  msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  // The level is padded on the left to five characters, hence two spaces before WARN. The time
  // keeps all six digits: 1700000000123456 microseconds end in .123456.
  EXPECT_EQ(format_log_line(msg), "2023-11-14T22:13:20.123456Z  WARN velko_core::respond: host isolated\n");
}

// Fields carry outside texts (a file's name may hold line breaks): a record
// stays one line, so no text can add a record of its own to the log.
TEST(LogLine, LineBreaksInTheMessageStayInItsLine) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "velko_core::respond", spdlog::level::warn,
                               "quarantined path=/Users/a/x\n2023-11-14T22:13:20.000000Z ERROR velko_ffi: PANIC\r");
  msg.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  // Each line break becomes a visible backslash escape, and the one real newline is the one that
  // ends the record.
  EXPECT_EQ(format_log_line(msg),
            "2023-11-14T22:13:20.123456Z  WARN velko_core::respond: quarantined path=/Users/a/x\\n"
            "2023-11-14T22:13:20.000000Z ERROR velko_ffi: PANIC\\r\n");
}

// One process, one set-up: this test owns the process-wide logger.
TEST_F(AgentLog, InitLoggingOnceWithTheStartRecord) {
  make_file(path_, 0, 0644);
  ::setenv("VELKO_LOG", "not a filter!", 1);
  // The log goes beside the database, so state.db in this folder selects the agent.log made above.
  // The filter value is unreadable and falls back to info, which is why the debug record is
  // missing below.
  init_logging(dir_ + "/state.db");
  init_logging("/nonexistent/elsewhere/state.db");  // later calls do nothing
  spdlog::info("alert id={}", 7);
  spdlog::debug("not shown");
  log_panic("boom at job.cpp:12");
  ::unsetenv("VELKO_LOG");

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing flushes before this read, so each record has to be in the file by the time its log
  // call returns.
  std::istringstream lines(read(path_));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("  INFO velko_ffi: velko agent logging started version=0.3.84"), std::string::npos) << got[0];
  // Records logged through spdlog's plain functions carry the target velko_core, while log_panic
  // and the start record use velko_ffi.
  EXPECT_NE(got[1].find("  INFO velko_core: alert id=7"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(" ERROR velko_ffi: PANIC in agent panic=boom at job.cpp:12"), std::string::npos) << got[2];
}

}  // namespace
}  // namespace velko::ffi
