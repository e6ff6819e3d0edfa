// Back-pressure of the event intake: the host's intake threads wait here
// while the agent's event subscription is close to the bus channel's
// capacity, so that the channel never overwrites an event the agent has not
// taken. The bus itself keeps its semantics (publishing never waits); only
// the threads that read events from the operating system wait.
//
// Thread rules: callable from any thread; the gauge is read only.
#pragma once

#include <chrono>
#include <cstdint>

#include "broadcast.h"

namespace velko::ffi {

// Channel positions kept free for events that passed the gate and are not
// yet published: one per intake thread would do; the rest is margin for
// events the host pushes without asking (control changes).
inline constexpr uint64_t kIntakeReserve = 512;
// How often a waiting intake thread looks at the gauge again: a small part
// of the time the agent needs for the reserve's worth of events.
inline constexpr std::chrono::microseconds kIntakePoll{100};

// True when the subscription behind `gauge` can take one more event: fewer
// than capacity minus kIntakeReserve values unread.
bool has_room(const core::ReadGauge& gauge);

// Waits until `has_room`, at most `timeout`; false when the room did not
// come.
bool wait_for_room(const core::ReadGauge& gauge, std::chrono::nanoseconds timeout);

}  // namespace velko::ffi
