#include "system_wrappers/interface/tick_util.h"

#include <time.h>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

bool TickTime::use_fake_clock_ = false;
int64_t TickTime::fake_ticks = 0;

int64_t TickTime::Now() {
  if (use_fake_clock_) return fake_ticks;
  return OsTicksNs();
}

int64_t TickTime::OsTicksNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void TickTime::UseFakeClock(int64_t start_ms) {
  use_fake_clock_ = true;
  fake_ticks = start_ms * 1000000LL;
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
