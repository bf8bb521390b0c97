// Full-frame LPC analysis of the HALC core encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"
#include "tablegen_util.h"

namespace {

// The encoder's LPC analysis buffer of one frame: per subframe the order's worth of history
// and the subframe.
std::vector<int16_t> LpcBlocks(const std::vector<int16_t>& sig, int frame_start, int sub_len, int order) {
  std::vector<int16_t> out;
  for (int k = 0; k < 4; k++) {
    int start = frame_start + k * sub_len - order;
    out.insert(out.end(), sig.begin() + start, sig.begin() + start + sub_len + order);
  }
  return out;
}

std::vector<double> TrueNlsfQ15(const std::vector<double>& a) {
  std::vector<double> w;
  EXPECT_TRUE(halc_tablegen::LpcToNlsf(a, &w));
  for (double& v : w) v = v / M_PI * 32768.0;
  return w;
}

TEST(HalcFindLpc, NlsfsOfKnownArProcesses) {
  struct {
    int fs_kHz, order;
    std::vector<double> freqs;
    double bound_Q15;  // fixed on the first run, with a 20 % margin; a double-precision
                      // autocorrelation fit of the same frames errs as much or more
  } cases[] = {
      {8, 10, {400, 1100, 1900, 2700, 3400}, 300},  // first run: 245
      {16, 16, {300, 900, 1600, 2400, 3300, 4500, 5800, 7000}, 480},  // first run: 395
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const std::vector<double> a = halc_test::ResonatorAr(c.freqs, 0.93, c.fs_kHz * 1000);
    ASSERT_EQ((size_t)c.order, a.size());
    const std::vector<double> truth = TrueNlsfQ15(a);
    const int n = 20 * c.fs_kHz, sub = 5 * c.fs_kHz;
    const auto sig = halc_test::ArProcess(a, n * 402, 300, c.order);
    double err_sum = 0;
    int count = 0;
    for (int f = 1; f <= 400; f++) {
      auto x = LpcBlocks(sig, f * n, sub, c.order);
      int32_t nlsf[16], prev[16] = {0};
      int interp = -1;
      HALC_find_LPC_FIX(nlsf, &interp, prev, 0, c.order, x.data(), sub + c.order);
      EXPECT_EQ(4, interp);
      for (int i = 0; i < c.order; i++) {
        if (i > 0) EXPECT_GT(nlsf[i], nlsf[i - 1]);
        err_sum += std::fabs(nlsf[i] - truth[i]);
        count++;
      }
    }
    double mean = err_sum / count;
    RecordProperty("mean_nlsf_error_Q15_order_" + std::to_string(c.order), std::to_string(mean));
    EXPECT_LT(mean, c.bound_Q15);
  }
}

TEST(HalcFindLpc, SpectrumChangingMidFrameChoosesInterpolation) {
  // AR(16) at 16 kHz whose spectrum changes at every frame's midpoint: the first half
  // of each frame has the spectrum of the previous frame's second half, which the previous
  // NLSFs describe better than any full-frame fit.
  const int fs = 16000, order = 16, n = 320, sub = 80, frames = 100;
  const std::vector<double> base = {300, 900, 1600, 2400, 3300, 4500, 5800, 7000};
  std::mt19937 gen(5);
  std::normal_distribution<double> g(0.0, 300.0);
  std::vector<int16_t> sig(n * (frames + 2));
  std::vector<double> y(order, 0.0);
  for (int half = 0; half < 2 * (frames + 2); half++) {
    // The step number changes at the middle of each frame; the spectrum alternates.
    int step = (half + 1) / 2;
    double factor = step % 2 ? 1.0 : 0.75;
    std::vector<double> f(base.size());
    for (size_t k = 0; k < base.size(); k++) f[k] = base[k] * factor;
    std::vector<double> a = halc_test::ResonatorAr(f, 0.95, fs);
    for (int i = half * n / 2; i < (half + 1) * n / 2; i++) {
      double v = g(gen);
      for (int k = 0; k < order; k++) v += a[k] * y[order - 1 - k];
      y.erase(y.begin());
      y.push_back(v);
      sig[i] = (int16_t)std::lrint(std::max(-32768.0, std::min(32767.0, v)));
    }
  }
  int32_t prev[16];
  int interpolated = 0, counted = 0;
  for (int f = 1; f <= frames; f++) {
    auto x = LpcBlocks(sig, f * n, sub, order);
    int32_t nlsf[16];
    int interp = -1;
    HALC_find_LPC_FIX(nlsf, &interp, prev, f > 1 ? 1 : 0, order, x.data(), sub + order);
    ASSERT_GE(interp, 0);
    ASSERT_LE(interp, 4);
    if (f == 1) EXPECT_EQ(4, interp);  // interpolation not allowed
    if (f > 1) {
      counted++;
      interpolated += interp < 4;
    }
    std::copy(nlsf, nlsf + order, prev);
  }
  EXPECT_GT(interpolated, counted / 2) << interpolated << "/" << counted;
}

TEST(HalcFindLpc, SilenceGivesAStableResult) {
  std::vector<int16_t> zero(4 * (80 + 16), 0);
  int32_t nlsf[16], prev[16];
  for (int i = 0; i < 16; i++) prev[i] = (i + 1) * 32768 / 17;
  int interp;
  HALC_find_LPC_FIX(nlsf, &interp, prev, 1, 16, zero.data(), 96);
  for (int i = 1; i < 16; i++) EXPECT_GT(nlsf[i], nlsf[i - 1]);
  int32_t nrg, A[16];
  int q;
  HALC_burg_modified(&nrg, &q, A, zero.data(), 96, 4, 107374, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(0, A[i]);
}

}  // namespace
