// Voice activity detector and sigmoid of the HALC core encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"

namespace {

struct VadFrameResult {
  int32_t sa_Q8, snr_Q7, tilt_Q15;
  int32_t quality[4];
};

VadFrameResult RunVadFrame(HALC_VAD_state* st, const int16_t* x, int n) {
  VadFrameResult r{};
  EXPECT_EQ(0, HALC_VAD_GetSA_Q8(st, &r.sa_Q8, &r.snr_Q7, r.quality, &r.tilt_Q15, x, n));
  return r;
}

TEST(HalcSigmoid, SaturatesFromPlusMinus192AndMatchesSegmentStarts) {
  EXPECT_EQ(16384, HALC_sigm_Q15(0));
  EXPECT_EQ(589, HALC_sigm_Q15(-128));
  for (int32_t x : {192, 193, 1000, INT32_MAX}) EXPECT_EQ(32767, HALC_sigm_Q15(x)) << x;
  for (int32_t x : {-192, -193, -1000, INT32_MIN}) EXPECT_EQ(0, HALC_sigm_Q15(x)) << x;
  // Piecewise linear within 1.5 % of full scale of the true logistic.
  for (int x = -191; x <= 191; x++) {
    EXPECT_NEAR(32768.0 / (1.0 + std::exp(-x / 32.0)), HALC_sigm_Q15(x), 500.0) << x;
  }
}

TEST(HalcVad, InitialStateAndNoiseLevelsBoundedAtSaturatedEnergies) {
  HALC_VAD_state st;
  ASSERT_EQ(0, HALC_VAD_Init(&st));
  const int32_t bias[4] = {50, 25, 16, 12};
  for (int b = 0; b < 4; b++) {
    EXPECT_EQ(100 * bias[b], st.nl[b]);
    EXPECT_EQ(INT32_MAX / (100 * bias[b]), st.inv_nl[b]);
    EXPECT_EQ(25600, st.nrg_ratio_smth_Q8[b]);
  }
  EXPECT_EQ(15, st.counter);
  const int32_t maxed[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  for (int i = 0; i < 3000; i++) HALC_VAD_GetNoiseLevels(maxed, &st);
  for (int b = 0; b < 4; b++) {
    EXPECT_GT(st.nl[b], 0);
    EXPECT_LE(st.nl[b], 0x00FFFFFF);
    EXPECT_GE(st.inv_nl[b], 1);
  }
}

TEST(HalcVad, SettledDigitalSilenceGivesNoSnrAndLowActivity) {
  for (int n : {160, 240, 320, 480}) {
    HALC_VAD_state st;
    HALC_VAD_Init(&st);
    std::vector<int16_t> zeros(n, 0);
    VadFrameResult r{};
    for (int f = 0; f < 300; f++) r = RunVadFrame(&st, zeros.data(), n);
    EXPECT_EQ(0, r.snr_Q7) << n;
    // sa_Q15 = sigmoid(-128) = 589, halved for no speech energy: 294 >> 7 = 2.
    EXPECT_LE(r.sa_Q8, 4) << n;
    EXPECT_EQ(2, r.sa_Q8) << n;
    EXPECT_EQ(0, r.tilt_Q15) << n;
  }
}

TEST(HalcVad, SpeechAboveNoisePausesBelow) {
  const std::vector<int16_t> clean = halc_test::LoadSpeech(16000);
  ASSERT_GT(clean.size(), 16000u * 20);
  const int n = 320;
  const int frames = (int)clean.size() / n;
  // The speech level over its active frames, and white noise 30 dB below it.
  double active = 0;
  int active_count = 0;
  std::vector<double> frame_db(frames);
  for (int f = 0; f < frames; f++) {
    double e = 0;
    for (int i = 0; i < n; i++) e += (double)clean[f * n + i] * clean[f * n + i];
    frame_db[f] = 10 * std::log10(e / n + 1e-9);
    if (frame_db[f] > 50) {
      active += e / n;
      active_count++;
    }
  }
  const double speech_db = 10 * std::log10(active / active_count);
  const std::vector<int16_t> noise =
      halc_test::WhiteNoise((int)clean.size(), std::pow(10.0, (speech_db - 30) / 20), 7);
  std::vector<int16_t> x(clean.size());
  for (size_t i = 0; i < x.size(); i++) x[i] = (int16_t)(clean[i] + noise[i]);

  HALC_VAD_state st;
  HALC_VAD_Init(&st);
  int speech_frames = 0, speech_high = 0, pause_frames = 0, pause_low = 0;
  for (int f = 0; f < frames; f++) {
    VadFrameResult r = RunVadFrame(&st, &x[f * n], n);
    if (f < 50) continue;  // let the noise floor settle
    if (frame_db[f] > speech_db - 10) {
      speech_frames++;
      speech_high += r.sa_Q8 > 128;
    } else if (frame_db[f] < 1) {  // digital silence in the fixture: only the added noise
      pause_frames++;
      pause_low += r.sa_Q8 < 64;
    }
  }
  ASSERT_GT(speech_frames, 1000);
  ASSERT_GT(pause_frames, 100);
  EXPECT_GT(speech_high, speech_frames * 8 / 10) << speech_high << "/" << speech_frames;
  EXPECT_GT(pause_low, pause_frames * 7 / 10) << pause_low << "/" << pause_frames;
}

TEST(HalcVad, BandSplitsReadTheirWholeInput) {
  // The carried fourth-subframe energies must be those of the three splits run on their own
  // buffers: a split writing its upper band over input it has not read yet corrupts bands 0-2.
  for (int n : {160, 320, 640}) {
    const std::vector<int16_t> x = halc_test::WhiteNoise(n, 3000.0, 11);
    HALC_VAD_state st;
    HALC_VAD_Init(&st);
    RunVadFrame(&st, x.data(), n);

    int32_t s0[2] = {0, 0}, s1[2] = {0, 0}, s2[2] = {0, 0};
    std::vector<int16_t> low1(n / 2), b3(n / 2), low2(n / 4), b2(n / 4), b0(n / 8), b1(n / 8);
    HALC_ana_filt_bank_1(x.data(), s0, low1.data(), b3.data(), nullptr, n);
    HALC_ana_filt_bank_1(low1.data(), s1, low2.data(), b2.data(), nullptr, n / 2);
    HALC_ana_filt_bank_1(low2.data(), s2, b0.data(), b1.data(), nullptr, n / 4);
    auto last_subframe = [](const std::vector<int16_t>& band) {
      const size_t sub = band.size() / 4;
      int32_t e = 0;
      for (size_t i = 3 * sub; i < 4 * sub; i++) e += (band[i] >> 3) * (band[i] >> 3);
      return e;
    };
    EXPECT_EQ(last_subframe(b1), st.xnrg_subfr[1]) << n;
    EXPECT_EQ(last_subframe(b2), st.xnrg_subfr[2]) << n;
    EXPECT_EQ(last_subframe(b3), st.xnrg_subfr[3]) << n;
  }
}

TEST(HalcVad, FullScaleSquareWaveSaturatesInsteadOfWrapping) {
  // Band energies of a full-scale square wave exceed INT32_MAX; wrapped, they would read as
  // negative speech energy and halve the activity.
  for (int n : {320, 480}) {
    std::vector<int16_t> sq(n * 50);
    for (size_t i = 0; i < sq.size(); i++) sq[i] = (i & 1) ? 32767 : -32768;  // at half the rate
    HALC_VAD_state st;
    HALC_VAD_Init(&st);
    for (int f = 0; f < 50; f++) {
      VadFrameResult r = RunVadFrame(&st, &sq[f * n], n);
      EXPECT_GT(r.snr_Q7, 0) << f;
      EXPECT_GE(r.sa_Q8, 200) << "frame " << f << " n " << n;
    }
    for (int b = 0; b < 4; b++) EXPECT_GT(st.nl[b], 0);
  }
}

}  // namespace
