// One bounded HTTP POST over libcurl, for the backend's enrolment steps.
// Blocking: callers run it on the blocking pool.
//
// http and https only, no redirects; https verifies the chain and the host
// name against the system's roots (or the test CA bundle). Header values are
// never logged or put into error texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velko::core::transport {

struct PostRequest {
  std::string url;
  // Sent as given; a value with a control character is refused before
  // anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> user_agent;  // absent: no user-agent header
  std::optional<std::string> body;        // absent: empty, no content type
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  // The body of a 2xx answer is read up to this many bytes; other answers'
  // bodies are not read.
  size_t max_body = 64 * 1024;
  // False: a 2xx body is received and dropped, whatever its size.
  bool read_body = true;
  std::optional<std::string> test_ca_file;
};

struct PostReply {
  long status = 0;
  std::string body;  // 2xx only
};

// Why a POST gave no reply.
struct PostFailure {
  enum class Kind {
    Setup,    // the client could not be built
    Request,  // nothing (or no complete status) came back
    Body,     // a 2xx answer whose body could not be read whole
  };
  Kind kind;
  std::string text;  // the client's error text
};

using PostResult = std::variant<PostReply, PostFailure>;

PostResult http_post(const PostRequest& request);

// "403 Forbidden", "599 <unknown status code>".
std::string status_with_reason(long status);

}  // namespace velko::core::transport
