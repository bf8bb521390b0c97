// Nanosecond tick source of the media engine, switchable to a hand-driven fake clock.
// Real ticks come from the real-time (wall) clock; intervals are differences of ticks.
#pragma once

#include <cstdint>

namespace TavroRTC {

class TickTime {
 public:
  // The fake tick count while the fake clock is on, else OsTicksNs().
  static int64_t Now();
  // Real-time clock: seconds * 1e9 + nanoseconds.
  static int64_t OsTicksNs();
  // Now() / 1e6 and Now() / 1e3, truncating toward zero.
  static int64_t MillisecondTimestamp() { return Now() / 1000000; }
  static int64_t MicrosecondTimestamp() { return Now() / 1000; }

  // Meant to be called before other threads read ticks: the state has no lock.
  static void UseFakeClock(int64_t start_ms);
  // A programming error (assertion) while the fake clock is off.
  static void AdvanceFakeClock(int64_t ms);

  static bool use_fake_clock_;
  static int64_t fake_ticks;
};

// Suspends the calling thread once; an interrupted sleep is not resumed.
void SleepMs(int ms);

}  // namespace TavroRTC
