// The replay source: an event source fed with newline-delimited JSON
// messages, for tests and whole-program runs on machines where the live
// service is not wanted. It applies each client's subscriptions and
// target-path muting itself, so the host's filters are tested exactly as
// with the live source, with the product's own (macOS) paths.
//
// Feeding: `deliver_line` in-process, or lines written to the Unix socket
// of `listen` (mode 0600; a peer whose user is neither root nor the
// daemon's own is refused). Every line gets one reply line: "ok" once every
// client's handler has returned, or "error: <reason>" for a line that is not
// a valid message, for a line longer than kMaxReplayLine (one reply; reading
// goes on after its line feed), and for a message that the intake gate
// refused ("error: platform: event intake full; message refused"). A
// refused or bad line is dropped; the connection goes on.
//
// Message lines (one JSON object each; unknown keys are ignored):
//   {"type": "exec"|"create"|"rename"|"unlink"|"close"|"open",
//    "time": <Unix seconds>, "process": <process>,      acting process
//    "target": <process>, "args": [..],                 exec: new image
//    "path": "..." | "dir": "...", "name": "...",       create and rename
//                                                       destination; the file
//                                                       of unlink, close, open
//    "source": "...",                                   rename
//    "modified": true|false}                            close
//   <process> = {"pid", "ppid", "euid", "path", "signing_id", "team_id",
//                "platform_binary", "cs_flags", "start_time", "pgid"}, all
//               optional.
//
// The answers of the probe and of the access check come from the options
// (test-controlled; a flag file serves tests that span processes).
//
// Thread rules: any method from any thread; handlers run on the feeding
// thread (the caller of `deliver_line`, or the socket's reader thread), one
// call of one client's handler at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "es/event_source.h"

namespace velko::host::es {

// Longest message line, line feed included: a message is a handful of paths
// and an argument vector.
inline constexpr size_t kMaxReplayLine = 1024 * 1024;

// Parses one message line.
core::Result<Message> parse_replay_message(std::string_view line);

// The reason of a socket line refused by the intake gate.
inline constexpr std::string_view kIntakeRefused = "event intake full; message refused";

struct ReplayOptions {
  // Whether a client may be created (the probe's answer).
  std::function<bool()> attach_allowed = [] { return true; };
  // The access check's answer.
  std::function<Access()> access = [] { return Access::granted; };
};

// Answers "granted" while `path` exists and "revoked" once it is gone;
// attach allowed likewise.
std::function<bool()> attach_while_file_exists(std::string path);
std::function<Access()> access_while_file_exists(std::string path);

class ReplaySource final : public EventSource {
 public:
  explicit ReplaySource(ReplayOptions options = {});
  ~ReplaySource() override;

  core::Result<std::unique_ptr<Client>> new_client(Handler handler) override;
  Access check_access() override;
  // Asked before each socket line's message is delivered; `deliver_line`
  // does not ask it.
  void set_intake_gate(IntakeGate gate) override { intake_ = std::move(gate); }

  // Parses the line and delivers the message to every client that is
  // subscribed to its type and whose muting passes it.
  core::Status deliver_line(std::string_view line);

  // Binds the socket at `path` (a stale socket file there is replaced) and
  // starts the reader thread. Fails (io error) when it cannot bind.
  core::Status listen(const std::string& path);
  // Stops the reader thread and removes the socket. Also done on
  // destruction.
  void stop();

  // Lines that were not valid messages, and connections refused.
  size_t bad_lines() const { return bad_lines_.load(); }
  size_t refused_peers() const { return refused_peers_.load(); }
  // Socket lines refused by the intake gate.
  size_t refused_lines() const { return refused_lines_.load(); }

  struct ClientState;

 private:
  void serve();
  void serve_connection(int fd);
  void deliver(const Message& message);
  // A socket line: parsed, let through the intake gate, delivered.
  core::Status admit_and_deliver(std::string_view line);

  ReplayOptions options_;
  IntakeGate intake_;  // set before the socket is served
  std::mutex mu_;  // guards clients_
  std::vector<std::shared_ptr<ClientState>> clients_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string socket_path_;
  std::thread reader_;
  std::atomic<size_t> bad_lines_{0};
  std::atomic<size_t> refused_peers_{0};
  std::atomic<size_t> refused_lines_{0};
};

}  // namespace velko::host::es
