// LPC <-> NLSF conversions on speech and on random stable filters, and the variable-cutoff
// input filters.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "modules/audio_coding/codecs/halc/interface/halc_fixed_point.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sigproc.h"
#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"
#include "speech_fixture.h"

namespace {

// Prediction coefficients of a windowed speech frame (autocorrelation method, double).
std::vector<double> SpeechLpc(const int16_t* x, int n, int order) {
  std::vector<double> w(n), r(order + 1, 0.0), a(order, 0.0), tmp(order);
  for (int i = 0; i < n; i++) w[i] = x[i] * std::sin(M_PI * (i + 0.5) / n);
  for (int k = 0; k <= order; k++)
    for (int i = k; i < n; i++) r[k] += w[i] * w[i - k];
  r[0] *= 1.0001;
  double err = r[0];
  for (int i = 0; i < order && err > 0; i++) {
    double acc = r[i + 1];
    for (int j = 0; j < i; j++) acc -= a[j] * r[i - j];
    double k = acc / err;
    for (int j = 0; j < i; j++) tmp[j] = a[j] - k * a[i - 1 - j];
    for (int j = 0; j < i; j++) a[j] = tmp[j];
    a[i] = k;
    err *= 1 - k * k;
  }
  for (int k = 0; k < order; k++) a[k] *= std::pow(0.994, k + 1);  // a little bandwidth
  return a;
}

// Prediction coefficients from reflection coefficients (step-up).
std::vector<double> StepUp(const std::vector<double>& rc) {
  std::vector<double> a;
  for (double k : rc) {
    std::vector<double> next(a.size() + 1);
    for (size_t j = 0; j < a.size(); j++) next[j] = a[j] - k * a[a.size() - 1 - j];
    next[a.size()] = k;
    a = next;
  }
  return a;
}

// Root-mean-square distance in dB between the log spectra 1/|A|^2 of two filters.
double SpectralDistanceDb(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  const int kBins = 256;
  for (int i = 0; i < kBins; i++) {
    double w = M_PI * (i + 0.5) / kBins;
    auto mag2 = [&](const std::vector<double>& c) {
      double re = 1, im = 0;
      for (size_t k = 0; k < c.size(); k++) {
        re -= c[k] * std::cos(w * (k + 1));
        im += c[k] * std::sin(w * (k + 1));
      }
      return re * re + im * im;
    };
    double d = 10 * std::log10(mag2(a) / mag2(b));
    sum += d * d;
  }
  return std::sqrt(sum / kBins);
}

// LPC (double) -> Q16 -> HALC_A2NLSF -> HALC_NLSF2A_stable -> double; spectral distance.
double RoundTrip(const std::vector<double>& a, std::vector<int32_t>* nlsf_out = nullptr) {
  int d = (int)a.size();
  std::vector<int32_t> a_Q16(d), nlsf(d);
  for (int k = 0; k < d; k++) a_Q16[k] = (int32_t)std::lround(a[k] * 65536);
  HALC_A2NLSF(nlsf.data(), a_Q16.data(), d);
  for (int k = 1; k < d; k++) EXPECT_GE(nlsf[k], nlsf[k - 1]);
  std::vector<int16_t> a_Q12(d);
  HALC_NLSF2A_stable(a_Q12.data(), nlsf.data(), d);
  int32_t gain;
  EXPECT_EQ(HALC_LPC_inverse_pred_gain(&gain, a_Q12.data(), d), 0);
  std::vector<double> back(d);
  for (int k = 0; k < d; k++) back[k] = a_Q12[k] / 4096.0;
  if (nlsf_out) *nlsf_out = nlsf;
  return SpectralDistanceDb(a, back);
}

TEST(HALCA2NLSF, SpeechFramesRoundTripToCloseStableFilters) {
  for (int rate : {8000, 16000}) {
    std::vector<int16_t> pcm = halc_test::LoadSpeech(rate);
    ASSERT_FALSE(pcm.empty()) << rate;
    int order = rate == 8000 ? 10 : 16, n = rate / 50;
    int frames = 0, close = 0;
    double worst = 0;
    for (size_t start = 0; start + n <= pcm.size() && frames < 1500; start += n) {
      double e = 0;
      for (int i = 0; i < n; i++) e += (double)pcm[start + i] * pcm[start + i];
      if (e / n < 1e4) continue;  // silence
      double dist = RoundTrip(SpeechLpc(&pcm[start], n, order));
      frames++;
      if (dist < 1.0) close++;
      worst = std::max(worst, dist);
    }
    ASSERT_GT(frames, 500) << rate;
    // Q12 coefficients of peaky speech spectra lose a little; nearly all frames stay within 1 dB.
    EXPECT_GE(close, frames * 97 / 100) << rate << " Hz, worst " << worst << " dB";
    EXPECT_LT(worst, 4.0) << rate;
  }
}

TEST(HALCA2NLSF, RandomStableFiltersRoundTrip) {
  std::mt19937 rng(5);
  for (int order : {10, 16}) {
    for (int trial = 0; trial < 300; trial++) {
      std::vector<double> rc(order);
      for (double& k : rc) k = std::uniform_real_distribution<double>(-0.9, 0.9)(rng);
      std::vector<double> a = StepUp(rc);
      bool fits = true;
      for (double c : a) fits = fits && std::fabs(c) < 7.9;
      if (!fits) continue;
      EXPECT_LT(RoundTrip(a), 1.0) << "order " << order << " trial " << trial;
    }
  }
}

TEST(HALCNLSF2A, AgreesWithDoublePrecision) {
  std::mt19937 rng(11);
  int tested = 0, close = 0;
  for (int d : {10, 16}) {
    for (int trial = 0; trial < 200; trial++) {
      // Increasing NLSFs with gaps of at least 300 (about 1 % of the band).
      std::vector<int32_t> nlsf(d);
      std::vector<double> cuts(d);
      for (double& c : cuts) c = std::uniform_real_distribution<double>(0, 1)(rng);
      std::sort(cuts.begin(), cuts.end());
      for (int k = 0; k < d; k++) nlsf[k] = (int32_t)(300 * (k + 1) + cuts[k] * (32767 - 300 * (d + 1)));
      std::vector<int16_t> a_Q12(d);
      HALC_NLSF2A(a_Q12.data(), nlsf.data(), d);
      // Double precision, A = (P + Q) / 2: once from the cosines the Q12 table interpolates to
      // (checks the fixed-point recursion), once from the exact cosines (the table's share).
      auto convert = [&](bool from_table) {
        std::vector<double> P = {1.0}, Q = {1.0};
        auto mul = [](std::vector<double>& p, std::vector<double> f) {
          std::vector<double> o(p.size() + f.size() - 1, 0.0);
          for (size_t i = 0; i < p.size(); i++)
            for (size_t j = 0; j < f.size(); j++) o[i + j] += p[i] * f[j];
          p = o;
        };
        for (int k = 0; k < d; k++) {
          int32_t f = nlsf[k], i = f >> 8;
          double c = from_table ? (HALC_LSFCosTab_FIX_Q12[i] * 256.0 +
                                   (HALC_LSFCosTab_FIX_Q12[i + 1] - HALC_LSFCosTab_FIX_Q12[i]) * (f & 255)) /
                                      1048576.0
                                : std::cos(M_PI * f / 32768.0);
          mul(k % 2 ? Q : P, {1.0, -2 * c, 1.0});
        }
        mul(P, {1.0, 1.0});
        mul(Q, {1.0, -1.0});
        std::vector<double> a(d);
        for (int k = 0; k < d; k++) a[k] = -0.5 * (P[k + 1] + Q[k + 1]) * 4096;
        return a;
      };
      std::vector<double> table = convert(true), exact = convert(false);
      double max_abs = 0;
      for (double v : exact) max_abs = std::max(max_abs, std::fabs(v));
      if (max_abs > 32767) continue;  // the fixed-point form would bandwidth-expand
      std::vector<double> fixed(d), exact_a(d);
      for (int k = 0; k < d; k++) {
        EXPECT_NEAR(a_Q12[k], table[k], 1.5) << "d " << d << " k " << k;
        fixed[k] = a_Q12[k] / 4096.0;
        exact_a[k] = exact[k] / 4096.0;
      }
      double dist = SpectralDistanceDb(exact_a, fixed);
      tested++;
      if (dist < 1.0) close++;
    }
  }
  // Against exact cosines the Q12 table moves sharp resonances a little.
  EXPECT_GE(close, tested * 95 / 100);
}

TEST(HALCNLSF2AStable, HopelessVectorBecomesZeros) {
  // All frequencies at 0: a filter far outside 16 bits that no bandwidth expansion rescues.
  std::vector<int32_t> nlsf(16, 0);
  std::vector<int16_t> a_Q12(16, 123);
  HALC_NLSF2A_stable(a_Q12.data(), nlsf.data(), 16);
  for (int16_t v : a_Q12) EXPECT_EQ(v, 0);
  // Out-of-range values from a corrupt stream are read as the nearest valid frequency.
  std::vector<int32_t> wild = {-500, 1000, 5000, 9000, 14000, 18000, 22000, 26000, 30000, 99999};
  std::vector<int16_t> a10(10);
  HALC_NLSF2A_stable(a10.data(), wild.data(), 10);
  int32_t gain;
  EXPECT_EQ(HALC_LPC_inverse_pred_gain(&gain, a10.data(), 10), 0);
}

TEST(HALCLPVariableCutoff, CopiesWhenOffAndInterpolatesRows) {
  std::vector<int16_t> in(160), out(160), want(160);
  std::mt19937 rng(3);
  for (int16_t& v : in) v = (int16_t)std::uniform_int_distribution<int>(-20000, 20000)(rng);

  HALC_LP_variable_cutoff_state st = {{5, 6}, 0, 0};
  HALC_LP_variable_cutoff(&st, out.data(), in.data(), 160);
  EXPECT_EQ(out, in);
  EXPECT_EQ(st.biquad_state[0], 5);
  EXPECT_EQ(st.transition_frame_no, 0);

  auto run_rows = [&](const int32_t* b, const int32_t* a) {
    int32_t s[2] = {0, 0};
    HALC_biquad_alt(in.data(), b, a, s, want.data(), 160);
  };
  st = {{0, 0}, 64, 0};
  HALC_LP_variable_cutoff(&st, out.data(), in.data(), 160);
  run_rows(HALC_Transition_LP_B_Q28[2], HALC_Transition_LP_A_Q28[2]);
  EXPECT_EQ(out, want);
  EXPECT_EQ(st.transition_frame_no, 65);

  st = {{0, 0}, 80, 0};
  HALC_LP_variable_cutoff(&st, out.data(), in.data(), 160);
  int32_t b[3], a[2];
  for (int i = 0; i < 3; i++) b[i] = (HALC_Transition_LP_B_Q28[2][i] + HALC_Transition_LP_B_Q28[3][i]) >> 1;
  for (int i = 0; i < 2; i++) a[i] = (HALC_Transition_LP_A_Q28[2][i] + HALC_Transition_LP_A_Q28[3][i]) >> 1;
  run_rows(b, a);
  EXPECT_EQ(out, want);

  st = {{0, 0}, 128, 0};  // the end of a downward transition holds row 4
  HALC_LP_variable_cutoff(&st, out.data(), in.data(), 160);
  run_rows(HALC_Transition_LP_B_Q28[4], HALC_Transition_LP_A_Q28[4]);
  EXPECT_EQ(out, want);
  EXPECT_EQ(st.transition_frame_no, 128);

  st = {{0, 0}, 256, 1};  // the end of an upward transition holds row 0
  out = in;
  HALC_LP_variable_cutoff(&st, out.data(), out.data(), 160);  // in place
  run_rows(HALC_Transition_LP_B_Q28[0], HALC_Transition_LP_A_Q28[0]);
  EXPECT_EQ(out, want);
}

// An encoder state and control holding what the input high-pass reads (value-initialised, so
// everything else is 0).
struct HpFrame {
  std::unique_ptr<HALC_encoder_state> st = std::make_unique<HALC_encoder_state>();
  HALC_encoder_control ctrl{};
  HpFrame() {
    st->hp = {200844, 200844, {0, 0}};
    st->fs_kHz = 16;
    st->frame_len = 320;
  }
  void Set(int prev_signal_type, int prev_lag, int speech_activity_Q8, int band_quality0_Q15) {
    st->prev_signal_type = prev_signal_type;
    st->prev_lag = prev_lag;
    st->speech_activity_Q8 = speech_activity_Q8;
    ctrl.band_quality_Q15[0] = band_quality0_Q15;
  }
  int Run(int16_t* out, const int16_t* in) {
    ctrl.pitch_freq_low_Hz = -1;
    HALC_HP_variable_cutoff_FIX(st.get(), &ctrl, out, in);
    return ctrl.pitch_freq_low_Hz;
  }
};

TEST(HALCHPVariableCutoff, CutoffFollowsPitchWithinBounds) {
  std::vector<int16_t> in(320, 1000), out(320);
  HpFrame f;
  // An unvoiced previous frame leaves the fast smoother alone.
  f.Set(1, 100, 200, 20000);
  int freq = f.Run(out.data(), in.data());
  EXPECT_EQ(f.st->hp.smoother1_Q15, 200844);
  EXPECT_GE(freq, 80);
  EXPECT_LE(freq, 150);
  // Very short and very long lags over many frames keep the frequency inside 80..150 Hz (a
  // band quality of 0 leaves the pitch frequency as it is).
  for (int lag : {20, 320}) {
    f.Set(0, lag, 255, 0);
    for (int n = 0; n < 400; n++) {
      freq = f.Run(out.data(), in.data());
      ASSERT_GE(freq, 80);
      ASSERT_LE(freq, 150);
    }
    EXPECT_EQ(freq, lag == 20 ? 150 : 80);
  }
  // A constant input is removed: the filter is a high-pass.
  EXPECT_LT(std::abs(out[319]), 20);
  // A high band quality pulls the cutoff toward 80 Hz even for a high pitch.
  HpFrame good;
  good.Set(0, 20, 255, 30000);
  for (int n = 0; n < 400; n++) freq = good.Run(out.data(), in.data());
  EXPECT_GT(freq, 80);
  EXPECT_LT(freq, 150);
}

}  // namespace
