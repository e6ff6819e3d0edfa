// Small helpers shared by the agent's service files. Not for use outside the
// agent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "inventory/ai.h"

namespace velko::core::agent::internal {

// The homes the per-person inventories walk.
inline std::vector<std::string> inventory_homes(const AgentOptions& o) {
  return o.homes ? *o.homes : inventory::default_homes();
}

// Whether `path` can be opened for reading; the file is closed at once.
inline bool can_open_for_reading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace velko::core::agent::internal
