/*
 * Keeps the four channels and their counters in one shared `Channels` object that the handles
 * point to. A publish bumps the matching counter and moves the value into its channel; a subscribe
 * call wraps a channel in a new `Receiver`, which starts at the next value to be published.
 */
#include "bus.h"

namespace velko::core {

struct Bus::Channels {
  explicit Channels(size_t cap)
      : events(std::make_shared<BroadcastChannel<events::Event>>(cap)),
        verdicts(std::make_shared<BroadcastChannel<events::Verdict>>(cap)),
        alerts(std::make_shared<BroadcastChannel<events::Alert>>(cap)),
        controls(std::make_shared<BroadcastChannel<events::ControlChanged>>(cap)) {}
  // The last handle is gone: no value can come any more.
  ~Channels() {
    events->close();
    verdicts->close();
    alerts->close();
    controls->close();
  }
  // Shared because each `Receiver` holds its own reference: a channel outlives this struct while a
  // receiver is still draining it.
  std::shared_ptr<BroadcastChannel<events::Event>> events;
  std::shared_ptr<BroadcastChannel<events::Verdict>> verdicts;
  std::shared_ptr<BroadcastChannel<events::Alert>> alerts;
  std::shared_ptr<BroadcastChannel<events::ControlChanged>> controls;
  // Off the line of the channel pointers, which every publish reads: the
  // counters are written by every publish.
  alignas(64) BusStats stats;
};

std::optional<Bus> Bus::make(size_t capacity) {
  // The upper limit is itself a power of two, so the doubling below stops there at the latest and
  // cannot overflow.
  if (capacity == 0 || capacity > (size_t(1) << 30)) return std::nullopt;
  // The channel masks positions with capacity - 1, which needs a power of two: 5 becomes 8, 4096
  // stays 4096.
  size_t cap = 1;
  while (cap < capacity) cap <<= 1;
  return Bus(std::make_shared<Channels>(cap));
}

Bus Bus::make_default() { return *make(kDefaultCapacity); }

size_t Bus::publish_event(events::Event e) {
  // Counted before the channel decides, so values dropped for want of a receiver are included.
  c_->stats.events.fetch_add(1, std::memory_order_relaxed);
  return c_->events->publish(std::move(e));
}
size_t Bus::publish_verdict(events::Verdict v) {
  c_->stats.verdicts.fetch_add(1, std::memory_order_relaxed);
  return c_->verdicts->publish(std::move(v));
}
size_t Bus::publish_alert(events::Alert a) {
  c_->stats.alerts.fetch_add(1, std::memory_order_relaxed);
  return c_->alerts->publish(std::move(a));
}
size_t Bus::publish_control(events::ControlChanged c) {
  c_->stats.controls.fetch_add(1, std::memory_order_relaxed);
  return c_->controls->publish(std::move(c));
}

Receiver<events::Event> Bus::events() const { return Receiver<events::Event>(c_->events); }
Receiver<events::Verdict> Bus::verdicts() const { return Receiver<events::Verdict>(c_->verdicts); }
Receiver<events::Alert> Bus::alerts() const { return Receiver<events::Alert>(c_->alerts); }
Receiver<events::ControlChanged> Bus::controls() const { return Receiver<events::ControlChanged>(c_->controls); }

size_t Bus::event_subscribers() const { return c_->events->receiver_count(); }
size_t Bus::capacity() const { return c_->events->capacity(); }
const BusStats& Bus::stats() const { return c_->stats; }

}  // namespace velko::core
