// Noise-shaping quantisers and prefilter: the decoder's synthesis of the pulses equals the
// quantiser's output sample for sample, and the output follows the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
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

// The prefilter against a float model of what it is for: emphasis s[j] = b0 x[j] + b1 x[j-1]
// (b1 = -0.05 b0 with no boost and no quality term), then a comb that takes 1/4, 1/2, 1/4 x gain
// of the shaped signal around one pitch lag back. Warping, tilt and low-frequency shaping off.
TEST(HalcPrefilter, CombEmphasisAndSaturationFollowTheModel) {
  constexpr int kSub = 80, kFrame = HALC_NB_SUBFR * kSub;
  struct FrameSetup {
    bool voiced;
    int lag;          // written to every subframe's pitch lag
    int32_t gain_Q14;  // harmonic shape gain
  };
  struct Case {
    const char* name;
    int32_t prefilter_gain_Q14;
    std::vector<FrameSetup> frames;
    std::function<double(int)> input;
  } cases[] = {
      // An impulse echoes one lag later, spread over three samples.
      {"impulse through a voiced comb", 16384, {{true, 100, 16384}, {true, 100, 16384}},
       [](int n) { return n == 10 ? 8000.0 : n == 250 ? -6000.0 : 0.0; }},
      // An unvoiced frame keeps the lag of the voiced one but its gain is 0: no comb.
      {"unvoiced frame after a voiced one", 16384, {{true, 100, 16384}, {false, 7, 0}},
       [](int n) { return 9000.0 * std::sin(0.05 * n) * (n < kFrame + 40 ? 1 : 0); }},
      // s = 1.9 x is beyond int16: the output and the comb history are clipped, not wrapped.
      {"loud input saturates output and history", 32767, {{true, 100, 0}, {true, 100, 16384}},
       [](int) { return 20000.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HALC_encoder_state> st(new HALC_encoder_state);
    std::memset(st.get(), 0, sizeof(*st));
    st->subframe_len = kSub;
    st->frame_len = kFrame;
    st->shaping_order = 16;
    const double b0 = c.prefilter_gain_Q14 / 16384.0, b1 = -0.05 * b0;
    auto sat = [](double v) { return std::max(-32768.0, std::min(32767.0, v)); };
    const int total = kFrame * static_cast<int>(c.frames.size());
    std::vector<double> shaped(total), shaped_sat(total);
    for (size_t f = 0; f < c.frames.size(); f++) {
      const FrameSetup& fs = c.frames[f];
      HALC_encoder_control ctrl{};
      ctrl.signal_type = fs.voiced ? HALC_SIGNAL_VOICED : HALC_SIGNAL_UNVOICED;
      for (int k = 0; k < HALC_NB_SUBFR; k++) {
        ctrl.pitch_lags[k] = fs.lag;
        ctrl.harmonic_shape_gain_Q14[k] = fs.gain_Q14;
        ctrl.prefilter_gain_Q14[k] = c.prefilter_gain_Q14;
      }
      std::vector<int16_t> x(kFrame), xw(kFrame);
      for (int j = 0; j < kFrame; j++) x[j] = static_cast<int16_t>(c.input(f * kFrame + j));
      HALC_prefilter_FIX(st.get(), &ctrl, xw.data(), x.data());
      // The comb runs on the lag in force: the voiced frame's, kept through an unvoiced one.
      const int lag = fs.voiced ? fs.lag : c.frames[f - 1].lag;
      const double g = fs.gain_Q14 / 16384.0;
      for (int j = 0; j < kFrame; j++) {
        const int n = static_cast<int>(f) * kFrame + j;
        const double prev = n > 0 ? static_cast<int16_t>(c.input(n - 1)) : 0;
        shaped[n] = b0 * x[j] + b1 * prev;
        shaped_sat[n] = sat(shaped[n]);
        auto h = [&](int m) { return m >= 0 ? shaped_sat[m] : 0.0; };
        const double comb = g * (0.25 * h(n + 1 - lag) + 0.5 * h(n - lag) + 0.25 * h(n - 1 - lag));
        ASSERT_NEAR(sat(shaped[n] - comb), xw[j], 2.0) << "sample " << n;
      }
    }
  }
}

}  // namespace
