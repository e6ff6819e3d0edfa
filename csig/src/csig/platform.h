// The platforms a signature applies to, one bit each in an entry's platform
// byte. Bit 128 carries no platform and is ignored when reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velko::csig {

enum class Platform : uint8_t {
  Macos = 1,
  Linux = 2,
  Windows = 4,
  Ios = 8,
  Android = 16,
  Bsd = 32,
  Other = 64,
};

// The OR of the platforms' bits.
uint8_t platform_to_bits(std::span<const Platform> platforms);
// The platforms whose bits are set, in ascending bit order.
std::vector<Platform> platform_from_bits(uint8_t bits);

// Lower-case names used by builder input records: "macos", "linux",
// "windows", "ios", "android", "bsd", "other".
std::string_view platform_name(Platform p);
std::optional<Platform> parse_platform(std::string_view name);

}  // namespace velko::csig
