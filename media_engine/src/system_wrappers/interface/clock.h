// Clocks of the media engine: the process-wide system clock, a manual clock, and the
// conversions between time of day and NTP time that RTP/RTCP needs. The system clock runs on
// TickTime's real ticks (monotonic, read as the time of day at the first reading), so it never
// steps with the wall clock.
#pragma once

#include <cstdint>

namespace TavroRTC {

// Seconds between 1900-01-01 (NTP epoch) and 1970-01-01 (Unix epoch).
const uint32_t kNtpJan1970 = 2208988800UL;
// 2^32, the NTP fraction's unit per second.
const double kMagicNtpFractionalUnit = 4294967296.0;

class Clock {
 public:
  virtual ~Clock() {}
  virtual int64_t NowMs() = 0;
  virtual int64_t NowUs() = 0;
  // NTP seconds and fraction (units of 2^-32 s).
  virtual void NowNtp(uint32_t& seconds, uint32_t& fractions) = 0;
  virtual int64_t NowNtpMs() = 0;

  // The process-wide system clock; the same object on every call, destroyed at exit.
  static Clock* GetSystemClock();
  // std::chrono's steady clock for milliseconds and microseconds, which neither the wall clock
  // nor the tests' fake ticks move; NTP time is the system clock's. The same object on every
  // call, destroyed at exit.
  static Clock* GetSteadyClock();
};

struct TimeOfDayValue {
  int64_t seconds;       // since the Unix epoch
  int64_t microseconds;  // within the second, 0..999999
};

// Milliseconds and microseconds follow TickTime (and so the fake clock); NTP time is always
// taken from TimeOfDay, which for the system clock is TickTime's real ticks.
class SystemClock : public Clock {
 public:
  int64_t NowMs() override;
  int64_t NowUs() override;
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override;
  int64_t NowNtpMs() override;

  virtual TimeOfDayValue TimeOfDay() const = 0;
};

// Time moves only when its owner advances it; the owner serialises use.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t initial_time_us) : time_us_(initial_time_us) {}

  int64_t NowMs() override;
  int64_t NowUs() override;
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override;
  int64_t NowNtpMs() override;

  void AdvanceMs(int64_t ms) { time_us_ += ms * 1000; }
  void AdvanceUs(int64_t us) { time_us_ += us; }

 private:
  int64_t time_us_;
};

// NowMs() of the system clock.
int64_t SystemTimeMs();

// 1000 * seconds + fraction / 4294967.296, rounded to the nearest millisecond.
int64_t NtpToMilliseconds(uint32_t seconds, uint32_t fractions);

}  // namespace TavroRTC
