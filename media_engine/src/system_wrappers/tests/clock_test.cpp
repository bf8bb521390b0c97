/*
 * These tests pin down time conversions and show which time source each clock follows. Fixed
 * inputs drive the conversion tables, while the other tests compare a clock with a direct reading
 * of the operating system or of std::chrono, with wide tolerances for loaded machines. The fake
 * tick clock is a process-wide switch: tests that turn it on must turn it off again, or later
 * tests would read frozen time. NTP values count from 1900, which puts them 2208988800 seconds
 * ahead of Unix time.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

// A system clock whose time of day is given by the test.
class FixedTimeOfDayClock : public SystemClock {
 public:
  // Overriding TimeOfDay alone is enough, because the NTP methods inherited from SystemClock take
  // their time from it.
  FixedTimeOfDayClock(int64_t seconds, int64_t microseconds) : tod_{seconds, microseconds} {}
  TimeOfDayValue TimeOfDay() const override { return tod_; }

 private:
  TimeOfDayValue tod_;
};

// The conversion vectors of clocks, NTP time and thread priorities in one table each.
TEST(ClockVectors, MatchTheDefinedConversions) {
  struct TodCase {
    int64_t seconds, microseconds;
    uint32_t ntp_seconds, ntp_fraction;
    int64_t ntp_ms;
  };
  const TodCase tod_cases[] = {
      {1500000000, 250000, 3708988800u, 1073741824u, 3708988800250LL},
      {0, 0, 2208988800u, 0u, 2208988800000LL},
      // 999,999 us rounds up to a whole second in NowNtpMs.
      {1500000000, 999999, 3708988800u, 4294963001u, 3708988801000LL},
  };
  for (const TodCase& c : tod_cases) {
    FixedTimeOfDayClock clock(c.seconds, c.microseconds);
    uint32_t seconds = 0, fraction = 0;
    clock.NowNtp(seconds, fraction);
    EXPECT_EQ(seconds, c.ntp_seconds) << c.seconds << "." << c.microseconds;
    EXPECT_EQ(fraction, c.ntp_fraction) << c.seconds << "." << c.microseconds;
    EXPECT_EQ(clock.NowNtpMs(), c.ntp_ms) << c.seconds << "." << c.microseconds;
  }

  struct NtpCase {
    uint32_t seconds, fraction;
    int64_t ms;
  };
  // Half a second is 2^31, so {1, 2147483648} gives 1500 ms. The largest fraction is just short of
  // a second and rounds up to 1000 ms.
  const NtpCase ntp_cases[] = {{1, 2147483648u, 1500}, {0, 4294967295u, 1000}, {0, 0, 0}};
  for (const NtpCase& c : ntp_cases) {
    EXPECT_EQ(NtpToMilliseconds(c.seconds, c.fraction), c.ms) << c.seconds << "," << c.fraction;
  }

  struct ManualCase {
    int64_t us, ms;
    uint32_t ntp_seconds, ntp_fraction;
    int64_t ntp_ms;
  };
  // ManualClock rounds to milliseconds first and derives NTP time from that. So 1499 us becomes 1
  // ms and fraction 4294967, which is 0.001 * 2^32 cut off, while 1500 us becomes 2 ms. In the
  // last row 2000750 ms adds 2000 seconds and leaves 750 ms, or 0.75 * 2^32 = 3221225472.
  const ManualCase manual_cases[] = {
      {1499, 1, 2208988800u, 4294967u, 2208988800001LL},
      {1500, 2, 2208988800u, 8589934u, 2208988800002LL},
      {2000750000, 2000750, 2208990800u, 3221225472u, 2208990800750LL},
  };
  for (const ManualCase& c : manual_cases) {
    ManualClock clock(c.us);
    uint32_t seconds = 0, fraction = 0;
    clock.NowNtp(seconds, fraction);
    EXPECT_EQ(clock.NowUs(), c.us);
    EXPECT_EQ(clock.NowMs(), c.ms) << c.us;
    EXPECT_EQ(seconds, c.ntp_seconds) << c.us;
    EXPECT_EQ(fraction, c.ntp_fraction) << c.us;
    EXPECT_EQ(clock.NowNtpMs(), c.ntp_ms) << c.us;
  }

  struct PriorityCase {
    int min, max;
    int low, normal, high, highest, realtime;
  };
  // Results stay strictly between min and max. In the narrow range 1 to 4 just 2 and 3 are left,
  // so the four lower priorities share 2 and realtime still gets a value above them.
  const PriorityCase priority_cases[] = {{1, 99, 2, 49, 96, 97, 98}, {1, 4, 2, 2, 2, 2, 3}};
  for (const PriorityCase& c : priority_cases) {
    EXPECT_EQ(ConvertToSystemPriority(kLowPriority, c.min, c.max), c.low);
    EXPECT_EQ(ConvertToSystemPriority(kNormalPriority, c.min, c.max), c.normal);
    EXPECT_EQ(ConvertToSystemPriority(kHighPriority, c.min, c.max), c.high);
    EXPECT_EQ(ConvertToSystemPriority(kHighestPriority, c.min, c.max), c.highest);
    EXPECT_EQ(ConvertToSystemPriority(kRealtimePriority, c.min, c.max), c.realtime);
  }
}

// Microseconds are kept in full: 1000 + 2000 + 499 = 3499 us, which rounds down to 3 ms.
TEST(ManualClock, AdvancesByHand) {
  ManualClock clock(1000);
  clock.AdvanceMs(2);
  clock.AdvanceUs(499);
  EXPECT_EQ(clock.NowUs(), 3499);
  EXPECT_EQ(clock.NowMs(), 3);
}

// Ticks are nanoseconds, so 5000 ms plus 20 ms reads as 5020000000. The system clock's
// milliseconds and microseconds follow the same fake ticks.
TEST(TickTime, FakeClockDrivesTicksButNotNtp) {
  TickTime::UseFakeClock(5000);
  TickTime::AdvanceFakeClock(20);
  EXPECT_EQ(TickTime::Now(), 5020000000LL);
  EXPECT_EQ(TickTime::MillisecondTimestamp(), 5020);
  Clock* clock = Clock::GetSystemClock();
  EXPECT_EQ(clock->NowMs(), 5020);
  EXPECT_EQ(clock->NowUs(), 5020000);
  // NTP time still comes from the real time of day.
  const int64_t ntp_ms = clock->NowNtpMs();
  // The fake clock has to be off before real time is read for the comparison, and it must not stay
  // on for the next test.
  TickTime::use_fake_clock_ = false;
  const int64_t real_ms = TickTime::OsTicksNs() / 1000000;
  // Taking off the 1900 to 1970 offset leaves Unix milliseconds, which the real ticks count as
  // well. An NTP time built on the fake 5020 ms would miss by decades.
  EXPECT_NEAR(static_cast<double>(ntp_ms - 2208988800000LL), static_cast<double>(real_ms), 5000.0);
}

// The child dies with the failed condition in its output, so the pattern looks for the flag's
// name. This relies on earlier tests having switched the fake clock off.
TEST(TickTime, AdvancingWithoutFakeClockIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TickTime::AdvanceFakeClock(1), "use_fake_clock_");
}

TEST(Clock, SystemClockIsOneObjectReadingAsTheTimeOfDay) {
  Clock* clock = Clock::GetSystemClock();
  EXPECT_EQ(clock, Clock::GetSystemClock());
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t wall_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  EXPECT_NEAR(static_cast<double>(SystemTimeMs()), static_cast<double>(wall_ms), 5000.0);
}

// The steady clock is std::chrono's monotonic clock: an hour of fake ticks does not move it, while
// its NTP time is the system clock's.
TEST(Clock, SteadyClockIsOneObjectThatFakeTicksDoNotMove) {
  Clock* clock = Clock::GetSteadyClock();
  EXPECT_EQ(clock, Clock::GetSteadyClock());
  TickTime::UseFakeClock(5000);
  const int64_t before_us = clock->NowUs();
  // One hour in milliseconds. The bound of 600 seconds below lies far under it, so a steady clock
  // that followed the ticks would fail even on a slow machine.
  TickTime::AdvanceFakeClock(3600 * 1000);
  const int64_t after_us = clock->NowUs();
  const int64_t ntp_ms = clock->NowNtpMs();
  const int64_t system_ntp_ms = Clock::GetSystemClock()->NowNtpMs();
  // Reset before the expectations, and after both NTP readings, so that those are taken while
  // ticks are fake.
  TickTime::use_fake_clock_ = false;
  EXPECT_GE(after_us, before_us);
  EXPECT_LT(after_us - before_us, 600 * 1000000LL);
  const int64_t chrono_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  EXPECT_NEAR(static_cast<double>(clock->NowMs()), static_cast<double>(chrono_ms), 5000.0);
  EXPECT_NEAR(static_cast<double>(ntp_ms), static_cast<double>(system_ntp_ms), 5000.0);
}

// A step of the wall clock reaches no duration: ticks, the system clock's milliseconds and its
// NTP time keep to the monotonic clock, while the wall clock itself, which dates the trace lines,
// follows the step.
TEST(WallClockStep, TicksAndNtpKeepToTheMonotonicClock) {
  test::SteppedWallClock wall;
  Clock* clock = Clock::GetSystemClock();
  struct Reading {
    int64_t monotonic, ticks, ms, ntp_ms, wall_ms;
  };
  // All five values are read back to back, so their differences from the start reading can be held
  // against one elapsed time.
  const auto read = [clock] {
    return Reading{test::MonotonicMs(), TickTime::MillisecondTimestamp(), clock->NowMs(),
                   clock->NowNtpMs(), WallClockUs() / 1000};
  };
  const Reading start = read();
  int64_t stepped = 0;
  for (int64_t step : {10000, -20000, 10000}) {
    wall.Step(step);
    // Readings are compared with the start, not with the previous round, so the steps are summed:
    // 10000, then -10000, then 0. The last round also shows that the wall clock comes back to
    // plain elapsed time.
    stepped += step;
    const Reading now = read();
    const double elapsed = static_cast<double>(now.monotonic - start.monotonic);
    // Two clocks read one after the other: far less apart than the step, however loaded.
    const double apart = 3000.0;
    EXPECT_NEAR(static_cast<double>(now.ticks - start.ticks), elapsed, apart) << step;
    EXPECT_NEAR(static_cast<double>(now.ms - start.ms), elapsed, apart) << step;
    EXPECT_NEAR(static_cast<double>(now.ntp_ms - start.ntp_ms), elapsed, apart) << step;
    EXPECT_NEAR(static_cast<double>(now.wall_ms - start.wall_ms), elapsed + stepped, apart) << step;
  }
}

// The sleep is longer than a second, so the seconds field always changes: from 10.8 s to 12.3 s is
// 2 * 1000 + (300 - 800) = 1500 ms. The lower bound allows 1 ms for the division's truncation.
TEST(SleepMs, SleepsAtLeastTheTime) {
  struct timespec before, after;
  clock_gettime(CLOCK_MONOTONIC, &before);
  SleepMs(1500);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t elapsed_ms =
      (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
  EXPECT_GE(elapsed_ms, 1499);
  EXPECT_LT(elapsed_ms, 10000);
}

}  // namespace
}  // namespace TavroRTC
