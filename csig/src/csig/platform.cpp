/*
 * Converts between lists of platforms, the mask byte of an entry and lower-case names. One ordered
 * table drives both the mask decoding and the name parsing, so a new enumerator has to be added to
 * it and to the name switch.
 */
#include "csig/platform.h"

#include <array>

namespace velko::csig {
namespace {

constexpr std::array<Platform, 7> kAll = {Platform::Macos,   Platform::Linux, Platform::Windows, Platform::Ios,
                                          Platform::Android, Platform::Bsd,   Platform::Other};

}  // namespace

uint8_t platform_to_bits(std::span<const Platform> platforms) {
  uint8_t bits = 0;
  for (Platform p : platforms) bits = static_cast<uint8_t>(bits | static_cast<uint8_t>(p));
  return bits;
}

std::vector<Platform> platform_from_bits(uint8_t bits) {
  std::vector<Platform> out;
  for (Platform p : kAll) {
    // A bit with no table entry drops out: 0x85 (128 + 4 + 1) gives Macos and Windows.
    if (bits & static_cast<uint8_t>(p)) out.push_back(p);
  }
  return out;
}

std::string_view platform_name(Platform p) {
  switch (p) {
    case Platform::Macos: return "macos";
    case Platform::Linux: return "linux";
    case Platform::Windows: return "windows";
    case Platform::Ios: return "ios";
    case Platform::Android: return "android";
    case Platform::Bsd: return "bsd";
    case Platform::Other: return "other";
  }
  return "other";
}

std::optional<Platform> parse_platform(std::string_view name) {
  for (Platform p : kAll) {
    // The match is exact, so "Linux" is refused.
    if (platform_name(p) == name) return p;
  }
  return std::nullopt;
}

}  // namespace velko::csig
