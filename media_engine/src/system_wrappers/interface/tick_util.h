// Nanosecond tick source of the media engine, switchable to a hand-driven fake clock, and the
// engine's wall clock. Every duration in the engine is a difference of ticks, and real ticks run
// on the monotonic clock: a step of the wall clock (an administrator, a time daemon) neither
// stalls nor bursts a timer, a playout clock or a jitter estimate.
#pragma once

#include <atomic>
#include <cstdint>

namespace TavroRTC {

class TickTime {
 public:
  // The fake tick count while the fake clock is on, else OsTicksNs().
  static int64_t Now();
  // Real ticks: the monotonic clock in nanoseconds, offset by a constant so that they read as
  // the time of day at the process's first reading.
  static int64_t OsTicksNs();
  // Now() / 1e6 and Now() / 1e3, truncating toward zero.
  static int64_t MillisecondTimestamp() { return Now() / 1000000; }
  static int64_t MicrosecondTimestamp() { return Now() / 1000; }

  // The tick consumers of other threads may read the fake clock while a test moves it.
  static void UseFakeClock(int64_t start_ms);
  // A programming error (fatal check) while the fake clock is off.
  static void AdvanceFakeClock(int64_t ms);

  static std::atomic<bool> use_fake_clock_;
  static std::atomic<int64_t> fake_ticks;
};

// Microseconds since the Unix epoch.
typedef int64_t (*WallClockSource)();

// The wall clock: for dates only (trace stamps, dates written to files), never for a duration.
int64_t WallClockUs();
// Replaces the wall clock's source (tests step the wall clock with it); null restores the
// system's time of day.
void SetWallClockSourceForTesting(WallClockSource source);

// Suspends the calling thread once; an interrupted sleep is not resumed.
void SleepMs(int ms);

}  // namespace TavroRTC
