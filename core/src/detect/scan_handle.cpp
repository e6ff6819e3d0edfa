/*
 * Lets other threads steer a scan and read its progress through atomics in a shared State. Pausing
 * or cancelling only stores a control word; nothing here blocks or stops a thread, so the request
 * takes effect when the scan loop next calls control.
 */
#include "detect/scan_handle.h"

namespace velko::core::detect::scanner {

namespace {
// Must equal the initial value of State::control, so that a new handle starts out running.
constexpr uint8_t kRun = 0;
constexpr uint8_t kPause = 1;
constexpr uint8_t kCancel = 2;
}  // namespace

ScanHandle::ScanHandle() : state_(std::make_shared<State>()) {}

void ScanHandle::pause() { state_->control.store(kPause); }
void ScanHandle::cancel() { state_->control.store(kCancel); }

void ScanHandle::resume() {
  uint8_t expected = kPause;
  // Swaps only while the word is still kPause. A separate load and store could overwrite a cancel
  // arriving between them and set the scan running again.
  state_->control.compare_exchange_strong(expected, kRun);
}

ScanControl ScanHandle::control() const {
  switch (state_->control.load()) {
    case kPause:
      return ScanControl::Pause;
    case kCancel:
      return ScanControl::Cancel;
    default:
      return ScanControl::Run;
  }
}

uint64_t ScanHandle::scanned() const { return state_->scanned.load(std::memory_order_relaxed); }
uint64_t ScanHandle::detected() const { return state_->detected.load(std::memory_order_relaxed); }
uint64_t ScanHandle::skipped() const { return state_->skipped.load(std::memory_order_relaxed); }
uint64_t ScanHandle::unreadable() const { return state_->unreadable.load(std::memory_order_relaxed); }

void ScanHandle::add_scanned(uint64_t n) { state_->scanned.fetch_add(n, std::memory_order_relaxed); }
void ScanHandle::add_detected(uint64_t n) { state_->detected.fetch_add(n, std::memory_order_relaxed); }
void ScanHandle::add_skipped(uint64_t n) { state_->skipped.fetch_add(n, std::memory_order_relaxed); }
void ScanHandle::add_unreadable(uint64_t n) { state_->unreadable.fetch_add(n, std::memory_order_relaxed); }

std::vector<std::string> profile_roots(std::string_view profile, const std::string& home) {
  if (profile == "full") return {"/"};
  return {home, "/Applications"};
}

}  // namespace velko::core::detect::scanner
