#include "ipc/scan_spacing.h"

namespace velko::core::ipc {

std::optional<std::string> ScanSpacing::admit(int64_t now) {
  int64_t last = last_.load(std::memory_order_acquire);
  for (;;) {
    // Wrapping subtraction: a difference beyond the 64-bit range compares as
    // it would in two's complement, never as undefined behaviour.
    auto diff = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(last));
    if (diff < kScanSpacingSeconds) return std::string(kScanTooSoonRefusal);
    if (last_.compare_exchange_weak(last, now, std::memory_order_acq_rel, std::memory_order_acquire))
      return std::nullopt;
  }
}

}  // namespace velko::core::ipc
