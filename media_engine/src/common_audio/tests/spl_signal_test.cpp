// The fixed-point transforms and filters judged on signals: tones through the band splitter
// and the resamplers, and FFTs against a double-precision DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "tone_fit.h"

namespace {

using tavro_test::Db;
using tavro_test::Fit;
using tavro_test::FitTones;
using tavro_test::kPi;
using tavro_test::Tones;

TEST(TavroRtcSpl_AnalysisQMF, SynthesisRestoresTonesAfterTheFilterDelay) {
  for (double freq : {1000.0, 6000.0}) {
    const size_t kFrames = 30;
    const std::vector<int16_t> in = Tones({{freq, 10000}}, 32000, 320 * kFrames);
    int32_t a1[6] = {}, a2[6] = {}, s1[6] = {}, s2[6] = {};
    std::vector<int16_t> out(in.size());
    int16_t low[160], high[160];
    for (size_t f = 0; f < kFrames; ++f) {
      TavroRtcSpl_AnalysisQMF(&in[320 * f], low, high, a1, a2);
      TavroRtcSpl_SynthesisQMF(low, high, &out[320 * f], s1, s2);
    }
    const Fit fit = FitTones(out, 640, {freq}, 32000);  // past the settling of the filters
    EXPECT_NEAR(Db(fit.amplitude[0] / 10000), 0.0, 0.5) << freq;
    EXPECT_LT(fit.residual_rms, 100) << freq << ": the output is that tone";
  }
}

TEST(TavroRtcSpl_AnalysisQMF, SplitsLowAndHighTonesIntoTheirBands) {
  int32_t a1[6] = {}, a2[6] = {};
  int16_t low[160], high[160];
  for (double freq : {1000.0, 14000.0}) {
    const std::vector<int16_t> in = Tones({{freq, 10000}}, 32000, 320 * 10);
    std::vector<int16_t> lows, highs;
    for (size_t f = 0; f < 10; ++f) {
      TavroRtcSpl_AnalysisQMF(&in[320 * f], low, high, a1, a2);
      lows.insert(lows.end(), low, low + 160);
      highs.insert(highs.end(), high, high + 160);
    }
    double e_low = 0, e_high = 0;
    for (size_t i = 480; i < lows.size(); ++i) {
      e_low += double(lows[i]) * lows[i];
      e_high += double(highs[i]) * highs[i];
    }
    if (freq < 8000) {
      EXPECT_GT(e_low, 100 * e_high) << freq;
    } else {
      EXPECT_GT(e_high, 100 * e_low) << freq;
    }
  }
}

// Down to 8 kHz and back up to 16 kHz, in 10 ms blocks with persistent states.
std::vector<int16_t> DownUp(const std::vector<int16_t>& in) {
  int32_t down_state[8] = {}, up_state[8] = {};
  std::vector<int16_t> out(in.size());
  int16_t half[80];
  for (size_t b = 0; b + 160 <= in.size(); b += 160) {
    TavroRtcSpl_DownsampleBy2(&in[b], 160, half, down_state);
    TavroRtcSpl_UpsampleBy2(half, 80, &out[b], up_state);
  }
  return out;
}

TEST(TavroRtcSpl_DownsampleBy2, ThenUpsampleKeepsAToneAt16kHz) {
  const std::vector<int16_t> in = Tones({{1000, 8000}}, 16000, 160 * 50);
  const Fit fit = FitTones(DownUp(in), 800, {1000}, 16000);
  EXPECT_NEAR(Db(fit.amplitude[0] / 8000), 0.0, 1.0);
  EXPECT_LT(fit.residual_rms, 200);
}

TEST(TavroRtcSpl_DownsampleBy2, ThenUpsampleKeepsTwoTonesAtTheirFrequencies) {
  const std::vector<int16_t> in = Tones({{440, 6000}, {1600, 4000}}, 16000, 160 * 50);
  const Fit fit = FitTones(DownUp(in), 800, {440, 1600}, 16000);
  EXPECT_NEAR(Db(fit.amplitude[0] / 6000), 0.0, 0.5);
  EXPECT_NEAR(Db(fit.amplitude[1] / 4000), 0.0, 0.5);
  // Energy at other frequencies (a shifted tone, images) would stay in the residual.
  EXPECT_LT(fit.residual_rms, 150);
}

TEST(TavroRtcSpl_DownsampleBy2, HalvesTheRateAndRemovesTheUpperBand) {
  // A 6 kHz tone at 16 kHz is above the 4 kHz limit of the 8 kHz output.
  const std::vector<int16_t> in = Tones({{6000, 10000}}, 16000, 1600);
  int32_t state[8] = {};
  std::vector<int16_t> out(800);
  TavroRtcSpl_DownsampleBy2(in.data(), 1600, out.data(), state);
  double energy = 0;
  for (size_t i = 100; i < out.size(); ++i) energy += double(out[i]) * out[i];
  EXPECT_LT(std::sqrt(energy / 700), 10000 * 0.1);
}

std::vector<std::complex<double>> Dft(const std::vector<std::complex<double>>& x, bool inverse) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  const double sign = inverse ? 1.0 : -1.0;
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (size_t j = 0; j < n; ++j)
      sum += x[j] * std::polar(1.0, sign * 2 * kPi * ((j * k) % n) / n);
    out[k] = sum;
  }
  return out;
}

// Random interleaved complex data that keep the fixed-point transforms within range.
std::vector<int16_t> RandomBlock(int n, int amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<int16_t> data(2 * n);
  for (int16_t& v : data) v = static_cast<int16_t>(dist(rng));
  return data;
}

TEST(TavroRtcSpl_ComplexFFT, AgreesWithADoublePrecisionDft) {
  for (int stages = 7; stages <= 10; ++stages) {
    for (int mode = 0; mode <= 1; ++mode) {
      const int n = 1 << stages;
      const std::vector<int16_t> input = RandomBlock(n, 20000, stages * 10 + mode);
      std::vector<std::complex<double>> x(n);
      for (int i = 0; i < n; ++i) x[i] = {double(input[2 * i]), double(input[2 * i + 1])};
      const std::vector<std::complex<double>> expected = Dft(x, false);

      std::vector<int16_t> data = input;
      TavroRtcSpl_ComplexBitReverse(data.data(), stages);
      ASSERT_EQ(TavroRtcSpl_ComplexFFT(data.data(), stages, mode), 0);
      // Every stage halves: mode 1 rounds, so the error stays within a couple of LSB of the
      // scaled DFT; mode 0 truncates, and its bias grows by about one LSB per stage.
      double worst = 0;
      for (int k = 0; k < n; ++k) {
        worst = std::max(worst, std::abs(std::complex<double>(data[2 * k], data[2 * k + 1]) -
                                         expected[k] / double(n)));
      }
      EXPECT_LT(worst, mode == 0 ? stages : 2.5) << "stages " << stages << " mode " << mode;
    }
  }
  int16_t dummy[4] = {};
  EXPECT_EQ(TavroRtcSpl_ComplexFFT(dummy, 11, 0), -1);
  EXPECT_EQ(TavroRtcSpl_ComplexIFFT(dummy, 11, 0), -1);
}

TEST(TavroRtcSpl_ComplexIFFT, AgreesWithADoublePrecisionInverseDftAfterItsScaling) {
  for (int stages = 7; stages <= 10; ++stages) {
    for (int mode = 0; mode <= 1; ++mode) {
      const int n = 1 << stages;
      const std::vector<int16_t> input = RandomBlock(n, 3000, 100 + stages * 10 + mode);
      std::vector<std::complex<double>> x(n);
      for (int i = 0; i < n; ++i) x[i] = {double(input[2 * i]), double(input[2 * i + 1])};
      const std::vector<std::complex<double>> expected = Dft(x, true);

      std::vector<int16_t> data = input;
      TavroRtcSpl_ComplexBitReverse(data.data(), stages);
      const int scale = TavroRtcSpl_ComplexIFFT(data.data(), stages, mode);
      ASSERT_GE(scale, 0);
      ASSERT_LE(scale, 2 * stages);
      // Stages that do not shift let the values (and the rounding of earlier stages) grow:
      // mode 1 rounds and stays within a few LSB; the truncation of mode 0 adds a bias that
      // grows with the number of points.
      double worst = 0;
      for (int k = 0; k < n; ++k) {
        const std::complex<double> got(data[2 * k], data[2 * k + 1]);
        worst = std::max(worst, std::abs(got - expected[k] / std::ldexp(1.0, scale)));
      }
      const double bound = mode == 1 ? 1.0 + stages / 2.0 : 3.0 * std::sqrt(double(n));
      EXPECT_LT(worst, bound) << "stages " << stages << " mode " << mode << " scale " << scale;
    }
  }
}

TEST(TavroRtcSpl_RealForwardFFT, ThenInverseRestoresTheInput) {
  TavroRtcSpl_Init();
  for (int order = 1; order <= 10; ++order) {
    const int n = 1 << order;
    RealFFT* fft = TavroRtcSpl_CreateRealFFT(order);
    ASSERT_NE(fft, nullptr) << order;
    std::mt19937 rng(order);
    std::uniform_int_distribution<int> noise(-300, 300);
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; ++i) {
      x[i] = static_cast<int16_t>(12000 * std::sin(2 * kPi * 5 * i / n) + noise(rng));
    }
    std::vector<int16_t> spectrum(n + 2), back(n);
    ASSERT_EQ(TavroRtcSpl_RealForwardFFT(fft, x.data(), spectrum.data()), 0);

    // The forward result is the DFT divided by n.
    std::vector<std::complex<double>> cx(x.begin(), x.end());
    const std::vector<std::complex<double>> dft = Dft(cx, false);
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(spectrum[2 * k], dft[k].real() / n, 1.0 + order / 2.0) << order << " " << k;
      ASSERT_NEAR(spectrum[2 * k + 1], dft[k].imag() / n, 1.0 + order / 2.0) << order << " " << k;
    }

    // The forward result is the spectrum divided by n, rounded to integers: each bin is off by
    // up to about one LSB, and the inverse adds n of those errors into every sample. So the
    // signal comes back within about one LSB of rounding per bin: an RMS error below sqrt(n),
    // or below 2 LSB for the shortest blocks.
    const int scale = TavroRtcSpl_RealInverseFFT(fft, spectrum.data(), back.data());
    ASSERT_GE(scale, 0);
    double square_error = 0;
    int worst = 0;
    for (int i = 0; i < n; ++i) {
      const int error = (back[i] << scale) - x[i];
      square_error += double(error) * error;
      worst = std::max(worst, std::abs(error));
    }
    const double per_bin = std::sqrt(double(n));
    EXPECT_LT(std::sqrt(square_error / n), std::max(2.0, per_bin)) << "order " << order;
    EXPECT_LE(worst, std::max(2.0, 4 * per_bin)) << "order " << order << " scale " << scale;
    // Against the 12000-amplitude tone that is at least 50 dB of signal to error.
    EXPECT_GT(20 * std::log10(12000 / std::sqrt(square_error / n + 1e-9)), 50.0) << order;
    TavroRtcSpl_FreeRealFFT(fft);
  }
  EXPECT_EQ(TavroRtcSpl_CreateRealFFT(0), nullptr);
  TavroRtcSpl_FreeRealFFT(nullptr);
}

}  // namespace
