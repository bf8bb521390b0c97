/*
 * Tests the echo and the graphic equaliser on 16-bit mono chunks that both effects change in
 * place. Input the effects refuse, such as out-of-range settings, unsupported rates or overlong
 * chunks, must come back bit for bit, and TraceLines counts the messages written meanwhile.
 * Accepted echo settings are checked sample by sample against integer arithmetic, while the
 * equaliser is measured as a frequency response on seeded noise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "modules/audio_processing/effects/echo_effect.h"
#include "modules/audio_processing/effects/graphic_equalizer_effect.h"
#include "system_wrappers/tests/test_helpers.h"
#include "tone_fit.h"

namespace {

using TavroRTC::EchoEffect;
using TavroRTC::GraphicEqualizerEffect;

// The same seed repeats the same samples, so a test can use separate seeds for unrelated chunks.
// Both ends of the range are included, and the amplitude must not exceed 32767 or the cast would
// lose bits.
std::vector<int16_t> FxNoise(size_t n, int amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (int16_t& s : v) s = static_cast<int16_t>(u(rng));
  return v;
}

TEST(EchoEffect, OutOfRangeConstructionWritesItsMessageAndPassesAudio) {
  struct Case {
    float delay, decay;
    const char* message;
  };
  // The delay range includes both ends but the decay range excludes 1.0, so a decay of exactly 1
  // is refused.
  const Case cases[] = {{1.2f, 0.5f, "The delay time must be in the range [0.0f 1.0f]"},
                        {-0.1f, 0.5f, "The delay time must be in the range [0.0f 1.0f]"},
                        {0.5f, 1.0f, "The decay factor must be in the range [0.0f 1.0f)"}};
  for (const Case& c : cases) {
    // Must exist before the effect, because the message is written during construction.
    TavroRTC::test::TraceLines trace;
    EchoEffect echo(16000, c.delay, c.decay);
    EXPECT_EQ(1, trace.Count(c.message)) << c.delay << " " << c.decay;
    EXPECT_FALSE(echo.ready());
    const std::vector<int16_t> in = FxNoise(160, 20000, 1);
    for (int k = 0; k < 20; ++k) {
      std::vector<int16_t> chunk = in;
      EXPECT_EQ(0, echo.Process(chunk.data(), 160));
      ASSERT_EQ(in, chunk);
    }
  }
}

TEST(EchoEffect, FreshEchoAddsAQuarterOfThePreviousChunk) {
  EchoEffect echo(16000, 0.005f, 0.5f);
  EXPECT_EQ(2, echo.Type());
  EXPECT_EQ(80, echo.delay_samples());
  const std::vector<int16_t> first = FxNoise(160, 20000, 2);
  const std::vector<int16_t> second = FxNoise(160, 20000, 3);
  std::vector<int16_t> chunk = first;
  echo.Process(chunk.data(), 160);
  // The history starts out silent, so the first chunk has nothing added to it.
  EXPECT_EQ(first, chunk);
  chunk = second;
  echo.Process(chunk.data(), 160);
  for (int i = 0; i < 160; ++i) {
    // (x * 16384) >> 16: a quarter, rounded toward minus infinity.
    const int expected = second[i] + ((first[i] * 16384) >> 16);
    ASSERT_EQ(std::max(-32768, std::min(32767, expected)), chunk[i]) << i;
  }
}

// An impulse after SetEcho: the repetitions follow it at exactly the delay, each at half the
// decay of the one before, even when the delay is shorter than a chunk.
TEST(EchoEffect, SetEchoMakesTheDelayExact) {
  struct Case {
    float delay_time;
    int delay;
  };
  // At 16 kHz the two delays are 80 samples, shorter than the 160-sample chunk, and 200 samples,
  // longer than it.
  for (const Case& c : {Case{0.005f, 80}, Case{0.0125f, 200}}) {
    EchoEffect echo(16000, 0.005f, 0.5f);
    std::vector<int16_t> silence(160, 0);
    // Runs the effect on silence first, so SetEcho is applied to an echo already in use while its
    // history still holds zeros.
    for (int k = 0; k < 3; ++k) echo.Process(silence.data(), 160);
    ASSERT_EQ(0, echo.SetEcho(c.delay_time, 0.5f));
    EXPECT_EQ(c.delay, echo.delay_samples());
    std::vector<int16_t> out;
    for (int k = 0; k < 6; ++k) {
      std::vector<int16_t> chunk(160, 0);
      if (k == 0) chunk[10] = 16384;
      echo.Process(chunk.data(), 160);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    std::vector<int16_t> expected(out.size(), 0);
    int16_t level = 16384;
    // Each repetition is a quarter of the previous one, since the echo feeds on its own output.
    // For a delay of 80 the values are 16384 at sample 10, 4096 at 90, 1024 at 170, and so on down
    // to 1 at 570, then zero.
    for (size_t at = 10; at < expected.size(); at += c.delay) {
      expected[at] = level;
      level = static_cast<int16_t>((level * 16384) >> 16);
    }
    EXPECT_EQ(expected, out) << c.delay;
  }
}

// Each call breaks just one of the two ranges, so each message is expected once. The delay must
// remain 0.01 * 16000 = 160 samples.
TEST(EchoEffect, SetEchoKeepsTheOldValuesOutsideTheRanges) {
  EchoEffect echo(16000, 0.01f, 0.5f);
  TavroRTC::test::TraceLines trace;
  EXPECT_EQ(-1, echo.SetEcho(1.5f, 0.5f));
  EXPECT_EQ(-1, echo.SetEcho(0.1f, 1.0f));
  EXPECT_EQ(160, echo.delay_samples());
  EXPECT_EQ(1, trace.Count("The delay time must be in the range [0.0f 1.0f]"));
  EXPECT_EQ(1, trace.Count("The decay factor must be in the range [0.0f 1.0f)"));
}

TEST(EchoEffect, ZeroDelayLongChunksAndRateChanges) {
  {
    // A zero delay is accepted but means no echo at all, rather than the signal added onto itself.
    EchoEffect echo(16000, 0.f, 0.5f);
    const std::vector<int16_t> in = FxNoise(160, 20000, 4);
    for (int k = 0; k < 5; ++k) {
      std::vector<int16_t> chunk = in;
      echo.Process(chunk.data(), 160);
      ASSERT_EQ(in, chunk);
    }
  }
  {
    EchoEffect echo(16000, 0.005f, 0.5f);
    const std::vector<int16_t> in = FxNoise(960, 20000, 5);
    for (int k = 0; k < 3; ++k) {
      std::vector<int16_t> chunk = in;
      echo.Process(chunk.data(), 960);
      ASSERT_EQ(in, chunk) << "chunks above 480 samples pass unchanged";
    }
  }
  {
    // A second at 8 kHz becomes a second at 32 kHz: the history grows to hold it.
    EchoEffect echo(8000, 1.0f, 0.5f);
    // The delay is kept as a time, so the same second grows from 8000 to 32000 samples.
    EXPECT_EQ(1, echo.SetSampleRate(32000));
    EXPECT_EQ(32000, echo.delay_samples());
    std::vector<int16_t> out;
    // 110 chunks of 320 make 35200 samples, enough to reach the first repetition at 5 + 32000 but
    // not the second at 64005. Hence two nonzero samples: the impulse and its echo of 20000 / 4 =
    // 5000.
    for (int k = 0; k < 110; ++k) {
      std::vector<int16_t> chunk(320, 0);
      if (k == 0) chunk[5] = 20000;
      echo.Process(chunk.data(), 320);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(5000, out[32005]);
    int nonzero = 0;
    for (int16_t v : out) nonzero += v != 0;
    EXPECT_EQ(2, nonzero);
  }
}

// A band's gain is 10^(dB / 20), so 6 dB gives 1.995 and -6 dB gives 0.501. The effective gain
// multiplies this by a fixed factor for the band, which can be negative.
TEST(GraphicEqualizerEffect, GainsFromDecibelsTimesCompensation) {
  GraphicEqualizerEffect eq({6, -6, 0}, 16000);
  EXPECT_EQ(3, eq.Type());
  EXPECT_EQ(9, eq.num_bands());
  EXPECT_NEAR(1.9952623f, eq.gain(0), 1e-6f);
  EXPECT_NEAR(0.5011872f, eq.gain(1), 1e-6f);
  EXPECT_NEAR(1.9952623f * 1.8531741f, eq.effective_gain(0), 1e-5f);
  EXPECT_NEAR(0.5011872f * -3.1596227f, eq.effective_gain(1), 1e-5f);
  EXPECT_NEAR(1.f * 3.6889894f, eq.effective_gain(2), 1e-5f) << "unset bands are 0 dB";

  TavroRTC::test::TraceLines trace;
  // The return value is 1 for the unsupported rate as well as for 32000 below, so the refusal
  // shows in the trace and in the unchanged band count.
  EXPECT_EQ(1, eq.SetSampleRate(44100));
  EXPECT_EQ(1, trace.Count("Graphic EQ module only handles 8k, 16k & 32k signal"));
  EXPECT_EQ(9, eq.num_bands()) << "the previous layout stays";
  EXPECT_EQ(1, eq.SetSampleRate(32000));
  EXPECT_EQ(10, eq.num_bands());
  EXPECT_NEAR(-2.3262019f, eq.effective_gain(9), 1e-6f);
}

TEST(GraphicEqualizerEffect, UnsupportedRateAndLongChunksPassUnchanged) {
  TavroRTC::test::TraceLines trace;
  // With no valid layout from construction there are zero bands, and the chunk passes through
  // despite the 6 dB gains.
  GraphicEqualizerEffect eq({6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, 48000);
  EXPECT_EQ(1, trace.Count("Graphic EQ module only handles 8k, 16k & 32k signal"));
  EXPECT_EQ(0, eq.num_bands());
  const std::vector<int16_t> in = FxNoise(480, 20000, 6);
  std::vector<int16_t> chunk = in;
  EXPECT_EQ(0, eq.Process(chunk.data(), 480));
  EXPECT_EQ(in, chunk);

  // Here the rate is supported, so it is the chunk length of 960 that makes the effect leave the
  // samples alone.
  GraphicEqualizerEffect eq16({6, 6, 6, 6, 6, 6, 6, 6, 6}, 16000);
  const std::vector<int16_t> longer = FxNoise(960, 20000, 7);
  chunk = longer;
  EXPECT_EQ(0, eq16.Process(chunk.data(), 960));
  EXPECT_EQ(longer, chunk);
}

// Amplitude of one frequency over x (Goertzel).
double EqGoertzel(const std::vector<int16_t>& x, size_t from, double f, double rate) {
  // A two-term recursion tuned to f; samples before the given start are skipped.
  const double c = 2 * std::cos(2 * tavro_test::kPi * f / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < x.size(); ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The result isn't divided by the number of samples, so it has meaning only as a ratio between
  // runs of equal length. The max keeps a tiny negative rounding error out of the square root.
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2));
}

// Response in dB of the equaliser with the given gains to one white-noise run, at the probe
// frequencies: the filter is linear, so the same noise in and out measures every frequency.
std::vector<double> EqResponse(const std::vector<int8_t>& gains, const std::vector<double>& probes) {
  const int kRate = 16000;
  // Three seconds, of which the measurement skips the first so that the filters' settling doesn't
  // count. The low amplitude leaves headroom for a 6 dB lift, since clipping would break the
  // linearity the method relies on.
  const std::vector<int16_t> in = FxNoise(kRate * 3, 3000, 8);
  GraphicEqualizerEffect eq(gains, kRate);
  std::vector<int16_t> out = in;
  // 48000 samples divide into exactly 300 chunks, so no unfiltered tail enters the measurement.
  for (size_t k = 0; k + 160 <= out.size(); k += 160) eq.Process(&out[k], 160);
  std::vector<double> response;
  for (double f : probes) {
    // Dividing by the input's level at the same frequency cancels the uneven spectrum of this
    // particular noise.
    response.push_back(
        tavro_test::Db(EqGoertzel(out, kRate, f, kRate) / EqGoertzel(in, kRate, f, kRate)));
  }
  return response;
}

TEST(GraphicEqualizerEffect, RaisingOneBandLiftsItAndSparesBandsTwoAway) {
  // Octave bands at 16 kHz: band 3 near 250 Hz, band 5 near 1 kHz, band 7 near 4 kHz.
  const std::vector<double> probes = {250, 1000, 4000};
  // The flat response is the baseline: subtracting it removes the filter bank's own ripple,
  // allowed up to 1 dB, from the lift measured below.
  const std::vector<double> flat = EqResponse(std::vector<int8_t>(9, 0), probes);
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_NEAR(0.0, flat[i], 1.0) << probes[i];
  std::vector<int8_t> gains(9, 0);
  gains[5] = 6;
  const std::vector<double> raised = EqResponse(gains, probes);
  const double lift = raised[1] - flat[1];
  // The 6 dB setting may land 2 dB to either side, while the probes two bands away may move by
  // less than 2 dB.
  EXPECT_GE(lift, 4.0);
  EXPECT_LE(lift, 8.0);
  EXPECT_LT(std::fabs(raised[0] - flat[0]), 2.0);
  EXPECT_LT(std::fabs(raised[2] - flat[2]), 2.0);
}

}  // namespace
