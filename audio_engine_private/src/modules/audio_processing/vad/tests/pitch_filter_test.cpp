#include "modules/audio_processing/vad/pitch_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

void PfTestSignal(double* x, int n, uint32_t seed) {
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<double>(seed >> 8) / 16777216.0 - 0.5 + 0.8 * std::sin(0.13 * i);
  }
}

// A state that has filtered one frame, so its buffer and damper are not trivial.
PitchFilterState PfTestWarmState() {
  PitchFilterState state;
  TavroRtcPitch_InitFilterState(&state);
  double in[TAVRO_PITCH_FRAME], out[TAVRO_PITCH_FRAME];
  PfTestSignal(in, TAVRO_PITCH_FRAME, 9);
  const double lags[4] = {50, 52, 54, 56};
  const double gains[4] = {0.2, 0.3, 0.3, 0.25};
  TavroRtcPitch_PreFilter(in, &state, lags, gains, out);
  return state;
}

TEST(PitchFilter, GainModeRepeatsAndLeavesState) {
  PitchFilterState state = PfTestWarmState();
  const PitchFilterState before = state;
  double in[TAVRO_PITCH_FRAME_LA];
  PfTestSignal(in, TAVRO_PITCH_FRAME_LA, 21);
  const double lags[4] = {57, 58, 60, 61};
  const double gains[4] = {0.3, 0.35, 0.3, 0.2};
  double out1[TAVRO_PITCH_FRAME_LA], out2[TAVRO_PITCH_FRAME_LA];
  double d1[4][TAVRO_PITCH_FRAME_LA], d2[4][TAVRO_PITCH_FRAME_LA];
  TavroRtcPitch_PreFilterGains(in, &state, lags, gains, out1, d1);
  TavroRtcPitch_PreFilterGains(in, &state, lags, gains, out2, d2);
  EXPECT_EQ(0, std::memcmp(&before, &state, sizeof(state)));
  EXPECT_EQ(0, std::memcmp(out1, out2, sizeof(out1)));
  EXPECT_EQ(0, std::memcmp(d1, d2, sizeof(d1)));

  // The derivatives are those of the output: a finite difference on gain 1 agrees.
  const double h = 1e-6;
  const double gains_h[4] = {gains[0], gains[1] + h, gains[2], gains[3]};
  double out_h[TAVRO_PITCH_FRAME_LA], dh[4][TAVRO_PITCH_FRAME_LA];
  TavroRtcPitch_PreFilterGains(in, &state, lags, gains_h, out_h, dh);
  for (int i = 0; i < TAVRO_PITCH_FRAME_LA; ++i) {
    EXPECT_NEAR((out_h[i] - out1[i]) / h, d1[1][i], 1e-4) << i;
  }
  // Mode 0 on the same input writes the state and matches mode 3's first 240 outputs.
  double out0[TAVRO_PITCH_FRAME];
  TavroRtcPitch_PreFilter(in, &state, lags, gains, out0);
  for (int i = 0; i < TAVRO_PITCH_FRAME; ++i) EXPECT_DOUBLE_EQ(out0[i], out1[i]);
  EXPECT_NEAR(state.old_lag, lags[3], 1e-9);
}

TEST(PitchFilter, LagJumpSwitchesWithoutInterpolation) {
  struct Case {
    double lag;
    bool jumps;
  } cases[] = {{100.0, true}, {30.0, true}, {70.0, false}, {40.0, false}};
  double in[TAVRO_PITCH_FRAME];
  PfTestSignal(in, TAVRO_PITCH_FRAME, 33);
  for (const Case& c : cases) {
    const double lags[4] = {c.lag, c.lag, c.lag, c.lag};
    const double gains[4] = {0.4, 0.4, 0.4, 0.4};
    PitchFilterState from50 = PfTestWarmState();
    from50.old_lag = 50.0;
    PitchFilterState preset = from50;
    preset.old_lag = c.lag;
    preset.old_gain = 0.4;
    double a[TAVRO_PITCH_FRAME], b[TAVRO_PITCH_FRAME];
    TavroRtcPitch_PreFilter(in, &from50, lags, gains, a);
    TavroRtcPitch_PreFilter(in, &preset, lags, gains, b);
    EXPECT_EQ(c.jumps, std::memcmp(a, b, sizeof(a)) == 0) << c.lag;
  }
}

TEST(PitchFilter, HalfSampleLagsStayInsideTheTable) {
  // Lag 49.5 rounds the offset up and the fraction to 8: one row past the table unless the
  // filter folds it into the next shorter offset. The output must also stay close to that of
  // a neighbouring lag.
  double in[TAVRO_PITCH_FRAME];
  PfTestSignal(in, TAVRO_PITCH_FRAME, 5);
  double out_half[TAVRO_PITCH_FRAME], out_near[TAVRO_PITCH_FRAME];
  for (double lag : {49.5, 49.49}) {
    PitchFilterState state = PfTestWarmState();
    state.old_lag = lag;
    const double lags[4] = {lag, lag, lag, lag};
    const double gains[4] = {0.4, 0.4, 0.4, 0.4};
    TavroRtcPitch_PreFilter(in, &state, lags, gains, lag == 49.5 ? out_half : out_near);
  }
  for (int i = 0; i < TAVRO_PITCH_FRAME; ++i) EXPECT_NEAR(out_half[i], out_near[i], 0.05) << i;
}

TEST(PitchFilter, PostFilterScalesCallerGains) {
  PitchFilterState state;
  TavroRtcPitch_InitFilterState(&state);
  double in[TAVRO_PITCH_FRAME], out[TAVRO_PITCH_FRAME];
  PfTestSignal(in, TAVRO_PITCH_FRAME, 1);
  const double lags[4] = {50, 50, 50, 50};
  double gains[4] = {0.1, 0.2, 0.3, 0.4};
  TavroRtcPitch_PostFilter(in, &state, lags, gains, out);
  EXPECT_DOUBLE_EQ(gains[0], 0.1 * -1.3);
  EXPECT_DOUBLE_EQ(gains[3], 0.4 * -1.3);
  EXPECT_DOUBLE_EQ(state.old_gain, gains[3]);
}

}  // namespace
