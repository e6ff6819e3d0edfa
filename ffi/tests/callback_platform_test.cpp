/*
 * Runs CallbackPlatform against a fake host that records what it is asked. all_callbacks binds a
 * Host as the context; each fake appends one line to its calls, and those returning int answer
 * with its rc, so a test can compare the result of an operation with the call that reached the
 * host. The tests cover forwarding, texts refused before the host is asked, absent callbacks and
 * the assessment buffer. One test goes further and drives a real quarantine store over a temporary
 * directory.
 */
#include "callback_platform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "respond/quarantine.h"
#include "state/state.h"

namespace velko::ffi {
namespace {

// What the fake host saw, reached through the context pointer.
struct Host {
  int rc = 0;  // what every int callback returns
  std::vector<std::string> calls;
  std::string assessment;  // bytes written by the assessment callback
  bool fill_all = false;   // write every byte of the buffer, no NUL
};

// There is no null check: the context must be the Host given to all_callbacks, and that Host must
// outlive the platform that holds its address.
Host& host(void* ctx) { return *static_cast<Host*>(ctx); }

// Recorded so that the quarantine test can show no such call was made.
int fake_move(void* ctx, const char* from, const char* to) {
  host(ctx).calls.push_back(std::string("move ") + from + " " + to);
  return host(ctx).rc;
}
int fake_restore(void* ctx, const char* from, const char* to) {
  host(ctx).calls.push_back(std::string("restore ") + from + " " + to);
  return host(ctx).rc;
}
int fake_delete(void* ctx, const char* path) {
  host(ctx).calls.push_back(std::string("delete ") + path);
  return host(ctx).rc;
}
int fake_setxattr(void* ctx, const char* path, const char* name, const void* value, size_t size) {
  // The value is rebuilt from pointer and size, because an attribute value is a run of bytes that
  // need not end in NUL.
  host(ctx).calls.push_back(std::string("setxattr ") + path + " " + name + " " +
                            std::string(static_cast<const char*>(value), size));
  return host(ctx).rc;
}
int fake_strip(void* ctx, const char* path) {
  host(ctx).calls.push_back(std::string("strip ") + path);
  return host(ctx).rc;
}
int fake_kill(void* ctx, int pid, int64_t start) {
  host(ctx).calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(start));
  return host(ctx).rc;
}
int fake_isolate(void* ctx, int on) {
  host(ctx).calls.push_back("isolate " + std::to_string(on));
  return host(ctx).rc;
}
void fake_notify(void* ctx, const char* title, const char* body) {
  host(ctx).calls.push_back(std::string("notify ") + title + " " + body);
}
int fake_assess(void* ctx, const char* path, char* out, size_t cap) {
  Host& h = host(ctx);
  h.calls.push_back(std::string("assess ") + path + " " + std::to_string(cap));
  if (h.fill_all) {
    std::memset(out, 'a', cap);
  } else {
    // Copies at most cap bytes and writes no terminator. The rows with short texts therefore also
    // rely on the platform handing over a buffer whose remaining bytes already end the text.
    std::memcpy(out, h.assessment.data(), std::min(h.assessment.size(), cap));
  }
  return h.rc;
}
void fake_prepare(void* ctx) { host(ctx).calls.push_back("prepare"); }

velko_platform_callbacks all_callbacks(Host& h) {
  // The initialisers are positional, so their order must follow the fields of
  // velko_platform_callbacks. Neighbours such as move and restore share a signature, and swapping
  // them would still compile.
  return velko_platform_callbacks{&h,          fake_move,   fake_restore, fake_delete,  fake_setxattr, fake_strip,
                                  fake_kill,   fake_isolate, fake_notify, fake_assess, fake_prepare};
}

// Folds success and failure into one string, so a table column can hold either.
std::string error_text(const core::Status& s) { return s.ok() ? "ok" : s.error().text(); }

TEST(CallbackPlatform, ForwardsOperationsAndMapsResults) {
  struct Row {
    const char* name;
    int rc;
    std::function<core::Status(CallbackPlatform&)> op;
    std::string call;      // the host call seen, empty for none
    std::string expected;  // "ok" or the error text
  };
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // at "/a".
  const std::string nul_path("/a\0b", 4);
  const std::string bad_utf8 = "/q/\xff\xfe";
  // The isolation rows are inverted on purpose: set_isolation(false) reaches the host as 1 and
  // set_isolation(true) as 0. For kill, an absent start becomes 0, and a given one is passed as
  // whole seconds, so the 5 beside 1700000000 is not seen. The pid 0x80000000 is 2147483648, one
  // more than a 32-bit int can hold, and is refused before the call.
  const Row rows[] = {
      {"restore", 0, [](auto& p) { return p.restore_file("/s", "/o"); }, "restore /s /o", "ok"},
      {"restore failing", 1, [](auto& p) { return p.restore_file("/s", "/o"); }, "restore /s /o",
       "platform: shell callback returned 1"},
      {"restore NUL in first path", 0, [&](auto& p) { return p.restore_file(nul_path, "/o"); }, "",
       "platform: path contains NUL"},
      {"restore NUL in second path", 0, [&](auto& p) { return p.restore_file("/s", nul_path); }, "",
       "platform: path contains NUL"},
      {"delete keeps path bytes", 0, [&](auto& p) { return p.delete_file(bad_utf8); }, "delete " + bad_utf8, "ok"},
      {"setxattr", 0, [](auto& p) { return p.set_xattr("/f", "user.x", "sig.match"); }, "setxattr /f user.x sig.match",
       "ok"},
      {"setxattr NUL name", 0,
       [](auto& p) { return p.set_xattr("/f", std::string("a\0b", 3), "v"); }, "", "platform: name NUL"},
      {"strip", 0, [](auto& p) { return p.strip_exec_bits("/f"); }, "strip /f", "ok"},
      {"kill without start passes 0", 0, [](auto& p) { return p.kill_process(42, std::nullopt); }, "kill 42 0", "ok"},
      {"kill with start", 0,
       [](auto& p) { return p.kill_process(42, core::util::DateTime::from_unix(1700000000, 5)); },
       "kill 42 1700000000", "ok"},
      {"kill refused by host", 2, [](auto& p) { return p.kill_process(42, std::nullopt); }, "kill 42 0",
       "platform: shell callback returned 2"},
      {"kill pid beyond int", 0, [](auto& p) { return p.kill_process(0x80000000u, std::nullopt); }, "",
       "platform: kill refused: pid 2147483648 out of range"},
      {"isolate", 0, [](auto& p) { return p.set_isolation(false); }, "isolate 1", "ok"},
      {"lift", 0, [](auto& p) { return p.set_isolation(true); }, "isolate 0", "ok"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    h.rc = r.rc;
    CallbackPlatform p(all_callbacks(h));
    EXPECT_EQ(error_text(r.op(p)), r.expected);
    std::vector<std::string> want;
    // An empty call column means the operation must fail without the host being asked, so the log
    // has to stay empty.
    if (!r.call.empty()) want.push_back(r.call);
    EXPECT_EQ(h.calls, want);
  }
}

TEST(CallbackPlatform, MissingCallbacksNameTheOperation) {
  // Value initialisation leaves every callback pointer null, and the context with them.
  CallbackPlatform p(velko_platform_callbacks{});
  const std::string nul_path("/a\0b", 4);
  // The path also contains a NUL, yet the error names the missing callback, which fixes the order
  // of the two checks.
  EXPECT_EQ(error_text(p.restore_file(nul_path, "/b")), "platform: restore_file not provided");
  EXPECT_EQ(error_text(p.delete_file("/a")), "platform: delete_file not provided");
  EXPECT_EQ(error_text(p.set_xattr("/a", "n", "v")), "platform: set_xattr not provided");
  EXPECT_EQ(error_text(p.strip_exec_bits("/a")), "platform: strip_exec_bits not provided");
  EXPECT_EQ(error_text(p.kill_process(5, std::nullopt)), "platform: kill_process not provided");
  EXPECT_EQ(error_text(p.set_isolation(true)), "platform: set_isolation not provided");
  // These three do nothing without their callback.
  p.notify_user("t", "b");
  EXPECT_EQ(p.assess_signature("/bin/x"), std::nullopt);
  p.prepare_scan_thread();
  EXPECT_EQ(p.process_info(1), std::nullopt);
}

TEST(CallbackPlatform, NotifyDropsTextsWithNul) {
  Host h;
  CallbackPlatform p(all_callbacks(h));
  // Each of these two calls has a NUL in only one of its texts, so either one is enough to drop
  // the whole notification.
  p.notify_user(std::string("Thr\0eat", 7), "body");
  p.notify_user("title", std::string("b\0", 2));
  EXPECT_TRUE(h.calls.empty());
  // Invalid UTF-8 is treated differently from NUL: the byte FF becomes U+FFFD, encoded as EF BF
  // BD, and the notification is still delivered.
  p.notify_user("Threat detected", "bad \xff");
  EXPECT_EQ(h.calls, std::vector<std::string>{"notify Threat detected bad \xEF\xBF\xBD"});
}

TEST(CallbackPlatform, AssessmentAnswers) {
  struct Row {
    const char* name;
    int rc;
    std::string written;
    bool fill_all;
    std::optional<std::string> expected;
  };
  // A non-zero return discards whatever text was written. The host is offered 256 bytes, so when
  // it fills them all without a NUL, the answer must be exactly 256 characters, with no read past
  // the end.
  const Row rows[] = {
      {"verdict", 0, "accepted:notarized", false, "accepted:notarized"},
      {"empty text", 0, "", false, std::nullopt},
      {"non-zero return", -1, "error:launch", false, std::nullopt},
      {"whole buffer without NUL", 0, "", true, std::string(256, 'a')},
      {"invalid UTF-8 replaced", 0, "rej\xff", false, "rej\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    h.rc = r.rc;
    h.assessment = r.written;
    h.fill_all = r.fill_all;
    CallbackPlatform p(all_callbacks(h));
    EXPECT_EQ(p.assess_signature("/bin/ls"), r.expected);
    EXPECT_EQ(h.calls, std::vector<std::string>{"assess /bin/ls 256"});
  }
  Host h;
  CallbackPlatform p(all_callbacks(h));
  // An absent answer alone could also come from an empty verdict; the empty call log shows that
  // the path was refused before the host was asked.
  EXPECT_EQ(p.assess_signature(std::string("/a\0b", 4)), std::nullopt);
  EXPECT_TRUE(h.calls.empty());
}

// A file taken into the quarantine and put back never reaches the host's
// move callback: the store moves files in itself, through its guarded walk;
// only the way back is the host's.
TEST(CallbackPlatform, QuarantineNeverAsksTheHostToMoveAFileIn) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/velko-cbq-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string src = dir + "/payload";
  // The temporary stream closes at the end of the statement, so the byte is on file before the
  // store takes it.
  std::ofstream(src) << "x";
  auto state = core::state::State::open_in_memory();
  ASSERT_TRUE(state.ok()) << state.error().text();
  Host h;
  CallbackPlatform p(all_callbacks(h));
  core::respond::Quarantine store(p, **state, dir + "/store");
  auto e = store.quarantine(src, std::nullopt, "r", core::util::DateTime::from_unix(1766152987));
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_TRUE(std::filesystem::exists(e->stored_path));
  // The fake reports success without moving anything, so the check below looks for the logged call
  // and not for a file at src.
  ASSERT_TRUE(store.restore(e->id, core::util::DateTime::from_unix(1766152987)).ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(std::count_if(h.calls.begin(), h.calls.end(), [](const std::string& c) { return c.rfind("move ", 0) == 0; }),
            0);
  EXPECT_NE(std::find(h.calls.begin(), h.calls.end(), "restore " + e->stored_path + " " + src), h.calls.end());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(CallbackPlatform, PrepareScanThreadCallsHost) {
  Host h;
  CallbackPlatform p(all_callbacks(h));
  p.prepare_scan_thread();
  EXPECT_EQ(h.calls, std::vector<std::string>{"prepare"});
}

}  // namespace
}  // namespace velko::ffi
