#include "system_wrappers/interface/clock.h"

#include <chrono>

#include "system_wrappers/interface/tick_util.h"

namespace TavroRTC {

namespace {

class SystemClockPosix : public SystemClock {
 public:
  // The real ticks (not the fake clock): NTP time is a date on the wire, but RTP/RTCP measure
  // round trips and time-outs as its differences, so it must not step with the wall clock.
  TimeOfDayValue TimeOfDay() const override {
    const int64_t us = TickTime::OsTicksNs() / 1000;
    return TimeOfDayValue{us / 1000000, us % 1000000};
  }
};

class SteadyClockPosix : public Clock {
 public:
  int64_t NowMs() override { return NowUs() / 1000; }
  int64_t NowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    Clock::GetSystemClock()->NowNtp(seconds, fractions);
  }
  int64_t NowNtpMs() override { return Clock::GetSystemClock()->NowNtpMs(); }
};

}  // namespace

Clock* Clock::GetSteadyClock() {
  static SteadyClockPosix steady_clock;
  return &steady_clock;
}

Clock* Clock::GetSystemClock() {
  // Function-local static: one-time initialisation safe against concurrent first calls,
  // destroyed at process exit.
  static SystemClockPosix system_clock;
  return &system_clock;
}

int64_t SystemClock::NowMs() { return TickTime::Now() / 1000000; }

int64_t SystemClock::NowUs() { return TickTime::Now() / 1000; }

void SystemClock::NowNtp(uint32_t& seconds, uint32_t& fractions) {
  TimeOfDayValue tod = TimeOfDay();
  seconds = static_cast<uint32_t>(tod.seconds) + kNtpJan1970;
  double f = tod.microseconds / 1e6;
  fractions = static_cast<uint32_t>(f * kMagicNtpFractionalUnit + 0.5);
}

int64_t SystemClock::NowNtpMs() {
  TimeOfDayValue tod = TimeOfDay();
  uint32_t seconds = static_cast<uint32_t>(tod.seconds) + kNtpJan1970;
  double f = tod.microseconds / 1e6;
  return 1000 * static_cast<int64_t>(seconds) + static_cast<int64_t>(1000.0 * f + 0.5);
}

int64_t ManualClock::NowMs() { return (time_us_ + 500) / 1000; }

int64_t ManualClock::NowUs() { return time_us_; }

void ManualClock::NowNtp(uint32_t& seconds, uint32_t& fractions) {
  int64_t now_ms = NowMs();
  seconds = static_cast<uint32_t>(now_ms / 1000) + kNtpJan1970;
  // Through int64 so that a time before the epoch wraps instead of overflowing.
  fractions = static_cast<uint32_t>(
      static_cast<int64_t>((now_ms % 1000) * kMagicNtpFractionalUnit / 1000.0));
}

int64_t ManualClock::NowNtpMs() { return NowMs() + 1000LL * kNtpJan1970; }

int64_t SystemTimeMs() { return Clock::GetSystemClock()->NowMs(); }

int64_t NtpToMilliseconds(uint32_t seconds, uint32_t fractions) {
  const double ntp_frac_ms = static_cast<double>(fractions) / 4294967.296;
  return 1000 * static_cast<int64_t>(seconds) + static_cast<int64_t>(ntp_frac_ms + 0.5);
}

}  // namespace TavroRTC
