#include "bridge/sse.h"

namespace velko::cli::bridge {

namespace {
// The value of a "NAME:VALUE" line when the line is that field: the rest
// after the colon and after one space when one follows.
bool field_value(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') return false;
  value = line.substr(name.size() + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return true;
}
}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!line_dropped_) {
      if (used() + piece.size() > max_event_bytes_) {
        line_dropped_ = true;
        line_.clear();
        mark_oversized();
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(line_);
    line_.clear();
    bool dropped = line_dropped_;
    line_dropped_ = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (dropped) continue;  // an overlong line carries nothing, but does not end the event
    take_line(line, out);
  }
  return out;
}

std::vector<SseEvent> SseParser::finish() {
  std::vector<SseEvent> out;
  if (!line_.empty() && !line_dropped_) {
    std::string line = std::move(line_);
    if (line.back() == '\r') line.pop_back();
    take_line(line, out);
  }
  line_.clear();
  line_dropped_ = false;
  dispatch(out);
  return out;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (pending_.oversized) return;
  std::string_view value;
  if (field_value(line, "data", value)) {
    if (!pending_.data.empty()) pending_.data += '\n';
    pending_.data.append(value);
  } else if (field_value(line, "event", value)) {
    pending_.event.assign(value);
  } else if (field_value(line, "id", value)) {
    pending_.id.assign(value);
  }
  // Comments (":..."), "retry:" hints and any other line are ignored.
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (pending_.oversized || !pending_.data.empty()) out.push_back(std::move(pending_));
  pending_ = SseEvent{};
}

void SseParser::mark_oversized() {
  pending_.event.clear();
  pending_.id.clear();
  pending_.data.clear();
  pending_.data.shrink_to_fit();
  pending_.oversized = true;
}

}  // namespace velko::cli::bridge
