#include "bridge/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bridge/sse.h"
#include "fleet/admin_client.h"
#include "main/environment.h"
#include "main/keys.h"
#include "util/text.h"

namespace velko::cli::bridge {

namespace {

// Messages run on threads of their own so that a long tool call does not
// hold back the others; a client that sends faster than the endpoint
// answers waits for a free thread instead of growing without bound.
constexpr size_t kMaxMessageThreads = 64;

constexpr std::string_view kNotReachablePrefix = "Velko is not reachable right now (";
constexpr std::string_view kNotReachableSuffix = "). Check the internet connection and try again.";
constexpr std::string_view kKeyRefused =
    "Velko did not accept the admin key on this Mac. Run `velko connect` in Terminal, then restart Claude.";
constexpr std::string_view kEmptyAnswer = "Velko answered with nothing. Try again.";
constexpr std::string_view kAnswerTooLarge = "Velko's answer was too large to pass on. Try again.";
constexpr std::string_view kNoReply = "Velko's answer held no reply to this request. Try again.";

std::string broken_answer(std::string_view why) { return fmt::format("Velko's answer broke off ({}). Try again.", why); }
std::string status_answer(long status) { return fmt::format("Velko answered with HTTP {}. Try again.", status); }

// The running message threads: the reader is held back at the bound, and a
// thread that has ended is joined before the next one starts (and all of
// them at the end), so that none is still ending unseen when the process
// exits.
class MessageThreads {
 public:
  // Runs `job` on a thread of its own once fewer than the bound run; false
  // when no thread could be had (the job did not run).
  bool spawn(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return active_ < kMaxMessageThreads; });
    // An ended thread marked itself under this lock and takes it no more.
    std::erase_if(threads_, [](Entry& e) {
      if (!e.ended) return false;
      e.thread.join();
      return true;
    });
    auto entry = threads_.emplace(threads_.end());
    try {
      entry->thread = std::thread([this, entry, job = std::move(job)] {
        job();
        std::lock_guard lock(mutex_);
        entry->ended = true;
        --active_;
        freed_.notify_one();
      });
    } catch (const std::system_error&) {
      threads_.erase(entry);
      return false;
    }
    ++active_;
    return true;
  }
  bool busy() {
    std::lock_guard lock(mutex_);
    return active_ > 0;
  }
  // For the end, when none is busy.
  void join_all() {
    std::lock_guard lock(mutex_);
    for (Entry& e : threads_) e.thread.join();
    threads_.clear();
  }

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // guarded by mutex_
  };
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t active_ = 0;          // guarded by mutex_
  std::list<Entry> threads_;  // guarded by mutex_
};

long read_stdin(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return long(n);
  }
}

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client is gone; nothing to tell it
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

CliResult<std::string> bridge_key() {
  std::string key;
  const char* from_env = std::getenv("VELKO_MCP_TOKEN");
  if (from_env && core::util::is_valid_utf8(from_env)) {
    key = from_env;
  } else {
    auto home = home_dir();
    if (auto* e = std::get_if<CliError>(&home)) return std::move(*e);
    auto content = saved_key_text(std::get<std::string>(home));
    if (!content) return missing_admin_key_error();
    key = std::move(*content);
  }
  if (!has_prefix(key, kAdminKeyPrefix)) return CliError("the admin key on this Mac is not valid: run `velko connect`");
  return key;
}

Bridge::Bridge(std::string endpoint_url, std::string admin_key, Transport transport, WriteFn out)
    : endpoint_url_(std::move(endpoint_url)),
      admin_key_(std::move(admin_key)),
      transport_(std::move(transport)),
      out_(std::move(out)) {}

std::optional<std::string> Bridge::session_id() const {
  std::lock_guard lock(session_mutex_);
  return session_id_;
}

std::optional<std::string> Bridge::protocol_version() const {
  std::lock_guard lock(version_mutex_);
  return protocol_version_;
}

void Bridge::set_session_id(std::string_view value) {
  // The value goes back out as a header: one that could end the header line
  // is not taken.
  if (!is_header_safe(value)) return;
  std::lock_guard lock(session_mutex_);
  session_id_ = std::string(value);
}

void Bridge::set_protocol_version(std::string value) {
  if (!is_header_safe(value)) return;
  std::lock_guard lock(version_mutex_);
  protocol_version_ = std::move(value);
}

http::Request Bridge::post_request(std::string_view line) const {
  http::Request r;
  r.method = "POST";
  r.url = endpoint_url_;
  r.headers = {{"content-type", "application/json"},
               {"accept", "application/json, text/event-stream"},
               {"authorization", "Bearer " + admin_key_}};
  r.user_agent = std::string(kBridgeUserAgent);
  if (auto id = session_id()) r.headers.push_back({"mcp-session-id", *id});
  if (auto version = protocol_version()) r.headers.push_back({"mcp-protocol-version", *version});
  r.body = std::string(line);
  r.pool = pool_;
  r.connect_timeout = kBridgeConnectTimeout;
  r.idle_timeout = kBridgeReadTimeout;
  return r;
}

void Bridge::write_line(const Json& value) {
  std::string text = core::util::to_json_text(value);
  text += '\n';
  std::lock_guard lock(out_mutex_);
  out_(text);
}

void Bridge::error_reply(const Json& message_id, std::string_view message) {
  if (message_id.is_null()) return;
  write_line(error_object(message_id, message));
}

namespace {
// Whether the request a message thread relays for has had its answer.
struct ReplyState {
  const Json& message_id;
  bool answered = false;
};

bool is_answer(const Json& element) {
  return element.is_object() && (element.contains("result") || element.contains("error"));
}

// relay_reply's work. With `reply`, the answer to that request is written
// once: a second one for the same id is dropped.
void relay_elements(Bridge& bridge, std::string_view text, bool is_request,
                    const std::function<void(std::string)>& take_version, ReplyState* reply) {
  auto value = parse_message(text);
  if (!value) return;
  auto relay_one = [&](const Json& element) {
    if (auto version = protocol_version_of(element)) take_version(std::move(*version));
    if (!relay_wanted(element, is_request)) return;
    if (reply && is_answer(element)) {
      auto id = element.find("id");
      if (id != element.end() && *id == reply->message_id) {
        if (reply->answered) return;
        reply->answered = true;
      }
    }
    bridge.write_line(element);
  };
  if (value->is_array()) {
    for (const auto& element : *value) relay_one(element);
  } else {
    relay_one(*value);
  }
}
}  // namespace

void Bridge::relay_reply(std::string_view text, bool is_request) {
  relay_elements(*this, text, is_request, [this](std::string v) { set_protocol_version(std::move(v)); }, nullptr);
}

void Bridge::forward_message(std::string_view line) {
  auto message = parse_message(line);
  if (!message) return;
  const MessageFacts facts = message_facts(*message);
  auto take_version = [this](std::string v) { set_protocol_version(std::move(v)); };

  long status = 0;
  bool event_stream = false;
  SseParser events;
  bool event_dropped = false;  // an event beyond its bound
  ReplyState reply{facts.message_id};
  ReplyState* tracked = facts.is_request ? &reply : nullptr;
  std::string body;
  bool body_too_large = false;
  auto relay_events = [&](std::vector<SseEvent> batch) {
    for (auto& e : batch) {
      if (e.oversized) event_dropped = true;
      else relay_elements(*this, e.data, facts.is_request, take_version, tracked);
    }
  };

  http::StreamHandlers handlers;
  handlers.on_head = [&](long s, const std::vector<http::Header>& headers) {
    status = s;
    if (s == 401) return false;
    // Taken before anything else, so that an accepted notification (202)
    // also sets it.
    if (auto id = http::find_header(headers, "mcp-session-id")) set_session_id(*id);
    if (s == 202) return false;
    auto type = http::find_header(headers, "content-type");
    event_stream = type && is_event_stream(*type);
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (event_stream) {
      relay_events(events.feed(chunk));
      return true;
    }
    if (body.size() + chunk.size() > kMaxAnswerBytes) {
      body_too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto outcome = transport_(post_request(line), handlers);
  if (status == 0) {
    std::string why = "no answer";
    if (auto* e = std::get_if<CliError>(&outcome)) why = e->message();
    error_reply(facts.message_id, std::string(kNotReachablePrefix) + why + std::string(kNotReachableSuffix));
    return;
  }
  if (status == 401) {
    error_reply(facts.message_id, kKeyRefused);
    return;
  }
  // A failure after the head ends the body; what arrived is used, and a
  // request it left without its answer is told what broke.
  const CliError* broken = std::get_if<CliError>(&outcome);
  bool empty_body = false;
  if (status != 202) {
    if (event_stream) {
      relay_events(events.finish());
    } else if (!body_too_large) {
      empty_body = core::util::trim_white_space(body).empty();
      if (!empty_body) relay_elements(*this, body, facts.is_request, take_version, tracked);
    }
  }
  if (!facts.is_request || reply.answered) return;
  // Every request gets exactly one answer: when the endpoint's did not come,
  // an error naming what went wrong.
  if (body_too_large || event_dropped) {
    error_reply(facts.message_id, kAnswerTooLarge);
  } else if (broken) {
    error_reply(facts.message_id, broken_answer(broken->message()));
  } else if (status < 200 || status > 299 || status == 202) {
    error_reply(facts.message_id, status_answer(status));
  } else if (empty_body) {
    error_reply(facts.message_id, kEmptyAnswer);
  } else {
    error_reply(facts.message_id, kNoReply);
  }
}

void Bridge::close_session() {
  std::lock_guard lock(session_mutex_);
  if (!session_id_) return;
  http::Request r;
  r.method = "DELETE";
  r.url = endpoint_url_;
  r.headers = {{"authorization", "Bearer " + admin_key_}, {"mcp-session-id", *session_id_}};
  r.pool = pool_;
  r.connect_timeout = kBridgeConnectTimeout;
  r.idle_timeout = kBridgeReadTimeout;
  http::StreamHandlers handlers;
  handlers.on_head = [](long, const std::vector<http::Header>&) { return false; };
  handlers.on_body = [](std::string_view) { return false; };
  (void)transport_(r, handlers);
}

std::optional<CliError> run_mcp_bridge(const cmd::McpBridge& command) {
  auto key = bridge_key();
  if (auto* e = std::get_if<CliError>(&key)) return std::move(*e);
  auto bridge = std::make_shared<Bridge>(command.url, std::move(std::get<std::string>(key)), http::perform_stream,
                                         write_stdout);
  // Outlives every message thread: the end below either joins them or
  // leaves the process without unwinding.
  auto threads = std::make_unique<MessageThreads>();
  InputLines input(read_stdin);
  bool first = true;
  for (;;) {
    InputLines::Item item = input.next();
    if (item.kind == InputLines::Kind::End) break;
    if (item.kind == InputLines::Kind::TooLong) {
      // Dropped like a line that is not JSON: there is no id to answer.
      first = false;
      continue;
    }
    if (!core::util::is_valid_utf8(item.bytes)) break;
    auto text = message_text(item.bytes);
    if (!text) continue;
    if (first) {
      // The initialize request sets the session before anything else goes.
      bridge->forward_message(*text);
      first = false;
      continue;
    }
    if (!threads->spawn([bridge, line = std::string(*text)] { bridge->forward_message(line); })) {
      // No thread to be had: the message runs here instead of being lost.
      bridge->forward_message(*text);
    }
  }
  bridge->close_session();
  // Threads still relaying are not waited for; the process ends without
  // running exit handlers under them (libraries they are inside of).
  if (threads->busy()) std::_Exit(0);
  threads->join_all();
  return std::nullopt;
}

}  // namespace velko::cli::bridge
