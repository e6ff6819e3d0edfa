// Usage events: what the daemon counts about its own use and sends to the
// backend in "usage" messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace velko::core {

struct UsageWire {
  std::string name;
  std::string item;
  std::string outcome;
  std::string reason;
  int64_t value = 0;
  bool operator==(const UsageWire&) const = default;
};

// One event as an object: name, item, outcome, reason, value, with the three
// middle texts left out when empty.
void write_usage(util::JsonWriter& w, const UsageWire& u);
// The backend message {"type":"usage","items":[...]}.
std::string usage_message_json(const std::vector<UsageWire>& items);

}  // namespace velko::core
