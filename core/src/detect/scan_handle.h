// Control and progress of one on-demand scan. The scan's thread adds to the
// counters and reads the control word before each path; other threads read
// the counters and pause, resume or cancel. Copies share one state, which
// lives as long as any copy.
//
// Thread-safety: every operation is a lock-free atomic; the control word is
// read and written sequentially consistently, the counters are relaxed
// (no ordering between different counters).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core::detect::scanner {

enum class ScanControl { Run, Pause, Cancel };

class ScanHandle {
 public:
  // Control run, all counters 0.
  ScanHandle();

  void pause();   // control := 1
  void cancel();  // control := 2
  // Back to run only from pause; changes nothing otherwise.
  void resume();
  // 1 is Pause, 2 is Cancel, anything else Run.
  ScanControl control() const;

  uint64_t scanned() const;
  uint64_t detected() const;
  uint64_t skipped() const;
  uint64_t unreadable() const;

  // Used by the scan loop as it classifies each path.
  void add_scanned(uint64_t n = 1);
  void add_detected(uint64_t n = 1);
  void add_skipped(uint64_t n = 1);
  void add_unreadable(uint64_t n = 1);

 private:
  struct State {
    std::atomic<uint8_t> control{0};
    std::atomic<uint64_t> scanned{0};
    std::atomic<uint64_t> detected{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> unreadable{0};
  };
  std::shared_ptr<State> state_;
};

// "full" (exactly) walks ["/"]; any other profile [home, "/Applications"].
std::vector<std::string> profile_roots(std::string_view profile, const std::string& home);

}  // namespace velko::core::detect::scanner
