/*
 * Turns usage events into the JSON text of one backend message: usage_message_json opens the
 * object and array, and write_usage appends each event to the same writer.
 */
#include "usage.h"

namespace velko::core {

void write_usage(util::JsonWriter& w, const UsageWire& u) {
  w.begin_object();
  w.key("name").str(u.name);
  if (!u.item.empty()) w.key("item").str(u.item);
  if (!u.outcome.empty()) w.key("outcome").str(u.outcome);
  if (!u.reason.empty()) w.key("reason").str(u.reason);
  // Written even when 0, unlike the empty texts above.
  w.key("value").i64(u.value);
  w.end_object();
}

std::string usage_message_json(const std::vector<UsageWire>& items) {
  util::JsonWriter w;
  w.begin_object().key("type").str("usage").key("items").begin_array();
  for (const auto& u : items) write_usage(w, u);
  w.end_array().end_object();
  return std::move(w).text();
}

}  // namespace velko::core
