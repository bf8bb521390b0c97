/*
 * Drives the speech enhancer of the render side through its public calls. Capture noise estimates
 * go in through SetNoiseEstimate, wait in a bounded queue, and are folded into the noise power
 * once ProcessRenderAudio gets a chunk with the configured rate and channel count. An estimate
 * must therefore be queued before the chunk that is meant to use it. The tests pin the ratio
 * formula, the queue, the fatal and the traced errors, and the ratio reached with real speech.
 */
#include "modules/audio_processing/intelligibility/intelligibility_enhancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "speech_fixture.h"
#include "system_wrappers/tests/test_helpers.h"

namespace {

using TavroRTC::IntelligibilityEnhancer;

// 256 / 2 + 1 bins; the same transform size gives the factor 128 used for the speech power in the
// last test.
const size_t kIeBins = 129;

TEST(IntelligibilityEnhancer, TargetRatioFollowsTheSnrOnlyInRealNoise) {
  struct Case {
    float snr, noise, target;
  };
  // At a noise power of 2e9 an SNR of 4 gives 7.6, while a very high and a very low SNR give the
  // end values 1 and 8. The last two rows keep the SNR of 4 and lower the noise, which brings the
  // ratio back to 1.
  const Case cases[] = {
      {4.f, 2e9f, 7.6f}, {1000.f, 2e9f, 1.f}, {0.01f, 2e9f, 8.f}, {4.f, 1e9f, 1.f}, {4.f, 0.f, 1.f}};
  for (const Case& c : cases) {
    EXPECT_NEAR(c.target, IntelligibilityEnhancer::TargetRatio(c.snr, c.noise), 1e-5f)
        << c.snr << " " << c.noise;
  }
}

TEST(IntelligibilityEnhancer, QueueKeepsFiveEstimatesInOrderAndDropsTheSixth) {
  IntelligibilityEnhancer enhancer(16000, 1, kIeBins);
  EXPECT_EQ(kIeBins, enhancer.num_freqs());
  enhancer.set_enabled(true);
  for (int i = 1; i <= 6; ++i) {
    // The slots start out as zeros and are swapped with the caller's vector, so an accepted
    // estimate comes back as zeros. The sixth finds no free slot and keeps its own value.
    std::vector<float> estimate(kIeBins, static_cast<float>(i));
    enhancer.SetNoiseEstimate(&estimate);
    // The caller gets a slot's earlier vector back.
    EXPECT_EQ(std::vector<float>(kIeBins, i <= 5 ? 0.f : 6.f), estimate) << i;
  }
  std::vector<float> chunk(160, 0.f);
  float* channels[1] = {chunk.data()};
  enhancer.ProcessRenderAudio(channels, 16000, 1);
  // Five updates with decay 0.99, oldest first: sum of 0.01 x 0.99^(5 - i) x i^2.
  double expected = 0;
  // The running value goes 0.01, 0.0499, 0.1394, 0.2980, 0.5450. Newest first would end at 0.5332
  // and a kept sixth estimate at about 0.90, so the tolerance tells both mistakes apart.
  for (int i = 1; i <= 5; ++i) expected = 0.99 * expected + 0.01 * i * i;
  EXPECT_NEAR(expected, enhancer.noise_power()[0], 1e-5);
}

// Misuse ends the process with the check that names it.
TEST(IntelligibilityEnhancer, MismatchedSizesAreFatalChecks) {
  IntelligibilityEnhancer enhancer(16000, 1, kIeBins);
  enhancer.set_enabled(true);
  std::vector<float> short_estimate(kIeBins - 1, 0.f);
  // The statement dies in a child process, so the enhancer in this process stays usable for the
  // second check.
  EXPECT_DEATH(enhancer.SetNoiseEstimate(&short_estimate),
               "noise.size\\(\\) == num_noise_bins_");
  std::vector<std::complex<float>> spectrum(kIeBins);
  const std::complex<float>* in[1] = {spectrum.data()};
  std::complex<float>* out[1] = {spectrum.data()};
  EXPECT_DEATH(enhancer.OnSpectrum(in, 1, kIeBins - 1, 1, out), "freqs_ == frames");
}

TEST(IntelligibilityEnhancer, WrongLayoutIsReportedAndLeftAlone) {
  IntelligibilityEnhancer enhancer(16000, 1, kIeBins);
  enhancer.set_enabled(true);
  std::vector<float> estimate(kIeBins, 1e5f);
  enhancer.SetNoiseEstimate(&estimate);
  TavroRTC::test::TraceLines trace;
  // 320 samples serve both wrong calls: one channel of 10 ms at 32 kHz, or two channels of 160 at
  // 16 kHz.
  std::vector<float> chunk(320, 1000.f);
  float* channels[2] = {chunk.data(), chunk.data() + 160};
  enhancer.ProcessRenderAudio(channels, 32000, 1);
  enhancer.ProcessRenderAudio(channels, 16000, 2);
  EXPECT_EQ(1, trace.Count(
                   "Error in Intelligibility Enhancement, sample_rate_hz_(16000) != "
                   "sample_rate_hz(32000)"));
  EXPECT_EQ(1, trace.Count(
                   "Error in Intelligibility Enhancement, num_render_channels_(1) != "
                   "num_channels(2)"));
  EXPECT_EQ(0.f, enhancer.noise_power()[0]) << "the queued estimate waits for a good chunk";
  enhancer.ProcessRenderAudio(channels, 16000, 1);
  EXPECT_GT(enhancer.noise_power()[0], 0.f);
}

// Render speech against capture noise: white-noise estimates 5 dB below the speech power raise
// the ratio; a silent capture side keeps it at 1. The render samples pass untouched.
TEST(IntelligibilityEnhancer, RatioRisesInNoiseAndStaysAtOneInSilence) {
  std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GE(speech.size(), 16000u * 3);
  // Clear-speech power per block, as the transform sees it: about (N / 2) x the windowed energy.
  double energy = 0;
  for (int16_t v : speech) energy += static_cast<double>(v) * v;
  const double mean_square = energy / speech.size();
  const double clear_sum = 128.0 * 128.0 * mean_square;
  // Solves 129 x bin_value^2 = clear_sum / 10^0.5, since the enhancer squares the estimates it is
  // given. With a mean square of 1e6, clear_sum is 1.64e10 and bin_value about 6340.
  const float bin_value = static_cast<float>(std::sqrt(clear_sum / std::pow(10.0, 0.5) / kIeBins));

  for (bool noisy : {true, false}) {
    IntelligibilityEnhancer enhancer(16000, 1, kIeBins);
    enhancer.set_enabled(true);
    std::vector<float> chunk(160);
    float* channels[1] = {chunk.data()};
    bool above_two = false;
    for (size_t k = 0; k < 1000; ++k) {
      // Built anew for each block, because the call swaps the vector's contents away.
      std::vector<float> estimate(kIeBins, noisy ? bin_value : 0.f);
      enhancer.SetNoiseEstimate(&estimate);
      // Wraps before the end so that a full block can be read. For 48000 samples the modulus is
      // 47840, and block 299 starts at 0 again.
      const size_t offset = (k * 160) % (speech.size() - 160);
      for (size_t i = 0; i < 160; ++i) chunk[i] = speech[offset + i];
      enhancer.ProcessRenderAudio(channels, 16000, 1);
      for (size_t i = 0; i < 160; ++i) ASSERT_EQ(static_cast<float>(speech[offset + i]), chunk[i]);
      // Latched over the run, as the ratio may have dropped again by the last block.
      above_two = above_two || enhancer.compression_ratio() > 2.f;
    }
    if (noisy) {
      EXPECT_TRUE(above_two) << "ratio " << enhancer.compression_ratio();
      double clear = 0;
      for (float p : enhancer.clear_power()) clear += p;
      EXPECT_GT(clear, 0.0) << "render speech was detected";
    } else {
      EXPECT_EQ(1, static_cast<int>(enhancer.compression_ratio() + 0.499f));
      EXPECT_EQ(1.f, enhancer.compression_ratio());
    }
  }
}

}  // namespace
