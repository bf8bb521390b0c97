// The inter-frame delay, the RTT filter and the Kalman jitter estimator against their edge
// cases, and a seeded fuzz of network-driven delays and sizes that must never stop the process.
#include "modules/video_coding/main/source/jitter_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "modules/video_coding/main/source/inter_frame_delay.h"
#include "modules/video_coding/main/source/rtt_filter.h"
#include "trace_collector.h"

namespace TavroRTC {

class VCMJitterEstimatorPeer {
 public:
  static double (&Covariance(VCMJitterEstimator* estimator))[2][2] {
    return estimator->theta_cov_;
  }
  // No offset and no mean noise: a frame of unchanged size arriving on time deviates by 0,
  // and, marked incomplete, leaves the noise variance as it is.
  static void CentreOffsetAndNoise(VCMJitterEstimator* estimator) {
    estimator->theta_[1] = 0;
    estimator->avg_noise_ = 0;
  }
};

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

TEST(RttFilter, CapsSamplesIgnoresLeadingZerosAndFollowsJumps) {
  RttFilter filter;
  filter.Update(0);
  EXPECT_EQ(0u, filter.RttMs());
  filter.Update(5000);
  EXPECT_EQ(3000u, filter.RttMs());

  RttFilter jumps;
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

// A peak sample the jump detection holds back still raises the maximum; once the maximum
// stands more than 3.5 standard deviations above the average for five samples in a row, the
// filter drifts back to those five (their maximum and mean).
TEST(RttFilter, FollowsADriftBackFromAPeak) {
  RttFilter filter;
  for (int i = 0; i < 30; ++i) filter.Update(i % 2 ? 210 : 190);
  const double settled = filter.AverageRtt();
  filter.Update(400);
  EXPECT_EQ(400u, filter.RttMs());
  EXPECT_DOUBLE_EQ(settled, filter.AverageRtt()) << "one far sample is a jump in progress";
  const uint32_t back[] = {190, 210, 190, 210, 195};
  for (int i = 0; i < 4; ++i) {
    filter.Update(back[i]);
    EXPECT_EQ(400u, filter.RttMs()) << i;
  }
  filter.Update(back[4]);
  EXPECT_EQ(210u, filter.RttMs());
  EXPECT_DOUBLE_EQ((190.0 + 210 + 190 + 210 + 195) / 5, filter.AverageRtt());
  // Settled again: no further drift while the maximum stays within the band.
  for (int i = 0; i < 20; ++i) filter.Update(i % 2 ? 205 : 195);
  EXPECT_EQ(210u, filter.RttMs());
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

// Frames of a 30 fps stream: sizes around 5000 bytes, a key frame every 30, delays of a few ms.
void FeedStream(VCMJitterEstimator* estimator, int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(-5, 5);
  std::uniform_int_distribution<int> size(4000, 6000);
  for (int i = 0; i < frames; ++i) {
    estimator->UpdateEstimate(delay(rng), i % 30 == 0 ? 30000 : size(rng));
  }
}

// A Kalman update that the covariance leaves degenerate (not positive semi-definite, not
// finite, or h within 1e-9 of 0) starts the estimator afresh: it then runs on exactly as a
// new one fed the same frames.
TEST(VCMJitterEstimator, DegenerateKalmanUpdateResetsAndGoesOn) {
  struct Case {
    const char* name;
    void (*spoil)(double (&cov)[2][2], double sigma);
  };
  const Case cases[] = {
      {"negative slope variance",
       [](double(&cov)[2][2], double) { cov[0][0] = -1.0; }},
      {"negative determinant",
       [](double(&cov)[2][2], double) {
         cov[0][0] = cov[1][1] = 1e-4;
         cov[0][1] = cov[1][0] = 1.0;
       }},
      {"not a number", [](double(&cov)[2][2], double) { cov[1][1] = std::nan(""); }},
      {"infinite", [](double(&cov)[2][2], double) { cov[1][1] = INFINITY; }},
      // With an unchanged frame size h is the offset variance (plus its process noise) + sigma.
      {"h at zero", [](double(&cov)[2][2], double sigma) { cov[1][1] = -sigma - 1e-10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VCMJitterEstimator estimator;
    FeedStream(&estimator, 200, 3);
    ASSERT_EQ(0, estimator.resets());
    estimator.UpdateEstimate(0, 5000);
    ASSERT_EQ(0, estimator.resets());
    VCMJitterEstimatorPeer::CentreOffsetAndNoise(&estimator);
    // sigma of an unchanged frame size: (300 e^0 + 1) standard deviations of the noise.
    const double sigma = 301.0 * std::sqrt(estimator.NoiseVariance());
    c.spoil(VCMJitterEstimatorPeer::Covariance(&estimator), sigma);
    // The same size again, on time: the frame goes to the Kalman update.
    estimator.UpdateEstimate(0, 5000, true);
    EXPECT_EQ(1, estimator.resets());
    EXPECT_DOUBLE_EQ(1.0 / 64000, estimator.Slope());
    EXPECT_DOUBLE_EQ(0.0, estimator.Offset());

    VCMJitterEstimator fresh;
    FeedStream(&estimator, 300, 4);
    FeedStream(&fresh, 300, 4);
    EXPECT_EQ(fresh.GetJitterEstimate(1.0), estimator.GetJitterEstimate(1.0));
    EXPECT_DOUBLE_EQ(fresh.Slope(), estimator.Slope());
    EXPECT_TRUE(std::isfinite(estimator.Offset()));
    EXPECT_LT(estimator.GetJitterEstimate(1.0), 200u);
    EXPECT_EQ(1, estimator.resets());
  }
}

// Frames from the network can force reset after reset: a run of them is traced once, naming
// the failed check, and a later run after clean updates is traced again.
TEST(VCMJitterEstimator, ForcedResetsAreTracedOncePerRun) {
  tavro::test::TraceCollector traces;
  // Only warnings: the estimator's debug lines would fill the trace's queue.
  TavroRTC::Trace::level_filter = TavroRTC::kTraceWarning;
  const std::string kLine = "Jitter estimate reset after a degenerate update";
  VCMJitterEstimator estimator;
  auto force_reset = [&estimator] {
    estimator.UpdateEstimate(0, 5000);
    VCMJitterEstimatorPeer::CentreOffsetAndNoise(&estimator);
    VCMJitterEstimatorPeer::Covariance(&estimator)[0][0] = -1.0;
    estimator.UpdateEstimate(0, 5000, true);
  };
  FeedStream(&estimator, 200, 5);
  for (int i = 0; i < 3; ++i) force_reset();
  ASSERT_EQ(3, estimator.resets());
  EXPECT_EQ(1, traces.Count(kLine)) << traces.Lines(kLine);
  EXPECT_EQ(1, traces.Count("_thetaCov[0][0] >= 0"));

  FeedStream(&estimator, 200, 6);
  ASSERT_EQ(3, estimator.resets());
  force_reset();
  EXPECT_EQ(4, estimator.resets());
  EXPECT_EQ(2, traces.Count(kLine)) << traces.Lines(kLine);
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
