// Spacing of scans that peers other than root start: after one is admitted,
// the next must wait `kScanSpacingSeconds`. Both scan commands share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::core::ipc {

inline constexpr int64_t kScanSpacingSeconds = 30;
inline constexpr std::string_view kScanRunningRefusal = "a scan is already running";
inline constexpr std::string_view kScanTooSoonRefusal = "a scan started less than 30 seconds ago \u2014 wait a moment";

// Thread-safe: the check and the update are one atomic step, so two
// requests at the same moment cannot both pass.
class ScanSpacing {
 public:
  // Admits a scan at `now` (Unix seconds) and records it, or returns the
  // refusal text. A refusal leaves the record alone. A clock set back
  // refuses until it has passed the recorded time by the spacing.
  std::optional<std::string> admit(int64_t now);
  int64_t last() const { return last_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> last_{0};
};

}  // namespace velko::core::ipc
