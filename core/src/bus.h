// The daemon's in-process publish/subscribe hub: four broadcast channels
// (events, verdicts, alerts, controls) of one capacity, and publish counters.
//
// `Bus` is a cheap handle: copies share the channels and counters. The
// channels close when the last handle is gone; receivers then read what is
// left and get `Closed`. Publishing never blocks and never fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "broadcast.h"
#include "events/event.h"
#include "events/verdict.h"

namespace velko::core {

struct BusStats {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> verdicts{0};
  std::atomic<uint64_t> alerts{0};
  std::atomic<uint64_t> controls{0};
};

class Bus {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  // Capacity is rounded up to a power of two; 0 is refused (nothing).
  static std::optional<Bus> make(size_t capacity);
  // The daemon's bus: capacity 4096.
  static Bus make_default();

  size_t publish_event(events::Event e);
  size_t publish_verdict(events::Verdict v);
  size_t publish_alert(events::Alert a);
  size_t publish_control(events::ControlChanged c);

  Receiver<events::Event> events() const;
  Receiver<events::Verdict> verdicts() const;
  Receiver<events::Alert> alerts() const;
  Receiver<events::ControlChanged> controls() const;

  size_t event_subscribers() const;
  size_t capacity() const;
  const BusStats& stats() const;

 private:
  struct Channels;
  explicit Bus(std::shared_ptr<Channels> c) : c_(std::move(c)) {}
  std::shared_ptr<Channels> c_;
};

}  // namespace velko::core
