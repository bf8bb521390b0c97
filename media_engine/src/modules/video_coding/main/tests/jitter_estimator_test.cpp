// The inter-frame delay, the RTT filter and the Kalman jitter estimator against their edge
// cases, and a seeded fuzz of network-driven delays and sizes that must never stop the process.
#include "modules/video_coding/main/source/jitter_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "modules/video_coding/main/source/inter_frame_delay.h"
#include "modules/video_coding/main/source/rtt_filter.h"

namespace TavroRTC {
namespace {

TEST(VCMInterFrameDelay, DelaysAcrossBothWraps) {
  struct Step {
    uint32_t timestamp;
    int64_t wall_clock;
    bool sample;
    int64_t delay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first frame only stores", {{1000, 5000, true, 0}}},
      {"3000 ticks in 40 ms: 7 ms late", {{1000, 5000, true, 0}, {4000, 5040, true, 7}}},
      {"forward wrap", {{0xFFFFFFFFu - 1499, 5000, true, 0}, {1500, 5040, true, 7}}},
      {"backward wrap gives no sample", {{1500, 5000, true, 0}, {0xFFFFFFFFu - 1499, 5040, false, 0}}},
      {"reordered frame", {{9000, 5000, true, 0}, {6000, 5040, false, 0}}},
  };
  for (const Case& c : cases) {
    VCMInterFrameDelay delay(0);
    for (const Step& step : c.steps) {
      int64_t got = -1;
      EXPECT_EQ(step.sample, delay.CalculateDelay(step.timestamp, &got, step.wall_clock)) << c.name;
      EXPECT_EQ(step.delay, got) << c.name;
    }
  }
}

TEST(VCMRttFilter, CapsSamplesIgnoresLeadingZerosAndFollowsJumps) {
  VCMRttFilter filter;
  filter.Update(0);
  EXPECT_EQ(0u, filter.RttMs());
  filter.Update(5000);
  EXPECT_EQ(3000u, filter.RttMs());

  VCMRttFilter jumps;
  for (int i = 0; i < 30; ++i) jumps.Update(i % 2 ? 210 : 190);
  const double settled = jumps.AverageRtt();
  // Four samples far below, one on the other side: the count starts again.
  for (int i = 0; i < 4; ++i) jumps.Update(50);
  EXPECT_DOUBLE_EQ(settled, jumps.AverageRtt()) << "a jump in progress leaves the average";
  jumps.Update(400);
  for (int i = 0; i < 4; ++i) jumps.Update(50);
  EXPECT_GT(jumps.AverageRtt(), 150.0);
  jumps.Update(50);
  EXPECT_DOUBLE_EQ(50.0, jumps.AverageRtt()) << "five in a row replace the average";
}

TEST(VCMJitterEstimator, FirstFiveSizesOnlyAccumulate) {
  VCMJitterEstimator estimator;
  const uint32_t sizes[] = {1000, 2000, 3000, 4000, 5000};
  for (uint32_t size : sizes) {
    estimator.UpdateEstimate(0, size);
    EXPECT_NE(3000.0, estimator.AverageFrameSize());
  }
  EXPECT_EQ(5u, estimator.FrameSizeCount());
  estimator.UpdateEstimate(0, 3000);
  // The mean of the five, then the filter's step with the sixth (equal to it).
  EXPECT_DOUBLE_EQ(3000.0, estimator.AverageFrameSize());
  EXPECT_EQ(6u, estimator.FrameSizeCount());
}

TEST(VCMJitterEstimator, RttAddsOnlyFromTheThirdNackedFrame) {
  VCMJitterEstimator estimator;
  estimator.UpdateRtt(100);
  const uint32_t base = estimator.GetJitterEstimate(1.0);
  estimator.FrameNacked();
  estimator.FrameNacked();
  EXPECT_EQ(base, estimator.GetJitterEstimate(1.0));
  estimator.FrameNacked();
  EXPECT_EQ(base + 100, estimator.GetJitterEstimate(1.0));
  EXPECT_EQ(base, estimator.GetJitterEstimate(0.0));
  estimator.ResetNackCount();
  EXPECT_EQ(base, estimator.GetJitterEstimate(1.0));
}

TEST(VCMJitterEstimator, SteadyStreamGivesALowEstimateAndJitterRaisesIt) {
  VCMJitterEstimator steady;
  VCMJitterEstimator jittery;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 30.0);
  for (int i = 0; i < 400; ++i) {
    steady.UpdateEstimate(0, 5000);
    jittery.UpdateEstimate(static_cast<int64_t>(noise(rng)), 5000);
  }
  EXPECT_LE(steady.GetJitterEstimate(1.0), 12u);
  EXPECT_GT(jittery.GetJitterEstimate(1.0), 30u);
  EXPECT_EQ(0, steady.resets());
}

TEST(VCMJitterEstimator, FuzzedDelaysAndSizesNeverStopTheProcess) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 20; ++round) {
    VCMJitterEstimator estimator;
    for (int i = 0; i < 5000; ++i) {
      int64_t delay = 0;
      uint32_t size = 0;
      switch (rng() % 4) {
        case 0:  // wild network values
          delay = static_cast<int64_t>(rng());
          size = static_cast<uint32_t>(rng());
          break;
        case 1:
          delay = static_cast<int64_t>(rng() % 200001) - 100000;
          size = static_cast<uint32_t>(rng() % 4000001);
          break;
        case 2:  // extremes
          delay = (rng() % 2) ? INT64_MAX / 2 : -(INT64_MAX / 2);
          size = (rng() % 2) ? 0xFFFFFFFFu : 1;
          break;
        default:
          delay = static_cast<int64_t>(rng() % 100);
          size = 1000 + static_cast<uint32_t>(rng() % 5000);
          break;
      }
      estimator.UpdateEstimate(delay, size, rng() % 3 == 0);
      if (rng() % 50 == 0) estimator.UpdateRtt(static_cast<uint32_t>(rng()));
      const uint32_t estimate = estimator.GetJitterEstimate(1.0);
      ASSERT_LE(estimate, 10000u + 10u + 3000u);
      ASSERT_TRUE(std::isfinite(estimator.Slope()));
      ASSERT_GE(estimator.NoiseVariance(), 1.0);
    }
  }
}

}  // namespace
}  // namespace TavroRTC
