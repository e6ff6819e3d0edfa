#include "detect/scan_handle.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velko::core::detect::scanner {
namespace {

TEST(ScanHandle, ControlTransitions) {
  struct Row {
    const char* name;
    std::vector<char> ops;  // p pause, c cancel, r resume
    ScanControl expected;
  };
  const Row rows[] = {
      {"fresh", {}, ScanControl::Run},
      {"resume while running", {'r'}, ScanControl::Run},
      {"pause", {'p'}, ScanControl::Pause},
      {"pause resume", {'p', 'r'}, ScanControl::Run},
      {"resume after cancel", {'c', 'r'}, ScanControl::Cancel},
      {"pause cancel resume", {'p', 'c', 'r'}, ScanControl::Cancel},
      {"cancel pause resume", {'c', 'p', 'r'}, ScanControl::Run},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScanHandle h;
    for (char op : r.ops) {
      if (op == 'p') h.pause();
      if (op == 'c') h.cancel();
      if (op == 'r') h.resume();
    }
    EXPECT_EQ(h.control(), r.expected);
  }
}

TEST(ScanHandle, CopiesShareOneScan) {
  ScanHandle h;
  EXPECT_EQ(h.scanned() + h.detected() + h.skipped() + h.unreadable(), 0u);
  ScanHandle copy = h;
  h.cancel();
  EXPECT_EQ(copy.control(), ScanControl::Cancel);
  copy.add_detected(2);
  EXPECT_EQ(h.detected(), 2u);
}

TEST(ScanHandle, CountersAndControlAcrossThreads) {
  ScanHandle h;
  constexpr int kThreads = 4;
  constexpr uint64_t kPer = 10'000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([h]() mutable {
      for (uint64_t i = 0; i < kPer; ++i) {
        h.add_scanned();
        if (i % 10 == 0) h.add_detected();
        if (i % 100 == 0) h.add_skipped();
        if (i % 1000 == 0) h.add_unreadable();
        if (i % 7 == 0) (void)h.control();
      }
    });
  }
  std::thread steer([h]() mutable {
    for (int i = 0; i < 1000; ++i) {
      h.pause();
      h.resume();
    }
  });
  for (auto& w : workers) w.join();
  steer.join();
  EXPECT_EQ(h.scanned(), kThreads * kPer);
  EXPECT_EQ(h.detected(), kThreads * kPer / 10);
  EXPECT_EQ(h.skipped(), kThreads * kPer / 100);
  EXPECT_EQ(h.unreadable(), kThreads * kPer / 1000);
  EXPECT_EQ(h.control(), ScanControl::Run);
}

TEST(ProfileRoots, FullIsExact) {
  EXPECT_EQ(profile_roots("full", "/Users/a"), std::vector<std::string>{"/"});
  EXPECT_EQ(profile_roots("Full", "/Users/a"), (std::vector<std::string>{"/Users/a", "/Applications"}));
  EXPECT_EQ(profile_roots("quick", "/Users/a"), (std::vector<std::string>{"/Users/a", "/Applications"}));
}

}  // namespace
}  // namespace velko::core::detect::scanner
