/*
 * Checks the half-band split alone and together with its join. Each block of 480 samples gives two
 * bands of 240, in a float pair and a separate double look-ahead pair, while the state carries
 * filter history between blocks. The tests cover silence, the independence of the look-ahead pair
 * from the other path, and the level and shape of tones after a split and join.
 */
#include "modules/audio_processing/vad/half_band_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

TEST(HalfBandSplit, ZerosStayZero) {
  HalfBandSplitState state;
  TavroRtcPitch_InitSplitState(&state);
  float in[480] = {};
  float low[240], high[240];
  double low_la[240], high_la[240];
  TavroRtcPitch_HalfBandSplit(in, low, high, low_la, high_la, &state);
  for (int i = 0; i < 240; ++i) {
    EXPECT_EQ(low[i], 0.0f);
    EXPECT_EQ(high[i], 0.0f);
    EXPECT_EQ(low_la[i], 0.0);
    EXPECT_EQ(high_la[i], 0.0);
  }
  HalfBandSplitState zero;
  TavroRtcPitch_InitSplitState(&zero);
  // Silence must also leave the filter memories at their initial values, so the whole state is
  // compared byte for byte.
  EXPECT_EQ(0, std::memcmp(&state, &zero, sizeof(state)));
}

TEST(HalfBandSplit, LookaheadPairIgnoresEqualisedPath) {
  float in[480];
  for (int i = 0; i < 480; ++i) in[i] = 1000.0f * std::sin(0.05f * i) + 300.0f * std::sin(2.1f * i);
  HalfBandSplitState a;
  TavroRtcPitch_InitSplitState(&a);
  // Non-zero memories that both copies share make the comparison cover carried-over history as
  // well as a fresh start.
  a.highpass[0] = 3.0f;
  a.lookahead_state[0][1] = 0.5f;
  HalfBandSplitState b = a;
  // Disturb only what the phase-equalised path uses.
  b.channel_state[0][0] = 100.0f;
  b.channel_state[1][1] = -50.0f;
  for (int i = 0; i < 24; ++i) b.lookahead[0][i] = b.lookahead[1][i] = 77.0f;
  float low[240], high[240];
  double la_a[240], ha_a[240], la_b[240], ha_b[240];
  TavroRtcPitch_HalfBandSplit(in, low, high, la_a, ha_a, &a);
  TavroRtcPitch_HalfBandSplit(in, low, high, la_b, ha_b, &b);
  EXPECT_EQ(0, std::memcmp(la_a, la_b, sizeof(la_a)));
  EXPECT_EQ(0, std::memcmp(ha_a, ha_b, sizeof(ha_a)));
}

double HbTestRms(const float* x, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / n);
}

TEST(HalfBandSplit, SplitThenJoinKeepsTones) {
  // One tone lies in each half of the 0 to 8000 Hz range, so both bands are exercised.
  for (double freq : {500.0, 6000.0}) {
    HalfBandSplitState split;
    HalfBandJoinState join;
    TavroRtcPitch_InitSplitState(&split);
    TavroRtcPitch_InitJoinState(&join);
    const int blocks = 12;
    std::vector<float> in(480 * blocks), out(480 * blocks);
    for (size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(8000.0 * std::sin(2.0 * M_PI * freq * i / 16000.0));
    }
    for (int b = 0; b < blocks; ++b) {
      float low[240], high[240];
      double la[240], ha[240];
      TavroRtcPitch_HalfBandSplit(&in[480 * b], low, high, la, ha, &split);
      TavroRtcPitch_HalfBandJoin(low, high, &out[480 * b], &join);
    }
    // Level after the filters have settled, compared past the bank's delay.
    const int start = 480 * 6;
    // Blocks 6 to 10 are measured, samples 2880 to 5279 of 5760. Starting this late also keeps
    // in[i - lag] inside the array for lags up to 99.
    const int n = 480 * 5;
    const double db = 20.0 * std::log10(HbTestRms(&out[start], n) / HbTestRms(&in[start], n));
    EXPECT_NEAR(db, 0.0, 0.5) << freq;
    // The output is the input delayed: find the lag of best match within 100 samples.
    int best_lag = -1;
    double best_err = 1e300;
    for (int lag = 0; lag < 100; ++lag) {
      double err = 0.0;
      for (int i = start; i < start + n; ++i) {
        const double d = out[i] - in[i - lag];
        err += d * d;
      }
      if (err < best_err) {
        best_err = err;
        best_lag = lag;
      }
    }
    // The squared RMS times n is the input energy, so this is the ratio of signal to remaining
    // error: 20 dB allows an error energy of one hundredth.
    const double snr = 10.0 * std::log10(std::pow(HbTestRms(&in[start], n), 2) * n / best_err);
    EXPECT_GT(snr, 20.0) << freq << " lag " << best_lag;
  }
}

}  // namespace
