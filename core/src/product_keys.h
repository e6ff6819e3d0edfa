// The product's key prefixes: each kind of key the backend issues begins
// with its own fixed four characters, the same for the daemon and the tool.
// A key is used only when it is at least 4 bytes long and begins with its
// prefix.
#pragma once

#include <string_view>

namespace velko::core {

inline constexpr std::string_view kAdminKeyPrefix = "vka_";
inline constexpr std::string_view kJoinTokenPrefix = "vkj_";
inline constexpr std::string_view kDeviceKeyPrefix = "vkd_";

inline bool has_prefix(std::string_view key, std::string_view prefix) {
  return key.size() >= prefix.size() && key.substr(0, prefix.size()) == prefix;
}

}  // namespace velko::core
