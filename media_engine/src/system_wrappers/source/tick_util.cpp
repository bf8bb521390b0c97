#include "system_wrappers/interface/tick_util.h"

#include <time.h>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

std::atomic<bool> TickTime::use_fake_clock_{false};
std::atomic<int64_t> TickTime::fake_ticks{0};

namespace {

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t SystemTimeOfDayUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

std::atomic<WallClockSource> g_wall_clock_source{nullptr};

}  // namespace

int64_t WallClockUs() {
  WallClockSource source = g_wall_clock_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : SystemTimeOfDayUs();
}

void SetWallClockSourceForTesting(WallClockSource source) {
  g_wall_clock_source.store(source, std::memory_order_release);
}

int64_t TickTime::Now() {
  if (use_fake_clock_) return fake_ticks;
  return OsTicksNs();
}

int64_t TickTime::OsTicksNs() {
  // Offset once, so that a tick reads as the time of day of the first reading plus what passed
  // since: a stamp still reads as a date near the real one (and never as 0), and no difference
  // of two ticks sees a step of the wall clock.
  static const int64_t offset_ns = WallClockUs() * 1000 - MonotonicNs();
  return MonotonicNs() + offset_ns;
}

void TickTime::UseFakeClock(int64_t start_ms) {
  fake_ticks = start_ms * 1000000LL;
  use_fake_clock_ = true;
}

void TickTime::AdvanceFakeClock(int64_t ms) {
  TAVRO_CHECK(use_fake_clock_) << "the fake clock is off";
  fake_ticks += ms * 1000000LL;
}

void SleepMs(int ms) {
  struct timespec short_wait;
  short_wait.tv_sec = ms / 1000;
  short_wait.tv_nsec = (ms % 1000) * 1000 * 1000;
  nanosleep(&short_wait, nullptr);
}

}  // namespace TavroRTC
