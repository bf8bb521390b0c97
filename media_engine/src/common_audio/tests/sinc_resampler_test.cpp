/*
 * Drives the sinc resampler with synthetic tones and checks its refill pattern, frequency
 * response, convolution arithmetic and fatal preconditions. ToneSource supplies the input through
 * the callback, Pull gathers the output, and the tests compare that output with the source's own
 * formula or with a fitted tone. Input is requested during Resample, so a source has to stay alive
 * as long as its resampler is being pulled.
 */
#include "common_audio/resampler/sinc_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common_audio/resampler/sinc_convolve.h"
#include "system_wrappers/interface/aligned_malloc.h"

#include "tone_fit.h"

namespace {

using tavro_test::Db;
using tavro_test::kPi;
using TavroRTC::SincResampler;

// Hands out a tone of the given frequency at the input rate, block by block, and counts calls.
class ToneSource : public TavroRTC::SincResamplerCallback {
 public:
  ToneSource(double frequency, double rate, double amplitude)
      : frequency_(frequency), rate_(rate), amplitude_(amplitude) {}
  void Run(int frames, float* destination) override {
    // position_ carries over from call to call, so the tone keeps its phase across block borders.
    for (int i = 0; i < frames; ++i) destination[i] = static_cast<float>(Sample(position_++));
    ++calls_;
  }
  // Takes an absolute index and leaves position_ alone, so a test can ask for the ideal value of
  // an output without disturbing the stream.
  double Sample(long n) const { return amplitude_ * std::sin(2 * kPi * frequency_ * n / rate_); }
  int calls() const { return calls_; }

 private:
  const double frequency_, rate_, amplitude_;
  long position_ = 0;
  int calls_ = 0;
};

// Appends whole chunks only, so the result can be longer than total when chunk does not divide it.
// A chunk of 0 would never end the loop.
std::vector<double> Pull(SincResampler* resampler, int total, int chunk) {
  std::vector<double> out;
  std::vector<float> buffer(chunk);
  while (static_cast<int>(out.size()) < total) {
    resampler->Resample(chunk, buffer.data());
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  return out;
}

TEST(SincResampler, BlockSizeGrowsToTheRequestAfterTheFirstRefill) {
  ToneSource source(1000, 16000, 0.5);
  SincResampler resampler(1.0, 160, &source);
  EXPECT_EQ(resampler.ChunkFrames(), 144) << "the first load leaves half a kernel of history";
  EXPECT_EQ(source.calls(), 0) << "nothing is asked for before the first output";
  float out[160];
  resampler.Resample(144, out);
  EXPECT_EQ(source.calls(), 1);
  EXPECT_EQ(resampler.ChunkFrames(), 144);
  // Output 145 forces the second refill. The 1 + 159 frames then use up exactly the 160 of that
  // block, so no third call follows.
  resampler.Resample(1, out);
  EXPECT_EQ(source.calls(), 2);
  EXPECT_EQ(resampler.ChunkFrames(), 160);
  resampler.Resample(159, out);
  EXPECT_EQ(source.calls(), 2) << "one block yields ChunkFrames outputs";
  resampler.Resample(0, out);
  EXPECT_EQ(source.calls(), 2);

  SincResampler down(2.0, 480, &source);
  // The first load leaves 480 - 16 = 464 usable input frames, and at two inputs per output that
  // makes 232.
  EXPECT_EQ(down.ChunkFrames(), 232);
}

TEST(SincResampler, AtRatioOneLowPassesWithoutDelay) {
  const double rate = 16000;
  // Half the Nyquist frequency passes unchanged: unit gain, the same samples, no delay.
  ToneSource pass_source(rate / 4, rate, 0.5);
  SincResampler pass(1.0, 160, &pass_source);
  const std::vector<double> out = Pull(&pass, 1600, 160);
  // Past the first half kernel, whose taps still reach the silence before the tone.
  for (int n = SincResampler::kKernelSize / 2; n < 1600; ++n) {
    ASSERT_NEAR(out[n], pass_source.Sample(n), 1e-4) << n;
  }
  const tavro_test::Fit fit = tavro_test::FitTones(out, 0, {rate / 4}, rate);
  EXPECT_NEAR(Db(fit.amplitude[0] / 0.5), 0.0, 0.05);

  // 0.97 of the Nyquist frequency lies above the 0.9 cut-off.
  ToneSource stop_source(0.97 * rate / 2, rate, 0.5);
  // The tone sits at 0.97 x 8000 = 7760 Hz, the cut-off at 0.9 x 8000 = 7200 Hz.
  SincResampler stop(1.0, 160, &stop_source);
  const std::vector<double> stopped = Pull(&stop, 1600, 160);
  const tavro_test::Fit stop_fit = tavro_test::FitTones(stopped, 160, {0.97 * rate / 2}, rate);
  EXPECT_LT(Db(stop_fit.amplitude[0] / 0.5), -12.0);
}

TEST(SincResampler, ConvertsA1kHzToneTo48kHzCleanly) {
  // Each request is 10 ms at its input rate, which matches 480 output frames at 48 kHz.
  struct Case {
    double in_rate;
    int request;
  } cases[] = {{16000, 160}, {44100, 441}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_rate);
    const double out_rate = 48000;
    ToneSource source(1000, c.in_rate, 0.5);
    SincResampler resampler(c.in_rate / out_rate, c.request, &source);
    // 10 ms blocks, as the push resampler asks for them; one second.
    const std::vector<double> out = Pull(&resampler, 48000, 480);
    const tavro_test::Fit fit = tavro_test::FitTones(out, 480, {1000}, out_rate);
    EXPECT_NEAR(Db(fit.amplitude[0] / 0.5), 0.0, 0.1);
    // 0.5 / sqrt(2) is the RMS of the tone itself, so the limit is relative to the signal.
    EXPECT_LT(Db(fit.residual_rms / (0.5 / std::sqrt(2.0))), -50.0);
  }
}

TEST(SincResampler, EveryConvolutionVariantMatchesDoublePrecision) {
  const int n = SincResampler::kKernelSize;
  // Holds two kernels back to back, the second at kernels + n. The input gets one spare float so
  // that odd trials can start one element later.
  float* kernels = static_cast<float*>(TavroRTC::AllocateAligned(2 * n * sizeof(float), 32));
  float* input = static_cast<float*>(TavroRTC::AllocateAligned((n + 1) * sizeof(float), 32));
  std::mt19937 rng(213);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int trial = 0; trial < 200; ++trial) {
    for (int i = 0; i < 2 * n; ++i) kernels[i] = dist(rng);
    for (int i = 0; i <= n; ++i) input[i] = dist(rng);
    const double factor = (trial % 10) / 10.0;
    const float* in = input + (trial & 1);  // aligned and unaligned input
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
      s1 += double(in[i]) * kernels[i];
      s2 += double(in[i]) * kernels[n + i];
    }
    // Linear interpolation between the two kernel sums: factor 0 gives s1 alone, 0.5 their mean.
    const double expected = (1 - factor) * s1 + factor * s2;
    ASSERT_NEAR(TavroRTC::sinc::Convolve(in, kernels, kernels + n, factor), expected, 1e-5);
    // The AVX2 variant is called directly, so the CPU check must come first or the test would
    // crash on older machines.
    if (TavroRTC::sinc::HasAvx2Fma()) {
      ASSERT_NEAR(TavroRTC::sinc::ConvolveAvx2(in, kernels, kernels + n, factor), expected, 1e-5);
    }
  }
  TavroRTC::FreeAligned(kernels);
  TavroRTC::FreeAligned(input);
}

TEST(SincResampler, BlocksOfTheKernelSizeOrLessAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ToneSource source(1000, 16000, 0.5);
  // 48 - 16 = 32 frames equals the kernel size, and the check demands strictly more.
  EXPECT_DEATH(SincResampler(1.0, 48, &source), "Check failed: block_size_ > kKernelSize");
  EXPECT_DEATH(SincResampler(1.0, 0, &source), "Check failed: request_frames_ > 0");
  EXPECT_DEATH(SincResampler(1.0, -5, &source), "Check failed: request_frames_ > 0");
}

}  // namespace
