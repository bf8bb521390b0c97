// The timing: target and current delay, render times, and the timestamp extrapolator that
// the primary and dual timing share.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "modules/video_coding/main/source/timestamp_extrapolator.h"
#include "modules/video_coding/main/source/timing.h"
#include "system_wrappers/interface/clock.h"

namespace TavroRTC {
namespace {

const int64_t kTimingStartMs = 100000;

// Feeds the decode-time filter past its ignored samples with one decode time.
void LearnDecodeTime(VCMTiming* timing, ManualClock* clock, int32_t decodeMs) {
  for (int i = 0; i < 6; ++i) {
    const int64_t now = clock->NowMs();
    timing->StopDecodeTimer(0, now - decodeMs, now);
  }
}

TEST(VCMTiming, TargetDelayAddsDecodeJitterAndRenderDelayWithinThePlayoutLimits) {
  struct Case {
    const char* what;
    uint32_t jitter;
    uint32_t minPlayout;
    uint32_t maxPlayout;
    uint32_t expected;
  };
  const Case cases[] = {
      {"30 decode + 40 jitter + 10 render", 40, 0, 10000, 80},
      {"capped by the maximum playout delay", 400, 0, 100, 100},
      {"raised to the minimum playout delay", 40, 150, 10000, 150},
  };
  for (const Case& c : cases) {
    ManualClock clock(kTimingStartMs * 1000);
    VCMTiming timing(&clock);
    LearnDecodeTime(&timing, &clock, 30);
    timing.SetJitterDelay(c.jitter);
    timing.SetMinimumPlayoutDelay(c.minPlayout);
    timing.SetMaximumPlayoutDelay(c.maxPlayout);
    EXPECT_EQ(timing.TargetVideoDelay(), c.expected) << c.what;
  }
}

TEST(VCMTiming, ADelayHintLimitsTheJitterPartForThreeSeconds) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming timing(&clock);
  timing.SetJitterDelay(200);
  EXPECT_EQ(timing.TargetVideoDelay(), 210u);
  timing.UpdateDelayHints(0, 20);  // no network delay: ignored
  EXPECT_EQ(timing.TargetVideoDelay(), 210u);
  timing.UpdateDelayHints(50, 20);
  // Jitter part min(20 + 60, 200) = 80.
  EXPECT_EQ(timing.TargetVideoDelay(), 90u);
  clock.AdvanceMs(2999);
  EXPECT_EQ(timing.TargetVideoDelay(), 90u);
  clock.AdvanceMs(1);
  EXPECT_EQ(timing.TargetVideoDelay(), 210u);
  // Rising jitter is taken half, falling jitter a tenth: 0.5 * 20 + 0.5 * 100 = 60.
  timing.UpdateDelayHints(50, 100);
  EXPECT_EQ(timing.TargetVideoDelay(), 10u + 120u);
  timing.UpdateDelayHints(50, 10);  // 0.9 * 60 + 0.1 * 10 = 55
  EXPECT_EQ(timing.TargetVideoDelay(), 10u + 115u);
}

TEST(VCMTiming, CurrentDelayMovesAtMostOneTenthOfTheStreamTime) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming timing(&clock);
  timing.SetRenderDelay(0);
  timing.SetJitterDelay(100);
  timing.UpdateCurrentDelay(1000);
  int32_t decode, maxDecode, current, target, jitter, minPlayout, render;
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(current, 100);
  timing.SetJitterDelay(450);
  struct Step {
    uint32_t timestamp;
    int32_t expected;
  };
  const Step steps[] = {
      {1000 + 90000, 200},   // one second: 100 ms
      {1000 + 90000, 200},   // no time passed: nothing moves
      {1000 + 90000 + 899, 200},  // below 1 ms allowed: nothing moves yet
      {1000 + 135000, 250},  // half a second more: 50 ms
      {1000, 250},           // older than the last frame: nothing moves
      {1000 + 315000, 450},  // two seconds more would allow 200; the target is 200 away
  };
  for (const Step& s : steps) {
    timing.UpdateCurrentDelay(s.timestamp);
    timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
    EXPECT_EQ(current, s.expected) << "timestamp " << s.timestamp;
  }
  // Across the 2^32 wrap, and downwards.
  ManualClock clock2(kTimingStartMs * 1000);
  VCMTiming wrapped(&clock2);
  wrapped.SetRenderDelay(0);
  wrapped.SetJitterDelay(500);
  wrapped.UpdateCurrentDelay(0xFFFFFF00u);
  wrapped.SetJitterDelay(100);
  wrapped.UpdateCurrentDelay(0xFFFFFF00u + 45000u);  // wraps to 44744: half a second
  wrapped.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(current, 450);
}

// A current delay that fell to 0 (a maximum playout delay of 0) takes the jitter delay again
// even when the same jitter delay is set once more.
TEST(VCMTiming, ARepeatedJitterDelayRestoresACurrentDelayOfZero) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming timing(&clock);
  timing.SetJitterDelay(40);
  timing.SetMaximumPlayoutDelay(0);
  timing.UpdateCurrentDelay(90000);  // one second: may fall 100 ms, to the target 0
  int32_t decode, maxDecode, current, target, jitter, minPlayout, render;
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  ASSERT_EQ(current, 0);
  timing.SetMaximumPlayoutDelay(10000);
  timing.SetJitterDelay(40);
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(current, 40);
  EXPECT_EQ(timing.RenderTimeMs(0, kTimingStartMs), kTimingStartMs + 40);
}

TEST(VCMTiming, RenderTimeFollowsTheExtrapolatedTimeOrNowWithoutOne) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming timing(&clock);
  timing.SetJitterDelay(50);  // the first jitter delay is the current delay
  EXPECT_EQ(timing.RenderTimeMs(90000, kTimingStartMs), kTimingStartMs + 50);
  timing.SetMinimumPlayoutDelay(70);
  EXPECT_EQ(timing.RenderTimeMs(90000, kTimingStartMs + 5), kTimingStartMs + 75);
  // 30 frames per second arriving on time: a timestamp's local time is its arrival.
  for (int i = 0; i < 60; ++i) {
    timing.IncomingTimestamp(static_cast<uint32_t>(i * 3000), clock.NowMs());
    clock.AdvanceUs(33333);
  }
  const int64_t expected_local = kTimingStartMs + 60 * 33333 / 1000;
  EXPECT_NEAR(static_cast<double>(timing.RenderTimeMs(60 * 3000, clock.NowMs())),
              static_cast<double>(expected_local + 70), 1.0);
  EXPECT_EQ(timing.MaxWaitingTime(kTimingStartMs + 100, kTimingStartMs), 90u);  // minus 10 ms render delay
  EXPECT_EQ(timing.MaxWaitingTime(kTimingStartMs, kTimingStartMs + 100), 0u);
}

TEST(VCMTiming, DecodeTimesAreLearntAndNegativeOnesKeptOut) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming timing(&clock);
  EXPECT_TRUE(timing.EnoughTimeToDecode(2));
  LearnDecodeTime(&timing, &clock, 12);
  int32_t decode, maxDecode, current, target, jitter, minPlayout, render;
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(decode, 12);
  EXPECT_EQ(maxDecode, 12);
  // A clock that went back gives a negative duration: reported, not learnt.
  timing.StopDecodeTimer(0, clock.NowMs() + 500, clock.NowMs());
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(decode, 12);
  EXPECT_EQ(maxDecode, 12);
  EXPECT_TRUE(timing.EnoughTimeToDecode(13));
  EXPECT_FALSE(timing.EnoughTimeToDecode(12));
  // Reset forgets decode times and delays but keeps the playout limits.
  timing.SetMaximumPlayoutDelay(300);
  timing.SetRenderDelay(40);
  timing.Reset();
  timing.GetTimings(&decode, &maxDecode, &current, &target, &jitter, &minPlayout, &render);
  EXPECT_EQ(maxDecode, 0);
  EXPECT_EQ(render, 10);
  timing.SetJitterDelay(1000);
  EXPECT_EQ(timing.TargetVideoDelay(), 300u);
}

TEST(VCMTimestampExtrapolator, NothingIsKnownBeforeTheFirstUpdate) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTimestampExtrapolator extrapolator(&clock);
  EXPECT_EQ(extrapolator.ExtrapolateLocalTime(12345), -1);
  extrapolator.Update(kTimingStartMs, 90000);
  // One sample: its own time, and 90 ticks per ms from there.
  EXPECT_EQ(extrapolator.ExtrapolateLocalTime(90000), kTimingStartMs);
  EXPECT_EQ(extrapolator.ExtrapolateLocalTime(90000 + 9000), kTimingStartMs + 100);
}

TEST(VCMTimestampExtrapolator, TheTimestampWrapIsContinuous) {
  struct Case {
    uint32_t before;
    uint32_t after;
    int64_t expected_ms;
  };
  const Case cases[] = {
      // 512 ticks later: 5.69 ms, rounded.
      {0xFFFFFF00u, 256u, 6},
      // 495 ticks is 5.5 ms exactly and rounds up; a tick short it would round down.
      {0xFFFFFF11u, 256u, 6},
      {0xFFFFFF12u, 256u, 5},
  };
  for (const Case& c : cases) {
    ManualClock clock(kTimingStartMs * 1000);
    VCMTimestampExtrapolator extrapolator(&clock);
    extrapolator.Update(kTimingStartMs, c.before);
    EXPECT_EQ(extrapolator.ExtrapolateLocalTime(c.after), kTimingStartMs + c.expected_ms)
        << std::hex << c.before;
    // Asking changes nothing: the same answer again, and the learnt mapping goes on.
    EXPECT_EQ(extrapolator.ExtrapolateLocalTime(c.after), kTimingStartMs + c.expected_ms);
  }

  // A stream at 30 frames per second running over the wrap keeps its mapping.
  ManualClock clock(kTimingStartMs * 1000);
  VCMTimestampExtrapolator extrapolator(&clock);
  uint32_t timestamp = 0xFFFFFFFFu - 40 * 3000u;
  int64_t now_us = kTimingStartMs * 1000;
  for (int i = 0; i < 80; ++i) {
    extrapolator.Update(now_us / 1000, timestamp);
    timestamp += 3000;
    now_us += 33333;
  }
  EXPECT_NEAR(static_cast<double>(extrapolator.ExtrapolateLocalTime(timestamp)),
              static_cast<double>(now_us / 1000), 1.0);
}

TEST(VCMTimestampExtrapolator, ALongPauseStartsAgainAndReorderedSamplesAreDropped) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTimestampExtrapolator extrapolator(&clock);
  for (int i = 0; i < 10; ++i) extrapolator.Update(kTimingStartMs + i * 100, 9000u * i);
  EXPECT_NEAR(static_cast<double>(extrapolator.ExtrapolateLocalTime(9000u * 10)),
              static_cast<double>(kTimingStartMs + 1000), 1.0);
  // An older timestamp than the last one changes nothing.
  extrapolator.Update(kTimingStartMs + 950, 9000u * 3);
  EXPECT_NEAR(static_cast<double>(extrapolator.ExtrapolateLocalTime(9000u * 10)),
              static_cast<double>(kTimingStartMs + 1000), 1.0);
  // After more than 10 s without a sample the mapping is learnt again from the next one.
  const int64_t later = kTimingStartMs + 950 + 10001;
  extrapolator.Update(later, 5000000);
  EXPECT_EQ(extrapolator.ExtrapolateLocalTime(5000000), later);
}

// The primary and the dual timing share one extrapolator: updates and extrapolations from
// several threads at once. Meant for a ThreadSanitizer build as well: scripts/tsan.sh builds
// one and runs this case among the threaded ones.
TEST(VCMTiming, SharedExtrapolatorTakesConcurrentUpdatesAndExtrapolations) {
  ManualClock clock(kTimingStartMs * 1000);
  VCMTiming primary(&clock, 7, 1);
  VCMTiming dual(&clock, 7, 2, &primary);
  std::atomic<bool> start{false};
  std::atomic<int64_t> bad{0};
  const int kRounds = 2000;
  // Both timings feed one stream through the shared extrapolator: each sample is the next frame
  // of it (30 fps), whichever thread delivers it, so the mapping stays one consistent clock.
  std::atomic<int> next_frame{0};
  auto updater = [&](VCMTiming* timing) {
    while (!start) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      const int n = next_frame++;
      timing->IncomingTimestamp(static_cast<uint32_t>(n) * 3000u, kTimingStartMs + n * 33);
    }
  };
  auto reader = [&](VCMTiming* timing) {
    while (!start) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      const int64_t render = timing->RenderTimeMs(static_cast<uint32_t>(i) * 3000u, kTimingStartMs);
      if (render < kTimingStartMs - 1000 || render > kTimingStartMs + 100000) ++bad;
      timing->UpdateCurrentDelay(static_cast<uint32_t>(i) * 3000u);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(updater, &primary);
  threads.emplace_back(updater, &dual);
  threads.emplace_back(reader, &primary);
  threads.emplace_back(reader, &dual);
  start = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace TavroRTC
