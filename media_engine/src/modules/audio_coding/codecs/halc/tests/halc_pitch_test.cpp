// Pitch analysis of the HALC core encoder and its LPC primitives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "halc_analysis_encoder.h"
#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "speech_analysis.h"

namespace {

struct PitchFrame {
  int signal_type;
  int lags[4];
  int lag_index, contour_index;
};

// Runs the pitch search frame by frame over a signal, the voice activity detector feeding
// the activity and tilt, and the state carrying the previous type and lag as the encoder does.
std::vector<PitchFrame> RunPitchOverSignal(const std::vector<int16_t>& sig, int fs_kHz,
                                           int complexity) {
  HALC_encoder_state st;
  halc_test::SetUpAnalysisState(&st, fs_kHz, complexity);
  const int n = st.frame_len;
  std::vector<int16_t> residual(st.la_pitch + 2 * n);
  std::vector<PitchFrame> out;
  for (int f = 1; (f + 1) * n + st.la_pitch <= (int)sig.size(); f++) {
    HALC_encoder_control ctrl{};
    int32_t sa, snr, quality[4], tilt;
    HALC_VAD_GetSA_Q8(&st.vad, &sa, &snr, quality, &tilt, &sig[f * n], n);
    st.speech_activity_Q8 = sa;
    ctrl.input_tilt_Q15 = tilt;
    HALC_find_pitch_lags_FIX(&st, &ctrl, residual.data(), &sig[f * n]);
    PitchFrame p{ctrl.signal_type, {ctrl.pitch_lags[0], ctrl.pitch_lags[1], ctrl.pitch_lags[2],
                                    ctrl.pitch_lags[3]},
                 ctrl.lag_index, ctrl.contour_index};
    out.push_back(p);
    st.prev_signal_type = ctrl.signal_type;
    st.prev_lag = ctrl.signal_type == 0 ? ctrl.pitch_lags[3] : 0;
  }
  return out;
}

TEST(HalcPitchAnalysis, HarmonicTonesVoicedAtTheirLagAtEveryRateAndComplexity) {
  for (int fs_kHz : {8, 12, 16, 24}) {
    for (int complexity : {0, 1, 2}) {
      for (double f0 : {90.0, 150.0, 250.0}) {
        SCOPED_TRACE(testing::Message() << fs_kHz << " kHz, complexity " << complexity << ", f0 " << f0);
        auto tone = halc_test::HarmonicTone(fs_kHz * 1000, f0, fs_kHz * 1000 / 2, 6000);
        auto frames = RunPitchOverSignal(tone, fs_kHz, complexity);
        ASSERT_GE(frames.size(), 20u);
        const double expected = fs_kHz * 1000 / f0;
        const double tol = expected > 10 * fs_kHz ? 0.02 * expected : 1.0;
        for (size_t f = 1; f < frames.size(); f++) {
          const PitchFrame& p = frames[f];
          ASSERT_EQ(0, p.signal_type) << "frame " << f;
          int decoded[4];
          HALC_decode_pitch(p.lag_index, p.contour_index, decoded, fs_kHz);
          for (int k = 0; k < 4; k++) {
            EXPECT_NEAR(expected, p.lags[k], tol) << "frame " << f << " subframe " << k;
            EXPECT_EQ(decoded[k], p.lags[k]) << "frame " << f << " subframe " << k;
          }
        }
      }
    }
  }
}

// The base lag lies in 2 .. 18 ms (lag index 0 .. 16 x fs); a contour moves the subframe lags by
// at most 2 (8 kHz) or 9 samples, and above 8 kHz never takes the first subframe past 18 ms.
void ExpectLagsWithinTheSearchRange(const PitchFrame& p, int fs_kHz) {
  const int max_offset = fs_kHz == 8 ? 2 : 9;
  EXPECT_GE(p.lag_index, 0);
  EXPECT_LE(p.lag_index, 16 * fs_kHz);
  if (fs_kHz > 8) EXPECT_LE(p.lags[0], 18 * fs_kHz);
  for (int k = 0; k < 4; k++) {
    EXPECT_GE(p.lags[k], 2 * fs_kHz - 9) << "subframe " << k;
    EXPECT_LE(p.lags[k], 18 * fs_kHz + max_offset) << "subframe " << k;
  }
}

TEST(HalcPitchAnalysis, LowGlidingPitchKeepsTheFirstSubframeWithin18Ms) {
  // Harmonic tones whose period glides around 17 ms: rising contours carry the later subframes
  // past 18 ms, and are taken as long as the first subframe's lag stays within it.
  int past_18_ms = 0;
  for (int fs_kHz : {8, 12, 16, 24}) {
    for (int complexity : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << fs_kHz << " kHz, complexity " << complexity);
      auto tone = halc_test::GlidingHarmonicTone(fs_kHz * 1000, 17.0, fs_kHz * 3000, 3000);
      auto frames = RunPitchOverSignal(tone, fs_kHz, complexity);
      int voiced = 0;
      for (const PitchFrame& p : frames) {
        if (p.signal_type != 0) continue;
        voiced++;
        ExpectLagsWithinTheSearchRange(p, fs_kHz);
        int decoded[4];
        HALC_decode_pitch(p.lag_index, p.contour_index, decoded, fs_kHz);
        for (int k = 0; k < 4; k++) {
          EXPECT_EQ(decoded[k], p.lags[k]);
          if (p.lags[k] > 18 * fs_kHz) past_18_ms++;
        }
      }
      EXPECT_GT(voiced, (int)frames.size() / 2);
    }
  }
  EXPECT_GT(past_18_ms, 0);
}

TEST(HalcPitchAnalysis, NoiseSilenceAndZeroResidualAreUnvoicedWithZeroOutputs) {
  for (int fs_kHz : {8, 12, 16, 24}) {
    SCOPED_TRACE(fs_kHz);
    const int n = 40 * fs_kHz;
    std::vector<std::vector<int16_t>> signals = {
        halc_test::WhiteNoise(n * 8, 3000, 11), std::vector<int16_t>(n * 8, 0)};
    for (const auto& sig : signals) {
      for (int complexity : {0, 2}) {
        auto frames = RunPitchOverSignal(sig, fs_kHz, complexity);
        for (const PitchFrame& p : frames) {
          EXPECT_EQ(1, p.signal_type);
          EXPECT_EQ(0, p.lag_index);
          EXPECT_EQ(0, p.contour_index);
          for (int k = 0; k < 4; k++) EXPECT_EQ(0, p.lags[k]);
        }
      }
    }
    // The core on an all-zero residual, with a stale correlation and previous lag.
    std::vector<int16_t> zero(n, 0);
    int lags[4] = {7, 7, 7, 7}, lag_index = 5, contour = 5;
    int32_t corr = 20000;
    EXPECT_EQ(1, HALC_pitch_analysis_core(zero.data(), lags, &lag_index, &contour, &corr, 10 * fs_kHz,
                                          45875, 10000, fs_kHz, 2));
    EXPECT_EQ(0, corr);
    EXPECT_EQ(0, lag_index);
    EXPECT_EQ(0, contour);
    for (int k = 0; k < 4; k++) EXPECT_EQ(0, lags[k]);
  }
}

TEST(HalcPitchAnalysis, SpeechLagsBoundedAndVoicingAgreesWithReferenceTracker) {
  for (int fs_kHz : {8, 12, 16, 24}) {
    SCOPED_TRACE(fs_kHz);
    std::vector<int16_t> speech = halc_test::SpeechAt(fs_kHz * 1000);
    ASSERT_GT(speech.size(), (size_t)fs_kHz * 1000 * 20);
    speech.resize((size_t)fs_kHz * 1000 * 40);  // 40 s are enough for the statistics
    halc_tablegen::AnalysisSettings settings{fs_kHz * 1000, fs_kHz == 8 ? 10 : 16};
    const auto ref = halc_tablegen::AnalyseSpeech(speech, settings);
    for (int complexity : {0, 2}) {
      auto frames = RunPitchOverSignal(speech, fs_kHz, complexity);
      int clear = 0, agree = 0;
      for (size_t i = 0; i < frames.size(); i++) {
        const PitchFrame& p = frames[i];
        if (p.signal_type == 0) ExpectLagsWithinTheSearchRange(p, fs_kHz);
        const size_t f = i + 1;  // frames start at the second frame of the signal
        // Clearly: the tracker gives the same class to the two frames on either side.
        if (f < 2 || f + 3 > ref.size()) continue;
        bool voiced = true, silent = true;
        for (size_t g = f - 2; g <= f + 2; g++) {
          voiced = voiced && !ref[g].silent && ref[g].voiced;
          silent = silent && ref[g].silent;
        }
        if (!voiced && !silent) continue;
        clear++;
        agree += (p.signal_type == 0) == voiced;
      }
      ASSERT_GT(clear, 500);
      EXPECT_GE(agree, clear * 9 / 10) << "complexity " << complexity << ": " << agree << "/" << clear;
    }
  }
}

TEST(HalcPitchAnalysis, DecodePitchOfFirstIndices) {
  int lags[4];
  HALC_decode_pitch(0, 0, lags, 16);
  EXPECT_EQ(23, lags[0]);
  EXPECT_EQ(29, lags[1]);
  EXPECT_EQ(35, lags[2]);
  EXPECT_EQ(41, lags[3]);
}

TEST(HalcLpcPrimitives, SineWindowFollowsQuarterSine) {
  for (int length = 16; length <= 120; length += 4) {
    std::vector<int16_t> ones(length, 16384), up(length), down(length);
    HALC_apply_sine_window_new(up.data(), ones.data(), 1, length);
    HALC_apply_sine_window_new(down.data(), ones.data(), 2, length);
    for (int i = 0; i < length; i++) {
      double expect_up = 16384 * std::sin(M_PI / 2 * (i + 1) / (length + 1));
      double expect_down = 16384 * std::cos(M_PI / 2 * (i + 1) / (length + 1));
      EXPECT_NEAR(expect_up, up[i], 200) << length << " " << i;
      EXPECT_NEAR(expect_down, down[i], 200) << length << " " << i;
    }
  }
}

TEST(HalcLpcPrimitives, AutocorrSchurAndStepUpRecoverAnArFilter) {
  // AR(2) with a known filter: both Schur forms and their step-ups give back its coefficients.
  const std::vector<double> a = {1.2, -0.6};
  auto x = halc_test::ArProcess(a, 4000, 1000, 3);
  int32_t r[3];
  int scale;
  HALC_autocorr(r, &scale, x.data(), (int)x.size(), 3);
  EXPECT_GE(r[0], 1 << 28);
  EXPECT_LT(r[0], 1 << 29);
  double e = 0;
  for (int16_t v : x) e += (double)v * v;
  EXPECT_NEAR(e, std::ldexp((double)r[0], scale), e * 1e-6);

  int16_t rc15[2];
  int32_t rc16[2], A[2], A16[2];
  EXPECT_GT(HALC_schur(rc15, r, 2), 0);
  EXPECT_GT(HALC_schur64(rc16, r, 2), 0);
  HALC_k2a(A, rc15, 2);
  HALC_k2a_Q16(A16, rc16, 2);
  for (int k = 0; k < 2; k++) {
    EXPECT_NEAR(a[k], A[k] / 16777216.0, 0.05) << k;
    EXPECT_NEAR(a[k], A16[k] / 16777216.0, 0.05) << k;
    EXPECT_NEAR(rc15[k] / 32768.0, rc16[k] / 65536.0, 0.01) << k;
  }
  // A non-positive zero lag has no reflection coefficients.
  int32_t zero[3] = {0, 0, 0};
  rc16[0] = rc16[1] = 77;
  EXPECT_EQ(0, HALC_schur64(rc16, zero, 2));
  EXPECT_EQ(0, rc16[0]);
  EXPECT_EQ(0, rc16[1]);
}

}  // namespace
