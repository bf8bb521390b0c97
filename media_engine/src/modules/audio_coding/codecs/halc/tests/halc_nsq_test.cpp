// Noise-shaping quantisers and prefilter: the decoder's synthesis of the pulses equals the
// quantiser's output sample for sample, and the output follows the input.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halc_analysis_signals.h"
#include "halc_quantiser_step.h"

namespace {

using halc_test::Quantiser;

struct NsqCase {
  int fs_kHz, complexity;
  int32_t warping_Q16;
  Quantiser quantiser;
  bool prefilter;
};

struct NsqRunResult {
  int frames = 0, voiced = 0, mismatches = 0, first_bad_frame = -1;
  double signal = 0, noise = 0;
  int max_pulse = 0;
};

NsqRunResult RunQuantiser(const NsqCase& c, const std::vector<int16_t>& sig) {
  NsqRunResult res;
  HALC_encoder_state st;
  halc_test::SetUpAnalysisState(&st, c.fs_kHz, c.complexity);
  st.warp_factor_Q16 = c.warping_Q16;
  HALC_nsq_state nsq;
  halc_test::ResetNsqState(&nsq);
  HALC_decoder_state dec;
  HALC_init_decoder(&dec);
  HALC_decoder_set_fs(&dec, c.fs_kHz);
  const int n = st.frame_len;
  std::vector<int16_t> residual(st.la_pitch + 2 * n), xw(n), xq(n);
  std::vector<int8_t> pulses(n);
  std::vector<int32_t> q(n);
  for (int f = 1; (f + 1) * n + st.shape_lookahead <= (int)sig.size(); f++) {
    HALC_encoder_control ctrl{};
    ctrl.frame_seed = f & 3;
    halc_test::AnalyseWholeFrame(&st, &ctrl, residual.data(), sig.data(), f);
    const int16_t* x = st.x_buf + n;
    const int16_t* in = x;
    if (c.prefilter) {
      HALC_prefilter_FIX(&st, &ctrl, xw.data(), x);
      in = xw.data();
    }
    halc_test::QuantiseFrame(c.quantiser, st, &ctrl, &nsq, in, pulses.data());
    for (int i = 0; i < n; i++) {
      q[i] = pulses[i];
      res.max_pulse = std::max(res.max_pulse, std::abs((int)pulses[i]));
    }
    HALC_decoder_control dctrl = halc_test::DecoderControlOf(ctrl);
    HALC_decode_core(&dec, &dctrl, xq.data(), q.data());
    int bad = 0;
    for (int i = 0; i < n; i++) bad += xq[i] != nsq.quant_out[i];
    if (bad && res.first_bad_frame < 0) res.first_bad_frame = f;
    res.mismatches += bad;
    std::memcpy(dec.output_hist, xq.data(), sizeof(int16_t) * (size_t)n);
    for (int i = 0; i < n; i++) {
      res.signal += (double)x[i] * x[i];
      double e = (double)x[i] - xq[i];
      res.noise += e * e;
    }
    res.voiced += ctrl.signal_type == HALC_SIGNAL_VOICED;
    res.frames++;
    halc_test::EndAnalysisFrame(&st, ctrl);
  }
  return res;
}

TEST(HalcNoiseShapingQuantisers, DecoderRebuildsQuantisedOutputOverSpeech) {
  const NsqCase cases[] = {
      {8, 0, 0, Quantiser::kMode0, false},
      {12, 0, 983 * 12, Quantiser::kMode0, false},
      {16, 0, 983 * 16, Quantiser::kMode0, false},
      {24, 0, 983 * 24, Quantiser::kMode0, false},
      {16, 1, 0, Quantiser::kPlain, true},  // only ever run without warping
      {8, 1, 983 * 8, Quantiser::kDelayed, true},
      {12, 1, 983 * 12, Quantiser::kDelayed, true},
      {16, 2, 983 * 16, Quantiser::kDelayed, true},
      {24, 2, 983 * 24, Quantiser::kDelayed, true},
      {16, 1, 0, Quantiser::kDelayed, true},
  };
  for (const NsqCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz complexity " << c.complexity
                                    << " warping " << c.warping_Q16 << " quantiser "
                                    << (int)c.quantiser);
    std::vector<int16_t> speech = halc_test::SpeechAt(c.fs_kHz * 1000);
    speech.resize((size_t)c.fs_kHz * 1000 * 4);
    NsqRunResult r = RunQuantiser(c, speech);
    ASSERT_GT(r.frames, 100);
    EXPECT_GT(r.voiced, 10);
    EXPECT_EQ(0, r.mismatches) << "first differing frame " << r.first_bad_frame;
    EXPECT_LE(r.max_pulse, 64);
    // The quantised speech follows the input (a sign fault in the feedback, or shaping that
    // does not match the prefilter, would not).
    double snr_db = 10 * std::log10(r.signal / std::max(r.noise, 1.0));
    EXPECT_GT(snr_db, 8.0);
  }
}

TEST(HalcNoiseShapingQuantisers, LoudInputKeepsPulsesInRange) {
  // A full-scale square wave drives the residual past +-64 steps.
  std::vector<int16_t> sq(16000 * 2);
  for (size_t i = 0; i < sq.size(); i++) sq[i] = (i / 40) % 2 ? 32767 : -32768;
  for (Quantiser qz : {Quantiser::kMode0, Quantiser::kDelayed}) {
    NsqCase c{16, qz == Quantiser::kMode0 ? 0 : 2, 983 * 16, qz, qz != Quantiser::kMode0};
    NsqRunResult r = RunQuantiser(c, sq);
    EXPECT_EQ(0, r.mismatches) << "first differing frame " << r.first_bad_frame;
    EXPECT_LE(r.max_pulse, 64);
  }
}

TEST(HalcNoiseShapingQuantisers, UnwarpedAnalysisFilterIsAPlainFirAndSaturates) {
  // With no warping the whitening filter must predict from exactly the last `order` inputs.
  const int order = 16, n = 200;
  int16_t coef[order];
  for (int k = 0; k < order; k++) coef[k] = (int16_t)((k % 3 - 1) * (1500 - 80 * k));
  std::vector<int16_t> x(n), res(n);
  for (int i = 0; i < n; i++) x[i] = (int16_t)(9000 * std::sin(0.37 * i) + 3000 * std::sin(2.1 * i));
  int32_t state[order + 1] = {};
  HALC_warped_LPC_analysis_filter_FIX(state, res.data(), coef, x.data(), 0, n, order);
  for (int i = 0; i < n; i++) {
    double pred = 0;
    for (int k = 0; k < order && i - 1 - k >= 0; k++) pred += coef[k] * (double)x[i - 1 - k] / 8192;
    EXPECT_NEAR(x[i] - pred, res[i], 1.0) << "sample " << i;
  }
  // A residual beyond the int16 range is clipped, not wrapped.
  int16_t neg_one[2] = {-8192, 0};
  int16_t loud[4] = {30000, 30000, -30000, -30000};
  int16_t out[4];
  int32_t st2[3] = {};
  HALC_warped_LPC_analysis_filter_FIX(st2, out, neg_one, loud, 0, 4, 2);
  EXPECT_EQ(30000, out[0]);
  EXPECT_EQ(32767, out[1]);
  EXPECT_EQ(0, out[2]);
  EXPECT_EQ(-32768, out[3]);
}

}  // namespace
