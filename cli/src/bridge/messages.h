// The JSON-RPC 2.0 side of the MCP bridge: the client's lines on standard
// input, the facts the bridge takes from each message, and which messages of
// the endpoint reach the client.
//
// Input is newline-delimited: one message per line, "\n" or "\r\n" ended,
// blank lines skipped. Pure functions, plus `InputLines`, which reads lines
// from any byte source within a bound.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velko::cli::bridge {

using core::util::Json;

// One client message; MCP clients send tool arguments and sampling results
// of this order of size, the bound keeps a runaway client from exhausting
// memory.
inline constexpr size_t kMaxInputLineBytes = 16 * 1024 * 1024;
// Nesting bound of the messages read and written (the writer recurses).
inline constexpr size_t kMaxMessageDepth = 128;
// Session ids and protocol versions are short tokens; anything longer is not one.
inline constexpr size_t kMaxHeaderValueBytes = 1024;

// The message text of one raw input line: without its final "\n" and one
// "\r" before it; nothing when the line is empty or only white space.
std::optional<std::string_view> message_text(std::string_view raw_line);

// One JSON value, or nothing when the text is not JSON or nests deeper than
// kMaxMessageDepth. A key given twice keeps its last value.
std::optional<Json> parse_message(std::string_view text);

// What the bridge needs to know of a client message.
struct MessageFacts {
  Json message_id;          // the "id" member of an object; null otherwise
  bool is_request = false;  // an id that is not null and a "method" member
};
MessageFacts message_facts(const Json& message);

// Whether one message of the endpoint's answer goes to the client: answers
// ("result" or "error") only to a request, anything else always.
bool relay_wanted(const Json& element, bool is_request);

// The "/result/protocolVersion" string of one answer element, if any.
std::optional<std::string> protocol_version_of(const Json& element);

// True when a content type names an event stream: its part before the first
// ";" is exactly "text/event-stream".
bool is_event_stream(std::string_view content_type);

// True when a value from the endpoint may be sent back as a header value: 1
// to kMaxHeaderValueBytes visible ASCII characters (so it can never end a
// header line or start another).
bool is_header_safe(std::string_view value);

// The JSON-RPC error answer for `id` (code -32000).
Json error_object(const Json& id, std::string_view message);

// Reads newline-ended lines from a byte source, each at most `max_bytes`
// with its line end. Not shared between threads.
class InputLines {
 public:
  // Fills the buffer with up to `size` bytes; returns the count, 0 at the
  // end, negative on failure.
  using ReadFn = std::function<long(char* buffer, size_t size)>;

  enum class Kind { Line, TooLong, End };
  struct Item {
    Kind kind;
    std::string bytes;  // Line: the line with its "\n" (none on a last line)
  };

  InputLines(ReadFn read, size_t max_bytes = kMaxInputLineBytes) : read_(std::move(read)), max_bytes_(max_bytes) {}

  // The next line; TooLong once for a line beyond the bound (its bytes are
  // skipped up to its end); End at the end of input or on a failed read.
  Item next();

 private:
  bool fill();

  ReadFn read_;
  size_t max_bytes_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  bool ended_ = false;
};

}  // namespace velko::cli::bridge
