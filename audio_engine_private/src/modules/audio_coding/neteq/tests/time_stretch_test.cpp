/*
 * Tests the two time stretchers, one shortening a block of audio by about a pitch period and one
 * lengthening it, mostly at 8, 16, 32 and 48 kHz. Synthetic signals with a known period go through
 * Process, and the reported change, the output length and the smoothness of the edit are checked
 * against that period. Further tests probe the conditions that decide whether an edit happens:
 * input length, samples already played, correlation, signal level and the background noise
 * estimate. Lengths are mostly written as a count at 8 kHz times fs_mult, so one expression covers
 * the rates.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/audio_coding/neteq/accelerate.h"
#include "modules/audio_coding/neteq/preemptive_expand.h"
#include "modules/audio_coding/neteq/tests/dsp_test_util.h"

namespace TavroRTC {
namespace {

using test::Samples;

// Exposes the decision so that exact correlation values can be tried.
class AccelerateProbe : public Accelerate {
 public:
  using Accelerate::Accelerate;
  using Accelerate::CheckCriteriaAndStretch;
};

// The stretch decision takes no argument for the samples already played; it relies on what an
// earlier Process call left behind. Tests therefore call Process with the wanted old data before
// they call CheckCriteriaAndStretch on this class.
class PreemptiveExpandProbe : public PreemptiveExpand {
 public:
  using PreemptiveExpand::PreemptiveExpand;
  using PreemptiveExpand::CheckCriteriaAndStretch;
};

const int kRates[] = {8000, 16000, 32000, 48000};

// The period found equals P or 2P within +-2 fs_mult, the length changes by it, and the edit
// leaves no jump larger than 3 times the signal's typical step.
void ExpectCleanEdit(const std::vector<int16_t>& in, const AudioMultiVector& out, size_t change,
                     size_t period, int fs_mult, bool shorter, const char* what) {
  // Signed values are needed here, since a change slightly below the period would wrap in size_t
  // arithmetic. At 48 kHz with a period of 300 the slack is 12, so 288 to 312 and 588 to 612 pass.
  // Two periods are as good as one, because the signal repeats after both.
  const int p = static_cast<int>(change);
  const int slack = 2 * fs_mult;
  EXPECT_TRUE(std::abs(p - static_cast<int>(period)) <= slack ||
              std::abs(p - 2 * static_cast<int>(period)) <= slack)
      << what << " change " << change << " period " << period;
  EXPECT_EQ(shorter ? in.size() - change : in.size() + change, out.Size()) << what;
  const std::vector<int16_t> y = Samples(out[0]);
  EXPECT_LE(test::MaxAbsDiff(y), 3 * test::RmsDiff(in)) << what;
}

TEST(Accelerate, RemovesOnePeriodOfAPeriodicSignalAtEveryRate) {
  for (int rate : kRates) {
    const int fs_mult = rate / 8000;
    // At 16 kHz this is a period of 100 in 480 samples, so the 30 ms block holds 4.8 periods.
    const size_t period = static_cast<size_t>(50 * fs_mult);  // 160 Hz
    const std::vector<int16_t> in = test::Periodic(period, static_cast<size_t>(240 * fs_mult));
    BackgroundNoise bgn(1);
    std::unique_ptr<Accelerate> accelerate(AccelerateFactory().Create(rate, 1, bgn));
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(TimeStretch::kStretched,
              accelerate->Process(in.data(), in.size(), &out, &change))
        << rate;
    ExpectCleanEdit(in, out, change, period, fs_mult, true, "accelerate");
  }
}

TEST(PreemptiveExpand, InsertsOnePeriodOfAPeriodicSignalAtEveryRate) {
  for (int rate : kRates) {
    const int fs_mult = rate / 8000;
    const size_t period = static_cast<size_t>(50 * fs_mult);
    const std::vector<int16_t> in = test::Periodic(period, static_cast<size_t>(240 * fs_mult));
    BackgroundNoise bgn(1);
    std::unique_ptr<PreemptiveExpand> expand(
        PreemptiveExpandFactory().Create(rate, 1, bgn, 5 * fs_mult));
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(TimeStretch::kStretched,
              expand->Process(in.data(), in.size(), 10 * fs_mult, &out, &change))
        << rate;
    ExpectCleanEdit(in, out, change, period, fs_mult, false, "preemptive expand");
    // What was already played is untouched.
    for (int i = 0; i < 10 * fs_mult; ++i) ASSERT_EQ(in[i], out[0][i]) << rate;
  }
}

TEST(TimeStretch, SilenceIsStretchedQuietly) {
  for (int rate : kRates) {
    const int fs_mult = rate / 8000;
    const std::vector<int16_t> silence(static_cast<size_t>(240 * fs_mult), 0);
    BackgroundNoise bgn(1);
    Accelerate accelerate(rate, 1, bgn);
    AudioMultiVector out(1);
    size_t change = 0;
    EXPECT_EQ(TimeStretch::kStretchedQuiet,
              accelerate.Process(silence.data(), silence.size(), &out, &change));
    // Silence has no period of its own, so the test asks for a minimum of 2.5 ms instead of an
    // exact change and then checks that the output length agrees with whatever was reported.
    EXPECT_GE(change, static_cast<size_t>(20 * fs_mult));
    EXPECT_EQ(silence.size() - change, out.Size());

    PreemptiveExpand expand(rate, 1, bgn, 5 * fs_mult);
    AudioMultiVector grown(1);
    EXPECT_EQ(TimeStretch::kStretchedQuiet,
              expand.Process(silence.data(), silence.size(), 0, &grown, &change));
    EXPECT_EQ(silence.size() + change, grown.Size());
  }
}

// Pins the shortest accepted input: 238 * fs_mult samples fail and 239 * fs_mult pass, just under
// 30 ms. On an error the output must still be the complete input, so that no audio is lost.
TEST(TimeStretch, ShortOrMostlyPlayedInputIsPassedThroughWithAnError) {
  for (int rate : kRates) {
    const int fs_mult = rate / 8000;
    const size_t period = static_cast<size_t>(50 * fs_mult);
    BackgroundNoise bgn(1);
    Accelerate accelerate(rate, 1, bgn);
    PreemptiveExpand expand(rate, 1, bgn, 5 * fs_mult);
    struct Case {
      size_t length;
      size_t old_data;
      bool error;
    };
    const Case cases[] = {
        {static_cast<size_t>(238 * fs_mult), 0, true},
        {static_cast<size_t>(239 * fs_mult), 0, false},
        // Pre-emptive expand only: nearly everything already played.
        {static_cast<size_t>(240 * fs_mult), static_cast<size_t>(235 * fs_mult), true},
    };
    for (const Case& c : cases) {
      const std::vector<int16_t> in = test::Periodic(period, c.length);
      // A start value of 99 shows that a failing accelerate call really writes 0 to the change.
      size_t change = 99;
      // Accelerate has no parameter for played samples, so the case with old data applies to the
      // expander alone.
      if (c.old_data == 0) {
        AudioMultiVector out(1);
        const auto r = accelerate.Process(in.data(), in.size(), &out, &change);
        EXPECT_EQ(c.error, r == TimeStretch::kStretchError) << rate << " " << c.length;
        if (c.error) {
          EXPECT_EQ(in, Samples(out[0]));
          EXPECT_EQ(0u, change);
        }
      }
      AudioMultiVector out(1);
      const auto r = expand.Process(in.data(), in.size(), c.old_data, &out, &change);
      EXPECT_EQ(c.error, r == TimeStretch::kStretchError) << rate << " " << c.length;
      if (c.error) {
        EXPECT_EQ(in, Samples(out[0]));
      }
    }
  }
}

TEST(TimeStretch, CorrelationThresholdDecidesForActiveSpeech) {
  const int rate = 16000;
  const std::vector<int16_t> in = test::Periodic(100, 480);
  BackgroundNoise bgn(1);
  AccelerateProbe accelerate(rate, 1, bgn);
  PreemptiveExpandProbe expand(rate, 1, bgn, 10);
  struct Case {
    int16_t correlation;
    bool active;
    TimeStretch::ReturnCodes expected;
  };
  // The threshold, read back further down as 14746, has to be exceeded: an equal correlation is
  // refused and 14747 is enough. Without active speech even a correlation of 0 leads to a stretch.
  const Case cases[] = {{14746, true, TimeStretch::kNotStretched},
                        {14747, true, TimeStretch::kStretched},
                        {0, false, TimeStretch::kStretchedQuiet}};
  for (const Case& c : cases) {
    AudioMultiVector out(1);
    EXPECT_EQ(c.expected, accelerate.CheckCriteriaAndStretch(in.data(), in.size(), 100,
                                                             c.correlation, c.active, &out))
        << c.correlation;
    EXPECT_EQ(c.expected == TimeStretch::kNotStretched ? in.size() : in.size() - 100, out.Size());

    // Pre-emptive expand with little played data decides the same way.
    AudioMultiVector grown(1);
    size_t change = 0;
    // This call sets the played length to 0 for the decision below; its own outcome matters only
    // in that it must not be an error.
    ASSERT_NE(TimeStretch::kStretchError,
              expand.Process(in.data(), in.size(), 0, &grown, &change));
    AudioMultiVector decided(1);
    EXPECT_EQ(c.expected, expand.CheckCriteriaAndStretch(in.data(), in.size(), 100,
                                                         c.correlation, c.active, &decided));
  }
  // With more than 15 ms already played, active speech is never expanded.
  AudioMultiVector out(1);
  size_t change = 0;
  // At 16 kHz 15 ms are 240 samples, so 241 is the first count beyond the limit. The correlation
  // of 16384 used next is far above the threshold, which leaves the played samples as the reason
  // for the refusal.
  expand.Process(in.data(), in.size(), 241, &out, &change);
  AudioMultiVector decided(1);
  EXPECT_EQ(TimeStretch::kNotStretched,
            expand.CheckCriteriaAndStretch(in.data(), in.size(), 100, 16384, true, &decided));

  // Both refused values must leave the threshold as it was. After lowering it to 8000, a
  // correlation of 8001, refused before, is enough.
  EXPECT_EQ(-1, accelerate.SetCorrelationThreshold(14747));
  EXPECT_EQ(-1, accelerate.SetCorrelationThreshold(-1));  // 65535 as unsigned
  EXPECT_EQ(14746, accelerate.correlation_threshold());
  EXPECT_EQ(0, accelerate.SetCorrelationThreshold(8000));
  AudioMultiVector lowered(1);
  EXPECT_EQ(TimeStretch::kStretched,
            accelerate.CheckCriteriaAndStretch(in.data(), in.size(), 100, 8001, true, &lowered));
}

TEST(TimeStretch, FullScaleSpeechIsActive) {
  // Two loud periods of about 400 samples at 48 kHz have energies above 2^30 each; their sum
  // still says speech, so accelerate reports it and pre-emptive expand with more than 15 ms
  // played leaves it alone.
  const int rate = 48000;
  const size_t period = 400;
  std::vector<int16_t> in(1440);
  // A square wave with 200 samples high and 200 low, equally far from zero. Two energies above
  // 2^30 add up to more than 2^31, which a signed 32-bit sum cannot hold, so a wrapped sum could
  // pass for silence.
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i % period) < period / 2 ? 32767 : -32767;
  BackgroundNoise bgn(1);
  Accelerate accelerate(rate, 1, bgn);
  AudioMultiVector out(1);
  size_t change = 0;
  EXPECT_EQ(TimeStretch::kStretched, accelerate.Process(in.data(), in.size(), &out, &change));
  // The tolerance of 12 is the same 2 * fs_mult that ExpectCleanEdit allows at 48 kHz.
  EXPECT_NEAR(static_cast<double>(period), static_cast<double>(change), 12.0);

  PreemptiveExpand expand(rate, 1, bgn, 30);
  AudioMultiVector grown(1);
  // 800 samples are about 16.7 ms, past the 720 that make 15 ms at this rate.
  EXPECT_EQ(TimeStretch::kNotStretched,
            expand.Process(in.data(), in.size(), 800, &grown, &change));
  EXPECT_EQ(0u, change);
  EXPECT_EQ(in, Samples(grown[0]));
}

TEST(TimeStretch, NoiseBelowTheEstimateIsNotSpeech) {
  // A periodic signal is speech against the fixed 75000 before there is an estimate, and not
  // once the estimated noise is more than an eighth of its power.
  const int rate = 8000;
  const std::vector<int16_t> noise = test::WhiteNoise(256, 600.0);
  const std::vector<int16_t> in = test::Periodic(50, 240, 2500.0);
  BackgroundNoise bgn(1);
  Accelerate accelerate(rate, 1, bgn);
  AudioMultiVector out(1);
  size_t change = 0;
  EXPECT_EQ(TimeStretch::kStretched, accelerate.Process(in.data(), in.size(), &out, &change));

  SyncBuffer sync(1, 256);
  test::FillHistory(&sync, noise);
  PostDecodeVad vad;  // not running: noise below the update threshold is modelled
  // The stretcher was built before this estimate and is not rebuilt, so the changed result below
  // depends on it seeing the updated noise object. The input is the same in both calls.
  bgn.Estimate(sync, vad);
  // Without this check a quiet result could not be put down to the noise estimate.
  ASSERT_TRUE(bgn.initialized());
  AudioMultiVector quiet(1);
  EXPECT_EQ(TimeStretch::kStretchedQuiet,
            accelerate.Process(in.data(), in.size(), &quiet, &change));
}

TEST(TimeStretch, StereoEditsBothChannelsAlike) {
  const int rate = 16000;
  const std::vector<int16_t> mono = test::Periodic(100, 480);
  std::vector<int16_t> stereo;
  for (int16_t v : mono) stereo.push_back(v), stereo.push_back(static_cast<int16_t>(v / 2));
  BackgroundNoise bgn(2);
  Accelerate accelerate(rate, 2, bgn);
  AudioMultiVector out(2);
  size_t change = 0;
  EXPECT_EQ(TimeStretch::kStretched,
            accelerate.Process(stereo.data(), stereo.size(), &out, &change));
  // Process receives the total of 960 interleaved samples, while the change and out.Size() count
  // samples per channel.
  ASSERT_EQ(mono.size() - change, out.Size());
  // The second channel was made as half the first, so cutting the channels at different places
  // would break the ratio. The tolerance of 1 covers the rounding of the halves.
  for (size_t i = 0; i < out.Size(); ++i) EXPECT_NEAR(out[0][i] / 2, out[1][i], 1) << i;
}

}  // namespace
}  // namespace TavroRTC
