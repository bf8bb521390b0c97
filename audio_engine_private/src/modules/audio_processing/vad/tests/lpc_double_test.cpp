/*
 * Checks the double-precision linear prediction routines and the mixed-radix FFT against known
 * models, direct sums and inverse operations. Most inputs come from a seeded generator, so runs
 * repeat exactly. The filter tests place history samples just before the pointer they pass, and
 * the FFT tests set up the tables in a caller-allocated state before any transform. The last test
 * runs the band analyses on silence and tones and checks that the models stay finite with positive
 * leading entries.
 */
#include "modules/audio_processing/vad/lpc_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace {

// Deterministic uniform noise in -0.5 .. 0.5.
double LpcTestNoise(uint32_t* seed) {
  *seed = *seed * 1664525u + 1013904223u;
  // Dropping the low 8 bits leaves 24, and dividing by 2^24 gives 0 up to but not including 1.
  // Seed 1 becomes 1015568748, which shifts to 3967065 and gives about -0.264. The unsigned
  // multiplication wraps by definition.
  return static_cast<double>(*seed >> 8) / 16777216.0 - 0.5;
}

TEST(LpcDouble, LevinsonDurbinRecoversAr6) {
  // A stable AR(6) process, x[n] = e[n] - sum a[k] x[n - k].
  const double a_true[7] = {1.0, -0.9, 0.4, -0.3, 0.25, -0.1, 0.05};
  const int n = 200000;
  // Six leading zeros serve as the history that x[i - k] reads for the first samples.
  std::vector<double> x(n + 6, 0.0);
  uint32_t seed = 1;
  for (int i = 6; i < n + 6; ++i) {
    double v = LpcTestNoise(&seed);
    for (int k = 1; k <= 6; ++k) v -= a_true[k] * x[i - k];
    x[i] = v;
  }
  double r[7];
  TavroRtcLpc_AutoCorrelation(r, x.data() + 6, n, 6);
  double a[7];
  double k[6];
  // The correlations are sums over n samples rather than means, so the returned error is also a
  // sum and is divided by n below.
  const double err = TavroRtcLpc_LevinsonDurbin(a, k, r, 6);
  for (int i = 0; i <= 6; ++i) EXPECT_NEAR(a[i], a_true[i], 0.02) << i;
  // Residual energy: the driving noise's power (1/12) times n.
  EXPECT_NEAR(err / n, 1.0 / 12.0, 0.005);
  // Reflection coefficients below 1 in magnitude are the condition for a stable all-pole model.
  for (int i = 0; i < 6; ++i) EXPECT_LT(std::fabs(k[i]), 1.0);
}

TEST(LpcDouble, AutoCorrelationSumsEachLagInOrder) {
  std::vector<double> x(37);
  uint32_t seed = 17;
  for (double& v : x) v = LpcTestNoise(&seed) * 1e3;
  struct Case {
    int n;
    // The last two cases ask for lags at or beyond the signal length. Their sums are empty, so
    // those entries must be overwritten with 0 rather than keep the initial -1.
    int order;
  } cases[] = {{37, 0}, {37, 6}, {37, 12}, {7, 10}, {1, 3}};
  for (const Case& c : cases) {
    std::vector<double> r(c.order + 1, -1.0);
    TavroRtcLpc_AutoCorrelation(r.data(), x.data(), c.n, c.order);
    for (int lag = 0; lag <= c.order; ++lag) {
      double sum = 0.0;
      for (int i = 0; i + lag < c.n; ++i) sum += x[i] * x[i + lag];
      // Equality is exact, so the routine must add the products in an order that rounds the same
      // way as this loop.
      EXPECT_EQ(r[lag], sum) << c.n << " " << c.order << " lag " << lag;
    }
  }
}

// With zero energy there is nothing to divide by, so the result must be the trivial predictor 1,
// 0, 0, 0, 0 with zero error. Filling the outputs with 9 shows that every entry is written.
TEST(LpcDouble, LevinsonDurbinSilenceGivesIdentity) {
  const double r[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
  double a[5] = {9, 9, 9, 9, 9};
  double k[4] = {9, 9, 9, 9};
  EXPECT_EQ(TavroRtcLpc_LevinsonDurbin(a, k, r, 4), 0.0);
  EXPECT_EQ(a[0], 1.0);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(a[i], 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(k[i], 0.0);
}

TEST(LpcDouble, AllPoleFilterNormalisesByLeadingCoefficient) {
  // a[0] = 2 must behave as the halved polynomial 1, 0.25, -0.1.
  const double a2[3] = {2.0, 0.5, -0.2};
  const double a1[3] = {1.0, 0.25, -0.1};
  double x2[2 + 8] = {0.3, -0.2, 1, 0, 0, 0.5, 0, 0, -1, 0};
  double x1[2 + 8] = {0.3, -0.2, 0.5, 0, 0, 0.25, 0, 0, -0.5, 0};
  // The filter works in place and its history sits in the two samples before the pointer. Both
  // histories are identical because they are past outputs, which normalisation must not scale;
  // only the new input is halved, such as 1 against 0.5.
  TavroRtcLpc_AllPoleFilter(x2 + 2, a2, 8, 2);
  // The halved history feeds the same recursion, so compare with a halved-input run whose
  // history is the same samples.
  TavroRtcLpc_AllPoleFilter(x1 + 2, a1, 8, 2);
  for (int i = 2; i < 10; ++i) EXPECT_NEAR(x2[i], x1[i], 1e-12) << i;
}

TEST(LpcDouble, ZeroPoleFilterInvertsItself) {
  // Zeros a then poles a is the identity on any input with matching histories.
  const double a[4] = {1.0, -0.5, 0.3, -0.1};
  std::vector<double> in(3 + 50), out(3 + 50, 0.0);
  uint32_t seed = 7;
  for (double& v : in) v = LpcTestNoise(&seed);
  // The zeros read past inputs and the poles read past outputs, so the three history samples must
  // agree for the two parts to cancel from the first output on.
  for (int i = 0; i < 3; ++i) out[i] = in[i];
  TavroRtcLpc_ZeroPoleFilter(in.data() + 3, a, a, 50, 3, out.data() + 3);
  for (int i = 3; i < 53; ++i) EXPECT_NEAR(out[i], in[i], 1e-12);
}

std::vector<std::complex<double>> LpcTestDft(const std::vector<std::complex<double>>& x, int sign) {
  const size_t n = x.size();
  std::vector<std::complex<double>> y(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (size_t j = 0; j < n; ++j) {
      // The exponent repeats every n steps, so reducing j * k modulo n leaves the value unchanged
      // and keeps the angle small enough for accurate sines and cosines.
      const double ang = sign * 2.0 * M_PI * static_cast<double>((j * k) % n) / n;
      s += x[j] * std::complex<double>(std::cos(ang), std::sin(ang));
    }
    y[k] = s;
  }
  return y;
}

TEST(LpcDouble, MixedRadixFftMatchesDft) {
  // The state's size is known only at run time, so it lives in a byte vector that must outlive
  // every use of the pointer.
  std::vector<uint8_t> storage(TavroRtcSpec_StateSize());
  SpecFftState* state = reinterpret_cast<SpecFftState*>(storage.data());
  TavroRtcSpec_InitTables(state);
  // The lengths mix powers of two with factors 3 and 5, add the odd length 63, and end with the
  // smallest sizes, 1 and 2. One state serves them all, so no length may spoil the tables for the
  // next.
  for (int n : {160, 240, 320, 480, 7 * 9, 1, 2}) {
    for (int sign : {-1, 1}) {
      std::vector<std::complex<double>> x(n);
      std::vector<double> re(n), im(n);
      uint32_t seed = n * 3 + sign + 5;
      for (int i = 0; i < n; ++i) {
        re[i] = LpcTestNoise(&seed);
        im[i] = LpcTestNoise(&seed);
        x[i] = {re[i], im[i]};
      }
      const auto y = LpcTestDft(x, sign);
      ASSERT_EQ(TavroRtcSpec_MixedRadixFft(1, &n, re.data(), im.data(), sign, state, 1.0), 0);
      double peak = 0.0, worst = 0.0;
      for (int k = 0; k < n; ++k) {
        peak = std::max(peak, std::abs(y[k]));
        worst = std::max(worst, std::abs(y[k] - std::complex<double>(re[k], im[k])));
      }
      // The error bound scales with the largest bin, since rounding error grows with the size of
      // the values being summed.
      EXPECT_LT(worst, 1e-9 * peak) << "n=" << n << " sign=" << sign;
    }
  }
}

TEST(LpcDouble, MixedRadixFftTwoDimensionsAndScaling) {
  std::vector<uint8_t> storage(TavroRtcSpec_StateSize());
  SpecFftState* state = reinterpret_cast<SpecFftState*>(storage.data());
  TavroRtcSpec_InitTables(state);
  const int dims[2] = {3, 5};
  std::vector<double> re(15), im(15);
  uint32_t seed = 11;
  for (int i = 0; i < 15; ++i) {
    re[i] = LpcTestNoise(&seed);
    im[i] = LpcTestNoise(&seed);
  }
  // Reference: a direct 2-D DFT.
  std::vector<std::complex<double>> ref(15);
  for (int k1 = 0; k1 < 3; ++k1) {
    for (int k2 = 0; k2 < 5; ++k2) {
      std::complex<double> s = 0;
      for (int j1 = 0; j1 < 3; ++j1) {
        for (int j2 = 0; j2 < 5; ++j2) {
          const double ang = -2.0 * M_PI * (j1 * k1 / 3.0 + j2 * k2 / 5.0);
          // Data is row-major with dims[0] as the slow index, so element (2, 3) is at 2 * 5 + 3 =
          // 13.
          s += std::complex<double>(re[j1 * 5 + j2], im[j1 * 5 + j2]) *
               std::complex<double>(std::cos(ang), std::sin(ang));
        }
      }
      ref[k1 * 5 + k2] = s / 15.0;
    }
  }
  // A negative scaling divides by the number of points.
  ASSERT_EQ(TavroRtcSpec_MixedRadixFft(2, dims, re.data(), im.data(), -1, state, -1.0), 0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_NEAR(re[i], ref[i].real(), 1e-12);
    EXPECT_NEAR(im[i], ref[i].imag(), 1e-12);
  }
  // Both a count of zero dimensions and a dimension of length zero must be refused.
  const int bad[2] = {0, 4};
  EXPECT_EQ(TavroRtcSpec_MixedRadixFft(0, dims, re.data(), im.data(), -1, state, 1.0), -1);
  EXPECT_EQ(TavroRtcSpec_MixedRadixFft(2, bad, re.data(), im.data(), -1, state, 1.0), -1);
}

TEST(LpcDouble, SpectrumPairReturnsInput) {
  std::vector<uint8_t> storage(TavroRtcSpec_StateSize());
  SpecFftState* state = reinterpret_cast<SpecFftState*>(storage.data());
  TavroRtcSpec_InitTables(state);
  double x1[240], x2[240];
  uint32_t seed = 3;
  for (int i = 0; i < 240; ++i) {
    x1[i] = 100.0 * LpcTestNoise(&seed);
    x2[i] = 100.0 * LpcTestNoise(&seed);
  }
  int16_t re[240], im[240];
  // Two real signals share one complex transform, and the spectrum comes back as 16-bit integers
  // with 7 fraction bits, so 1.0 is stored as 128.
  TavroRtcSpec_TimeToSpectrum(x1, x2, re, im, state);
  double dre[240], dim[240], y1[240], y2[240];
  for (int i = 0; i < 240; ++i) {
    // Q7 back to spectrum units.
    dre[i] = re[i] / 128.0;
    dim[i] = im[i] / 128.0;
  }
  TavroRtcSpec_SpectrumToTime(dre, dim, y1, y2, state);
  for (int i = 0; i < 240; ++i) {
    // Rounding each Q7 spectrum value costs at most 1/256; the transform spreads that.
    EXPECT_NEAR(y1[i], x1[i], 0.02) << i;
    EXPECT_NEAR(y2[i], x2[i], 0.02) << i;
  }
}

}  // namespace

namespace {

TEST(LpcDouble, LowBandAnalysisStaysFinite) {
  // One state runs through all the cases, so the loud tone follows silence and the faint one
  // follows the loud one.
  LpcLowBandState state;
  TavroRtcLpc_InitLowBand(&state);
  struct Case {
    double amplitude;
    double freq;
  } cases[] = {{0.0, 0.0}, {1000.0, 0.2}, {1e-3, 1.1}};
  for (const Case& c : cases) {
    double low[240], high[240];
    for (int i = 0; i < 240; ++i) {
      low[i] = c.amplitude * std::sin(c.freq * i);
      high[i] = 0.3 * c.amplitude * std::sin(2.0 * c.freq * i + 1.0);
    }
    double low_models[6 * 13], high_models[6 * 7];
    TavroRtcLpc_AnalyzeLowBand(low, high, 20.0, &state, low_models, high_models);
    for (double v : low_models) ASSERT_TRUE(std::isfinite(v)) << c.amplitude;
    for (double v : high_models) ASSERT_TRUE(std::isfinite(v)) << c.amplitude;
    for (int s = 0; s < 6; ++s) {
      // Each of the 6 low-band models takes 13 entries and each high-band model 7, so these are
      // the leading entries. They must be positive even for silence.
      EXPECT_GT(low_models[13 * s], 0.0);
      EXPECT_GT(high_models[7 * s], 0.0);
    }
  }
  // Four equal quarters after an equal block: no fluctuation, the scale is exp(-1.4).
  double flat[240];
  for (int i = 0; i < 240; ++i) flat[i] = (i & 1) ? 1.0 : -1.0;
  double previous = 0.0;
  // The first call only loads the previous energy, which starts at 0; the second then compares
  // equal blocks.
  TavroRtcLpc_SpectralFlatnessScale(flat, &previous);
  EXPECT_NEAR(TavroRtcLpc_SpectralFlatnessScale(flat, &previous), std::exp(-1.4), 1e-12);
  double corr[36], models[30];
  EXPECT_EQ(TavroRtcLpc_AnalyzeHighBand(flat, 12, corr, models), 3);
  EXPECT_EQ(TavroRtcLpc_AnalyzeHighBand(flat, 16, corr, models), 6);
  EXPECT_EQ(TavroRtcLpc_AnalyzeHighBand(flat, 8, corr, models), -1);
}

}  // namespace
