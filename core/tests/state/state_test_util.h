// Shared fixture pieces of the state-store tests: a temporary folder, alert
// builders and raw access to the database through the store's connection.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "events/verdict.h"
#include "state/state.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::state::testing {

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velko-state-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ can
    // be set only after the call.
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    // Declare the folder before a store inside it, so that the store is destroyed first.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Only builds the path; nothing is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline util::DateTime at(int64_t secs, uint32_t nanos = 0) { return util::DateTime::from_unix(secs, nanos); }

inline events::Alert make_alert(int64_t secs, events::Detector detector = events::Detector::Signature,
                                std::string rule = "signature.match", util::Json details = nullptr) {
  events::Verdict v;
  v.detector = detector;
  v.rule_id = std::move(rule);
  v.title = "test alert";
  v.severity = events::Severity::High;
  v.confidence = 0.85f;
  v.subject = events::FileSubject{"/tmp/x", std::nullopt};
  v.details = std::move(details);
  v.ts = at(secs);
  return events::Alert::make(std::move(v), events::Action::None);
}

// Runs one constant statement on the store's connection.
inline void exec(State& s, const std::string& sql) {
  auto c = s.conn();
  // ASSERT_TRUE returns from this helper only. The calling test goes on with the failure recorded.
  ASSERT_TRUE(c.ok());
  auto st = (*c)->execute(sql);
  ASSERT_TRUE(st.ok()) << st.error().text() << " in " << sql;
}

inline int64_t query(State& s, const std::string& sql) {
  auto c = s.conn();
  EXPECT_TRUE(c.ok());
  auto v = (*c)->query_i64(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text()) << " in " << sql;
  // A failed query gives -1, which cannot pass for a row count or a flag.
  return v.ok() ? *v : -1;
}

// Reads the first column of the first row. An SQL NULL comes back as "<null>", so it can be told
// from an empty text.
inline std::string query_text(State& s, const std::string& sql) {
  auto c = s.conn();
  EXPECT_TRUE(c.ok());
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st.ok());
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  auto t = st->opt_text(0);
  return t.ok() && *t ? **t : std::string("<null>");
}

inline std::shared_ptr<State> memory_state() {
  auto s = State::open_in_memory();
  EXPECT_TRUE(s.ok()) << s.error().text();
  return *s;
}

}  // namespace velko::core::state::testing
