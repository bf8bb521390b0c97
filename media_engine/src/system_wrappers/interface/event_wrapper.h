// Auto-reset event: one thread sets it, another waits with a time-out in milliseconds.
// The same object can run a one-shot or drift-free periodic timer that sets it.
#pragma once

#include <cstdint>

namespace TavroRTC {

enum EventWaitResult : int32_t {
  kEventSignaled = 1,
  kEventError = 2,
  kEventTimeout = 3,
};

// Wait without a deadline.
const uint64_t kEventInfinite = 0xFFFFFFFF;

class EventWrapper {
 public:
  // Null when the platform refuses the mutex or the condition; the caller owns the result.
  static EventWrapper* Create();

  // Stops a running timer first.
  virtual ~EventWrapper() {}

  // Wakes every current waiter; without a waiter the event stays up for the next Wait.
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
  // Consumes an up state at once; any wait leaves the event down.
  virtual EventWaitResult Wait(uint64_t max_time_ms) = 0;

  // A second start of a periodic timer fails; a one-shot timer restarts with the new
  // period (and stays one-shot). Start and stop must not race each other.
  virtual bool StartTimer(bool periodic, uint64_t time_ms) = 0;
  virtual bool StopTimer() = 0;
};

}  // namespace TavroRTC
