#include "bridge/messages.h"

#include "inventory/json_file.h"
#include "util/text.h"

namespace velko::cli::bridge {

namespace {
// The deepest nesting of arrays and objects in a JSON text, counted outside
// strings; stops counting once past `limit`.
bool nests_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

std::optional<std::string_view> message_text(std::string_view raw_line) {
  if (!raw_line.empty() && raw_line.back() == '\n') {
    raw_line.remove_suffix(1);
    if (!raw_line.empty() && raw_line.back() == '\r') raw_line.remove_suffix(1);
  }
  if (core::util::trim_white_space(raw_line).empty()) return std::nullopt;
  return raw_line;
}

std::optional<Json> parse_message(std::string_view text) {
  if (!nests_within(text, kMaxMessageDepth)) return std::nullopt;
  // The inventories' reader: the library's own tree builder compares each
  // key with every earlier key of its object, so a 16 MiB line of short keys
  // would hold the bridge for hours.
  return core::inventory::parse_json_text(text);
}

MessageFacts message_facts(const Json& message) {
  MessageFacts f;
  if (!message.is_object()) return f;
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return f;
  f.message_id = *id;
  f.is_request = message.contains("method");
  return f;
}

bool relay_wanted(const Json& element, bool is_request) {
  if (!element.is_object()) return true;
  if (element.contains("result") || element.contains("error")) return is_request;
  return true;
}

std::optional<std::string> protocol_version_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto result = element.find("result");
  if (result == element.end() || !result->is_object()) return std::nullopt;
  auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

bool is_event_stream(std::string_view content_type) {
  return content_type.substr(0, content_type.find(';')) == "text/event-stream";
}

bool is_header_safe(std::string_view value) {
  if (value.empty() || value.size() > kMaxHeaderValueBytes) return false;
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Json error_object(const Json& id, std::string_view message) {
  Json error = Json::object();
  error["code"] = -32000;
  error["message"] = std::string(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

bool InputLines::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buffer_.size();
  buffer_.resize(old + kReadChunk);
  long n = read_(buffer_.data() + old, kReadChunk);
  buffer_.resize(old + (n > 0 ? size_t(n) : 0));
  if (n <= 0) ended_ = true;
  return n > 0;
}

InputLines::Item InputLines::next() {
  bool skipping = false;  // inside a line that is already too long
  size_t searched = 0;    // bytes after start_ known to hold no "\n"
  for (;;) {
    size_t nl = buffer_.find('\n', start_ + searched);
    if (nl != std::string::npos) {
      size_t size = nl + 1 - start_;
      Item item{Kind::TooLong, {}};
      if (!skipping && size <= max_bytes_) item = {Kind::Line, buffer_.substr(start_, size)};
      start_ = nl + 1;
      return item;
    }
    if (buffer_.size() - start_ > max_bytes_) {
      // Drop what is held of the overlong line and look for its end.
      skipping = true;
      buffer_.clear();
      start_ = 0;
    }
    searched = buffer_.size() - start_;
    if (!fill()) {
      Item item{Kind::End, {}};
      if (skipping) item = {Kind::TooLong, {}};
      else if (start_ < buffer_.size()) item = {Kind::Line, buffer_.substr(start_)};
      buffer_.clear();
      start_ = 0;
      return item;
    }
  }
}

}  // namespace velko::cli::bridge
