// A reader of server-sent event streams (the "text/event-stream" answers of
// MCP's streamable HTTP transport).
//
// Format: lines end at "\n", with one "\r" before it removed. A line
// "data:VALUE" (one space after the colon dropped) adds VALUE to the event's
// data, after a "\n" when the data so far is not empty; "event:" and "id:" lines name
// the event and its id the same way; a line that begins with ":" is a
// comment, and every other line is ignored. An empty line ends an event; an
// event is handed out only when its data is not empty. At the end of the
// stream, a last line without its line end counts as a line and pending data
// is handed out as a final event.
//
// Bounded: an event whose text (its pending lines and data) grows beyond the
// limit loses its text and is handed out once, marked `oversized`, when it
// ends, so the reader can answer for it. The parser is a pure value; one per
// stream, not shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velko::cli::bridge {

// An answer of one tool call may carry a large result (images travel as
// base64 text); more than this in one event is not an answer we relay.
inline constexpr size_t kMaxSseEventBytes = 16 * 1024 * 1024;

struct SseEvent {
  std::string event;  // the "event:" name, empty when none was given
  std::string id;     // the "id:" value, empty when none was given
  std::string data;   // the data lines joined by "\n"; empty when oversized
  bool oversized = false;

  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  explicit SseParser(size_t max_event_bytes = kMaxSseEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Reads the next piece of the stream; returns the events it completes, in
  // order.
  std::vector<SseEvent> feed(std::string_view bytes);
  // The end of the stream (or a failed read): the last unterminated line and
  // the pending event, if any.
  std::vector<SseEvent> finish();

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  void mark_oversized();
  size_t used() const { return line_.size() + pending_.event.size() + pending_.id.size() + pending_.data.size(); }

  size_t max_event_bytes_;
  std::string line_;          // the current line so far, without its end
  bool line_dropped_ = false;  // the current line outgrew the limit
  SseEvent pending_;
};

}  // namespace velko::cli::bridge
