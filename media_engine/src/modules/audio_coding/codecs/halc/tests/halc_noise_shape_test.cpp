// Noise-shape analysis and warped autocorrelation of the HALC core encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halc_analysis_encoder.h"
#include "halc_analysis_signals.h"

namespace {

// Compares the warped autocorrelation at zero warping with the plain one, then runs noise-shape
// analysis frame by frame over speech and loud noise. State is set up once per case, and the
// warping is set after that. Each frame starts from a zeroed control structure, is analysed into
// it, checked, and then handed to EndAnalysisFrame before the next frame. Frames count from 1, so
// a full frame of signal precedes the first one analysed.
TEST(HalcWarpedAutocorrelation, WithoutWarpingEqualsPlainAutocorrelation) {
  for (int order : {8, 12, 16}) {
    for (double rms : {30.0, 3000.0}) {
      auto x = halc_test::ArProcess({0.9, -0.3}, 240, rms, order);
      int32_t warped[17], plain[17];
      int scale_w, scale_p;
      HALC_warped_autocorrelation_FIX(warped, &scale_w, x.data(), 0, (int)x.size(), order);
      HALC_autocorr(plain, &scale_p, x.data(), (int)x.size(), order + 1);
      const double r0 = std::ldexp((double)plain[0], scale_p);
      for (int i = 0; i <= order; i++) {
        double w = std::ldexp((double)warped[i], scale_w);
        double p = std::ldexp((double)plain[i], scale_p);
        EXPECT_NEAR(p, w, r0 * 1e-4 + 2.0) << "order " << order << " lag " << i;
      }
    }
  }
  // Silence: the largest left shift.
  std::vector<int16_t> zero(120, 0);
  int32_t corr[9];
  int scale;
  HALC_warped_autocorrelation_FIX(corr, &scale, zero.data(), 1000, 120, 8);
  EXPECT_EQ(-30, scale);
  EXPECT_EQ(0, corr[0]);
}

struct ShapeCase {
  int fs_kHz, complexity;
  int32_t warping_Q16;
};

TEST(HalcNoiseShapeAnalysis, SpeechGainsPositiveOffsetTypeFollowsSparseness) {
  const ShapeCase cases[] = {{8, 0, 0}, {16, 1, 0}, {16, 2, 983 * 16}, {24, 2, 983 * 24}, {12, 0, 0}};
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz complexity " << c.complexity);
    std::vector<int16_t> speech = halc_test::SpeechAt(c.fs_kHz * 1000);
    speech.resize((size_t)c.fs_kHz * 1000 * 20);
    HALC_encoder_state st;
    halc_test::SetUpAnalysisState(&st, c.fs_kHz, c.complexity);
    st.warp_factor_Q16 = c.warping_Q16;
    const int n = st.frame_len;
    std::vector<int16_t> residual(st.la_pitch + 2 * n);
    int voiced = 0, unvoiced = 0, type0 = 0, type1 = 0;
    // The bound keeps the shaping look-ahead of the last frame inside the signal.
    for (int f = 1; (f + 1) * n + st.shape_lookahead <= (int)speech.size(); f++) {
      HALC_encoder_control ctrl{};
      halc_test::AnalyseFrameToNoiseShape(&st, &ctrl, residual.data(), &speech[f * n]);
      for (int k = 0; k < 4; k++) {
        ASSERT_GT(ctrl.subframe_gain_Q16[k], 0) << "frame " << f;
        EXPECT_GT(ctrl.prefilter_gain_Q14[k], 0);
      }
      if (ctrl.signal_type == 0) {
        voiced++;
        EXPECT_EQ(0, ctrl.offset_type);
        EXPECT_EQ(0, ctrl.sparseness_Q8);
      } else {
        unvoiced++;
        // The threshold is exclusive: 192 (0.75 in Q8) still expects type 1, 193 expects type 0.
        EXPECT_EQ(ctrl.sparseness_Q8 > 192 ? 0 : 1, ctrl.offset_type) << ctrl.sparseness_Q8;
        type0 += ctrl.offset_type == 0;
        type1 += ctrl.offset_type == 1;
        for (int k = 1; k < 4; k++) EXPECT_EQ(ctrl.low_freq_shape_Q14[0], ctrl.low_freq_shape_Q14[k]);
      }
      if (c.complexity == 0 && c.warping_Q16 == 0) {
        // Same expansion for both filters (up to the truncation of their chirp ratio, about
        // 1 + 2^-14): they differ only through that and the limiting.
        for (int i = 0; i < st.shaping_order; i++) {
          // The tolerance grows with the coefficient: 8192 (1.0 in Q13) may differ by about 5.1.
          EXPECT_NEAR(ctrl.shape_analysis_Q13[i], ctrl.shape_synthesis_Q13[i],
                      1 + std::abs(ctrl.shape_synthesis_Q13[i]) / 2000.0);
        }
      }
      halc_test::EndAnalysisFrame(&st, ctrl);
    }
    // 20 s hold just under 1000 frames of 20 ms. These floors keep the per-class checks above from
    // passing without having run.
    EXPECT_GT(voiced, 100);
    EXPECT_GT(unvoiced, 100);
    // Both offset types occur among the unvoiced frames.
    EXPECT_GT(type0, 0);
    EXPECT_GT(type1, 0);
  }
}

TEST(HalcNoiseShapeAnalysis, OverflowingGainsSaturateAtInt32Max) {
  // Full-scale noise coded at a very low target SNR: the gain multiplier overflows.
  for (int32_t warping : {0, 983 * 16}) {
    auto x = halc_test::WhiteNoise(320 * 6, 20000, 5);
    HALC_encoder_state st;
    halc_test::SetUpAnalysisState(&st, 16, 2);
    st.warp_factor_Q16 = warping;
    // In Q7 this is about -234 dB.
    st.target_snr_Q7 = -30000;
    std::vector<int16_t> residual(st.la_pitch + 2 * 320);
    // Frames 1 to 3 end at sample 1280 of 1920, which leaves signal for the look-ahead.
    for (int f = 1; f < 4; f++) {
      HALC_encoder_control ctrl{};
      halc_test::AnalyseFrameToNoiseShape(&st, &ctrl, residual.data(), &x[f * 320]);
      for (int k = 0; k < 4; k++) EXPECT_EQ(INT32_MAX, ctrl.subframe_gain_Q16[k]) << warping;
      // The gain average is carried between frames, so a wrapped sum of saturated gains could show
      // here as a negative value.
      EXPECT_GE(st.avg_gain_Q16, 0);
      halc_test::EndAnalysisFrame(&st, ctrl);
    }
  }
}

}  // namespace
