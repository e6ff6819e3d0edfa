// The write half of a backend session, as the senders see it.
//
// Every message to the backend leaves through one `FrameSink`: the session
// owns the real one (a WebSocket connection) and lends it to one sender at a
// time; tests put a recording sink in its place.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velko::core::transport {

// Why a session step failed, as the text the reconnect loop reads ("connect
// timeout", "send timeout", the WebSocket client's own text, a store error's
// display text).
struct SessionError {
  std::string text;
};

// Nothing: the step succeeded.
using SendStatus = std::optional<SessionError>;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Sends `text` as one text frame and flushes it. No time limit of its own:
  // callers bound it. A call abandoned by cancellation leaves the sink
  // unusable; the session then ends. One call at a time.
  virtual boost::asio::awaitable<SendStatus> send_text(std::string text) = 0;
};

}  // namespace velko::core::transport
