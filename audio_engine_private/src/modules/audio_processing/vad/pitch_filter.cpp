/*
 * Subtracts from the input a damped, fractionally delayed copy of the past sum of input and
 * output. The four entry points differ only in the mode they pass to the frame routine, which
 * glides lag and gain through 20 steps and hands each step to the segment routine. History,
 * damper, lag and gain carry over between frames through the caller's state, so each signal needs
 * its own state and its frames must come in order. The look-ahead is filtered last, after the
 * state has been saved.
 */
#include "modules/audio_processing/vad/pitch_filter.h"

#include <math.h>
#include <string.h>

namespace {

constexpr int kPfSubframes = 4;
constexpr int kPfSubframeLength = 60;
constexpr int kPfSteps = 5;
constexpr int kPfStepLength = 12;
constexpr int kPfTaps = 9;
constexpr int kPfFractions = 8;
constexpr double kPfFilterDelay = 1.5;
constexpr double kPfJumpUp = 1.5;
constexpr double kPfJumpDown = 0.67;
constexpr double kPfPostFactor = -1.3;
constexpr double kPfDerivativeStep = 0.2;
// Symmetric and summing to 1, so it smooths without changing the level of a constant signal, and
// its centre adds two samples of delay.
constexpr double kPfDamping[5] = {-0.07, 0.25, 0.64, 0.25, -0.07};

// Row f reads the history L - 4 + (4 - f) / 8 samples back: row 4 passes tap 4 through unchanged,
// and row 0 lies halfway between taps 3 and 4.
constexpr double kPfInterpolation[kPfFractions][kPfTaps] = {
    {-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125, 0.64671399919202,
     -0.20249000396417, 0.09926548334755, -0.04765933793109, 0.01754159521746},
    {-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643, 0.79117042386876,
     -0.20266133815188, 0.09585268418555, -0.04533310458084, 0.01654127246314},
    {-0.01463300534216, 0.04229888475060, -0.09897034715253, 0.28284326017787, 0.90385267956632,
     -0.16976950138649, 0.07704272393639, -0.03584218578311, 0.01295781500709},
    {-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393, 0.97545011664662,
     -0.10177807997561, 0.04400901776474, -0.02010737175166, 0.00719783432422},
    {0, 0, 0, 0, 1, 0, 0, 0, 0},
    {0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562, 0.97545011664663,
     0.13083306574393, -0.04985561057280, 0.02184035544377, -0.00764851320885},
    {0.01295781500710, -0.03584218578312, 0.07704272393640, -0.16976950138650, 0.90385267956634,
     0.28284326017785, -0.09897034715252, 0.04229888475059, -0.01463300534216},
    {0.01654127246315, -0.04533310458085, 0.09585268418557, -0.20266133815190, 0.79117042386878,
     0.44560418147640, -0.13991265473712, 0.05816126837865, -0.01985640750433},
};

// Working set of one frame call. Frame sample i sits at buffer[i + 190], behind the saved history;
// multiplier[k] is the derivative of the current gain with respect to subframe gain k.
struct PfWork {
  double buffer[TAVRO_PITCH_BUFFER + TAVRO_PITCH_FRAME_LA];
  double damper[5];
  int mode;
  double multiplier[kPfSubframes];
  double deriv_damper[kPfSubframes][5];
  double (*derivatives)[TAVRO_PITCH_FRAME_LA];
};

double PfDamped(const double* d) {
  return kPfDamping[0] * d[0] + kPfDamping[1] * d[1] + kPfDamping[2] * d[2] + kPfDamping[3] * d[3] +
         kPfDamping[4] * d[4];
}

void PfShift(double* d) {
  d[4] = d[3];
  d[3] = d[2];
  d[2] = d[1];
  d[1] = d[0];
}

// Filters samples [start, start + count) of the frame with offset L and interpolation row.
// The damper lives in locals for the loop: the derivative stores could otherwise alias it.
void TavroRtcPitch_FilterSegment(const double* in, double* out, PfWork* w, int start, int count,
                                 int L, const double* row, double gain, int subframe) {
  double d0 = w->damper[0], d1 = w->damper[1], d2 = w->damper[2], d3 = w->damper[3],
         d4 = w->damper[4];
  double* buffer = w->buffer;
  for (int i = start; i < start + count; ++i) {
    const int pos = i + TAVRO_PITCH_BUFFER;
    d4 = d3;
    d3 = d2;
    d2 = d1;
    d1 = d0;
    // Tap j is L - j samples old, so L >= 9 keeps even the newest tap on a value already stored,
    // possibly earlier in this same segment.
    const double* past = buffer + pos - L;
    double v = 0.0;
    for (int j = 0; j < kPfTaps; ++j) {
      v += past[j] * row[j];
    }
    d0 = gain * v;
    if (w->mode == 3) {
      // Gains of later subframes cannot affect this sample, but earlier ones still do through the
      // feedback.
      for (int k = 0; k <= subframe; ++k) {
        double* dd = w->deriv_damper[k];
        const double* deriv = w->derivatives[k];
        PfShift(dd);
        double dv = 0.0;
        if (i >= L) {
          const double* dpast = deriv + i - L;
          for (int j = 0; j < kPfTaps; ++j) dv += dpast[j] * row[j];
        } else {
          // Samples before the derivative's start count as 0.
          for (int j = L - i; j < kPfTaps; ++j) dv += deriv[i - L + j] * row[j];
        }
        // Product rule: the first term is the direct effect of the gain, the second its effect
        // through past outputs. The input does not depend on the gain, so the derivative of in +
        // out is that of out alone.
        dd[0] = w->multiplier[k] * v + gain * dv;
        w->derivatives[k][i] = -PfDamped(dd);
      }
    }
    const double damped = kPfDamping[0] * d0 + kPfDamping[1] * d1 + kPfDamping[2] * d2 +
                          kPfDamping[3] * d3 + kPfDamping[4] * d4;
    out[i] = in[i] - damped;
    // Reads in[i] again after out[i] is written, so in and out must not overlap.
    buffer[pos] = in[i] + out[i];
  }
  w->damper[0] = d0;
  w->damper[1] = d1;
  w->damper[2] = d2;
  w->damper[3] = d3;
  w->damper[4] = d4;
}

}  // namespace

void TavroRtcPitch_InitFilterState(PitchFilterState* state) {
  memset(state, 0, sizeof(*state));
  // The jump test compares ratios, so the starting lag must not be 0. From gain 0, a first lag of
  // 60 with gain 0.4 fades in at 0.08 for the first 12 samples.
  state->old_lag = 50.0;
  state->old_gain = 0.0;
}

void TavroRtcPitch_FilterFrame(const double* in, PitchFilterState* state, const double* lags,
                               double* gains, int mode, double* out,
                               double derivatives[4][TAVRO_PITCH_FRAME_LA]) {
  PfWork w;
  memcpy(w.buffer, state->buffer, sizeof(state->buffer));
  memset(w.buffer + TAVRO_PITCH_BUFFER, 0, sizeof(double) * TAVRO_PITCH_FRAME_LA);
  memcpy(w.damper, state->damper, sizeof(w.damper));
  w.mode = mode;
  w.derivatives = derivatives;
  memset(w.multiplier, 0, sizeof(w.multiplier));
  memset(w.deriv_damper, 0, sizeof(w.deriv_damper));
  if (mode == 3) {
    // Taps can reach back to samples before subframe k, where row k is never written; those must
    // read as 0.
    memset(derivatives, 0, sizeof(double) * kPfSubframes * TAVRO_PITCH_FRAME_LA);
  }
  if (mode == 1) {
    for (int m = 0; m < kPfSubframes; ++m) {
      // The scaled value also ends up in old_gain, so the next frame's ramp starts on the same
      // scale.
      gains[m] *= kPfPostFactor;
    }
  }
  double lag = state->old_lag;
  double gain = state->old_gain;
  // A large lag change starts at the new values instead of gliding through unrelated lags. From an
  // old lag of 50, anything outside 33.5 .. 75 jumps, and the first gain then counts in full at
  // once.
  if (lags[0] > kPfJumpUp * lag || lags[0] < kPfJumpDown * lag) {
    lag = lags[0];
    gain = gains[0];
    if (mode == 3) {
      w.multiplier[0] = 1.0;
    }
  }
  int L = 0;
  const double* row = kPfInterpolation[4];
  for (int m = 0; m < kPfSubframes; ++m) {
    const double lag_step = (lags[m] - lag) / kPfSteps;
    const double gain_step = (gains[m] - gain) / kPfSteps;
    for (int s = 0; s < kPfSteps; ++s) {
      lag += lag_step;
      gain += gain_step;
      // The taps aim two samples short of the lag because the damper adds two. Lag 50 gives L = 52
      // and fraction 4 (3.5 rounds to even), so the tap delay is 48 and the total 50.
      L = static_cast<int>(lrint(lag + kPfFilterDelay + 0.5));
      int fraction = static_cast<int>(lrint(kPfFractions * (L - (lag + kPfFilterDelay)) - 0.5));
      // A delay of exactly half a sample past an integer rounds L up and the fraction to 8,
      // one row past the table: that is fraction 0 of the next shorter offset.
      if (fraction >= kPfFractions) {
        // Example: lag 49.5 gives L = 52 and 7.5, which rounds to 8; the result is row 0 with L =
        // 51.
        fraction -= kPfFractions;
        L -= 1;
      } else if (fraction < 0) {
        fraction += kPfFractions;
        L += 1;
      }
      // The taps must read only past samples inside the buffer: 9 <= L <= 190. The analysis
      // keeps lags within 20 .. 140; other callers' lags are held to what the buffer covers.
      if (L < kPfTaps) {
        L = kPfTaps;
      } else if (L > TAVRO_PITCH_BUFFER) {
        L = TAVRO_PITCH_BUFFER;
      }
      row = kPfInterpolation[fraction];
      if (mode == 3) {
        // Follows the gain ramp: in the second step of a subframe the gain is 0.6 of the previous
        // value plus 0.4 of the new one. The cap matters after a jump, where the multiplier starts
        // at 1.
        w.multiplier[m] += kPfDerivativeStep;
        if (w.multiplier[m] > 1.0) {
          w.multiplier[m] = 1.0;
        }
        if (m > 0) {
          w.multiplier[m - 1] -= kPfDerivativeStep;
        }
      }
      TavroRtcPitch_FilterSegment(in, out, &w, m * kPfSubframeLength + s * kPfStepLength,
                                  kPfStepLength, L, row, gain, m);
    }
  }
  if (mode != 3) {
    // Keeps the newest 190 sums of the 240-sample frame. This must precede the look-ahead pass,
    // which advances the damper by 24 more samples that do not belong to the saved frame.
    memcpy(state->buffer, w.buffer + TAVRO_PITCH_FRAME, sizeof(state->buffer));
    memcpy(state->damper, w.damper, sizeof(state->damper));
    state->old_lag = lag;
    state->old_gain = gain;
  }
  if (mode == 2 || mode == 3) {
    TavroRtcPitch_FilterSegment(in, out, &w, TAVRO_PITCH_FRAME, TAVRO_PITCH_LOOKAHEAD, L, row,
                                gain, kPfSubframes - 1);
  }
}

void TavroRtcPitch_PreFilter(const double* in, PitchFilterState* state, const double* lags,
                             const double* gains, double* out) {
  // The frame routine takes the gains as mutable for mode 1, so the caller's const values are
  // copied.
  double g[4] = {gains[0], gains[1], gains[2], gains[3]};
  TavroRtcPitch_FilterFrame(in, state, lags, g, 0, out, nullptr);
}

void TavroRtcPitch_PostFilter(const double* in, PitchFilterState* state, const double* lags,
                              double* gains, double* out) {
  TavroRtcPitch_FilterFrame(in, state, lags, gains, 1, out, nullptr);
}

void TavroRtcPitch_PreFilterLookahead(const double* in, PitchFilterState* state, const double* lags,
                                      const double* gains, double* out) {
  double g[4] = {gains[0], gains[1], gains[2], gains[3]};
  TavroRtcPitch_FilterFrame(in, state, lags, g, 2, out, nullptr);
}

void TavroRtcPitch_PreFilterGains(const double* in, const PitchFilterState* state,
                                  const double* lags, const double* gains, double* out,
                                  double derivatives[4][TAVRO_PITCH_FRAME_LA]) {
  double g[4] = {gains[0], gains[1], gains[2], gains[3]};
  // Mode 3 never writes the state; the frame routine takes it mutable for the other modes.
  PitchFilterState copy = *state;
  TavroRtcPitch_FilterFrame(in, &copy, lags, g, 3, out, derivatives);
}
