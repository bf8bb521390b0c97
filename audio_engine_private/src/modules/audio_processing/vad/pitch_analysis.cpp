/*
 * Estimates four pitch lags and four gains per frame and applies them to the input through a pitch
 * pre-filter. TavroRtcPitch_Analyze drives the rest: the high-passed frame is split into a
 * weighted signal, which is decimated and correlated to find the lags, and a whitened signal, on
 * which the gains are fitted. The search yields two lags, each shared by two subframes. History,
 * look-ahead samples and filter memories live in PitchAnalysisState, so it must be initialised
 * once and then fed consecutive frames, because each search leans on the previous lag and gain.
 */
#include "modules/audio_processing/vad/pitch_analysis.h"

#include <math.h>
#include <string.h>

#include "modules/audio_processing/vad/lpc_double.h"

namespace {

constexpr int kPaFrame = TAVRO_PITCH_FRAME;
constexpr int kPaLa = TAVRO_PITCH_LOOKAHEAD;
constexpr int kPaSubframe = 60;
constexpr int kPaCorrLength = 60;
// Candidate lags at half rate: index k stands for a lag of k + 8 samples, so 8 to 72, or 16 to 144
// at the full rate.
constexpr int kPaLags = 65;
constexpr double kPaMinLag = 20.0;
constexpr double kPaMaxLag = 140.0;
// Row 11 holds equal lags in both frame halves; the other rows cover lag differences of up to 11
// either way.
constexpr int kPaRows = 23;
// The 65 lags plus two columns on each side that stay zero.
constexpr int kPaCols = 69;
constexpr int kPaSurface = kPaRows * kPaCols;
constexpr int kPaMaxPeaks = 10;
constexpr double kPaShortLagDecay = 0.85;
constexpr double kPaMaxGain = 0.45;
constexpr double kPaInitialGain = 0.27;
// Floor of the whitened energy: a silent block would otherwise weigh its data term by 1/0.
constexpr double kPaEnergyFloor = 1e-6;

// Quadratic cost on the previous gain followed by the four new ones. Each row sums to zero up to
// rounding, so a constant gain track costs nothing and only changes are penalised.
constexpr double kPaSmoothing[5][5] = {
    {0.29714285714286, -0.30857142857143, -0.05714285714286, 0.05142857142857, 0.01714285714286},
    {-0.30857142857143, 0.67428571428571, -0.27142857142857, -0.14571428571429, 0.05142857142857},
    {-0.05714285714286, -0.27142857142857, 0.65714285714286, -0.27142857142857, -0.05714285714286},
    {0.05142857142857, -0.14571428571429, -0.27142857142857, 0.67428571428571, -0.30857142857143},
    {0.01714285714286, 0.05142857142857, -0.05714285714286, -0.30857142857143, 0.29714285714286},
};

constexpr double kPaHalfSample[8] = {-0.0006755602864, 0.02184247643159, -0.12203175715679,
                                     0.6008648410116,  0.6008648410116,  -0.12203175715679,
                                     0.02184247643159, -0.0006755602864};

double PaClampLag(double lag) {
  return lag < kPaMinLag ? kPaMinLag : (lag > kPaMaxLag ? kPaMaxLag : lag);
}

// The correlation surface, flattened with row stride 69. Positions the refinement of a peak
// near the first or last rows reaches outside the surface read as 0.
struct PaSurface {
  double s[kPaSurface];
  double At(int x) const { return x >= 0 && x < kPaSurface ? s[x] : 0.0; }
  // Half-sample value between flat positions x and x + 1.
  double Half(int x) const {
    // The eight taps cover x - 3 to x + 4 symmetrically and sum to 1, so a flat stretch keeps its
    // value.
    double sum = 0.0;
    for (int t = 0; t < 8; ++t) {
      sum += kPaHalfSample[t] * At(x - 3 + t);
    }
    return sum;
  }
};

}  // namespace

// The window is sin^2(pi (0.7 u^2 + 0.3 u)) with u running from 0 to 1 over the frame. The
// quadratic term moves its peak to about sample 157 of 240, which favours the newer samples.
void TavroRtcPitch_InitWeighting(WeightingFilterState* state) {
  memset(state, 0, sizeof(*state));
  const double pi = 3.14159265;
  for (int i = 0; i < kPaFrame; ++i) {
    const double b = i + 0.5;
    const double v = sin(pi * (0.7 * b * b / 57600.0 + 0.3 * b / 240.0));
    state->window[i] = v * v;
  }
}

void TavroRtcPitch_InitAnalysis(PitchAnalysisState* state) {
  // The clearing has to come first: after the calls below it would wipe the window they compute.
  memset(state, 0, sizeof(*state));
  TavroRtcPitch_InitFilterState(&state->whitened_filter);
  TavroRtcPitch_InitFilterState(&state->input_filter);
  TavroRtcPitch_InitWeighting(&state->weighting);
}

// Second-order section with zeros at radius 0.998 and poles at radius 0.94, near zero frequency.
// state[1] is updated before state[0] because it needs the old state[0]. Each input is read before
// its output is written, so in and out may be the same array.
void TavroRtcPitch_Highpass(const double* in, double* out, double* state, int length) {
  for (int n = 0; n < length; ++n) {
    const double x = in[n];
    const double y = x + state[1];
    state[1] = state[0] - 1.9952459171827 * x + 1.86864659625574 * y;
    state[0] = 0.996004 * x - 0.8836 * y;
    out[n] = y;
  }
}

// Same recursion and state layout in single precision; the f suffixes keep the arithmetic from
// being widened to double.
void TavroRtcPitch_HighpassFloat(const float* in, float* out, float* state, int length) {
  for (int n = 0; n < length; ++n) {
    const float x = in[n];
    const float y = x + state[1];
    state[1] = state[0] - 1.9952459171827f * x + 1.86864659625574f * y;
    state[0] = 0.996004f * x - 0.8836f * y;
    out[n] = y;
  }
}

// For each subframe, fits an LPC model a to the recent input and derives ar, the same model with
// coefficient i scaled by 0.9^i. The weighted output is the input through a / ar, the whitened
// output is the input through ar alone.
void TavroRtcPitch_WeightingFilter(const double* in, double* weighted, double* whitened,
                                   WeightingFilterState* state) {
  constexpr int kOrder = TAVRO_PITCH_ORDER;
  double work[2 * kPaFrame];
  // The previous frame is copied out before the buffer takes the new one; it supplies both the
  // window's older samples and the filter history.
  memcpy(work, state->buffer, sizeof(state->buffer));
  memcpy(work + kPaFrame, in, sizeof(double) * kPaFrame);
  memcpy(state->buffer, in, sizeof(state->buffer));

  double segment[kPaFrame];
  double r[kOrder + 1];
  double a[kOrder + 1];
  double k[kOrder];
  double ar[kOrder + 1];
  double out[kOrder + kPaSubframe];
  for (int n = 0; n < 4; ++n) {
    // The window ends exactly where subframe n ends: for n = 0 it spans work[60 .. 299], for n = 3
    // work[240 .. 479]. No sample beyond the subframe is used.
    const double* start = work + kPaSubframe * (n + 1);
    for (int i = 0; i < kPaFrame; ++i) {
      segment[i] = start[i] * state->window[i];
    }
    TavroRtcLpc_AutoCorrelation(r, segment, kPaFrame, kOrder);
    // The added 1.0 keeps r[0] above the level at which Levinson-Durbin gives up. For silence r is
    // 1, 0, ..., which yields a = 1, 0, ... and filters that pass the signal unchanged.
    r[0] = 1.01 * r[0] + 1.0;
    TavroRtcLpc_LevinsonDurbin(a, k, r, kOrder);
    double chirp = 1.0;
    for (int i = 0; i <= kOrder; ++i) {
      ar[i] = a[i] * chirp;
      chirp *= 0.9;
    }
    // The subframe's new inputs; the work buffer holds their history.
    const double* x = work + kPaFrame + kPaSubframe * n;
    memcpy(out, state->weighted_state, sizeof(state->weighted_state));
    TavroRtcLpc_ZeroPoleFilter(x, a, ar, kPaSubframe, kOrder, out + kOrder);
    memcpy(weighted + kPaSubframe * n, out + kOrder, sizeof(double) * kPaSubframe);
    // The last kOrder outputs start at out + kPaSubframe, as out begins with kOrder history
    // values. They become the pole history of the next subframe.
    memcpy(state->weighted_state, out + kPaSubframe, sizeof(state->weighted_state));

    // Zeros ar over poles 1: the all-pole stage would subtract only zero terms, so the
    // all-zero filter alone gives the same samples.
    memcpy(out, state->whitened_state, sizeof(state->whitened_state));
    TavroRtcLpc_AllZeroFilter(x, ar, kPaSubframe, kOrder, out + kOrder);
    memcpy(whitened + kPaSubframe * n, out + kOrder, sizeof(double) * kPaSubframe);
    memcpy(state->whitened_state, out + kPaSubframe, sizeof(state->whitened_state));
  }
}

// Two cascaded first-order all-pass sections, each (f + z^-1) / (1 + f z^-1), run in place on
// every second element of data. The elements between are left alone, so both phases can share one
// array.
void TavroRtcPitch_DecimatorSections(double* data, int length, const double* factors,
                                     double* states) {
  for (int j = 0; j < 2; ++j) {
    const double f = factors[j];
    double s = states[j];
    for (int n = 0; n < length; ++n) {
      const double x = data[2 * n];
      const double y = f * x + s;
      s = x - f * y;
      data[2 * n] = y;
    }
    states[j] = s;
  }
}

// Halves the rate with a two-branch all-pass structure: even and odd input samples pass through
// different sections and are added, which gives a gain of 2 at zero frequency. state holds two
// memories per branch and the last input sample; N must be even and positive.
void TavroRtcPitch_Decimate(const double* in, double* state, int N, double* out) {
  double work[kPaFrame];
  if (N > kPaFrame) {
    N = kPaFrame;  // the work vector holds one frame; the analysis passes exactly that
  }
  // Shifts the input by one sample, so that work[2n + 1] is in[2n] and work[2n] is in[2n - 1], the
  // pair summed below.
  work[0] = state[4];
  memcpy(work + 1, in, sizeof(double) * (N - 1));
  state[4] = in[N - 1];
  static const double kEven[2] = {0.0347, 0.3826};
  static const double kOdd[2] = {0.1544, 0.744};
  TavroRtcPitch_DecimatorSections(work + 1, N / 2, kEven, state);
  TavroRtcPitch_DecimatorSections(work, N / 2, kOdd, state + 2);
  for (int n = 0; n < N / 2; ++n) {
    out[n] = work[2 * n] + work[2 * n + 1];
  }
}

// Correlates the 60 samples at x + 72 with 65 earlier segments. Offset k in x is a lag of 72 - k,
// so results are stored in reverse and out[0] belongs to lag 8. Only the lagged segment's energy
// normalises the sum, so louder targets still give larger values. Reads x[0 .. 131].
void TavroRtcPitch_HalfCorrelation(const double* x, double* out) {
  const double* y = x + 72;
  // Cross sums s[k] = sum over n of y[n] x[n + k], each in index order; eight lags advance
  // together so that their sums do not wait on each other.
  double cross[kPaLags];
  constexpr int kBatch = 8;
  for (int base = 0; base < kPaLags; base += kBatch) {
    const int count = kPaLags - base < kBatch ? kPaLags - base : kBatch;
    double sum[kBatch] = {};
    for (int n = 0; n < kPaCorrLength; ++n) {
      for (int l = 0; l < count; ++l) {
        sum[l] += y[n] * x[n + base + l];
      }
    }
    for (int l = 0; l < count; ++l) {
      cross[base + l] = sum[l];
    }
  }
  double e = 1e-13;
  for (int n = 0; n < kPaCorrLength; ++n) {
    e += x[n] * x[n];
  }
  // The running energy can cancel below the floor by rounding; never take the root of less.
  out[kPaLags - 1] = cross[0] / sqrt(e > 1e-13 ? e : 1e-13);
  for (int k = 1; k < kPaLags; ++k) {
    // Slides the energy window by one sample: the newest enters, the oldest leaves.
    e += x[k + kPaCorrLength - 1] * x[k + kPaCorrLength - 1] - x[k - 1] * x[k - 1];
    out[kPaLags - 1 - k] = cross[k] / sqrt(e > 1e-13 ? e : 1e-13);
  }
}

// Correlates each half of the decimated frame separately, adds the two results for every allowed
// lag pair on a surface, then refines the peaks to fractional lags and keeps the best-scoring one.
void TavroRtcPitch_InitialLags(const double* weighted, double old_lag, double old_gain,
                               PitchAnalysisState* state, double* lags) {
  double b[192];
  memcpy(b, state->decimated, sizeof(state->decimated));
  TavroRtcPitch_Decimate(weighted, state->decimator, kPaFrame, b + 72);
  for (int k = 72; k < 192; ++k) {
    // Recursive low-pass emphasis in place. The 72 history values were saved after this filter, so
    // b[70] and b[71] are valid past outputs.
    b[k] += 0.75 * b[k - 1] - 0.25 * b[k - 2];
  }
  memcpy(state->decimated, b + 120, sizeof(state->decimated));

  double c1[kPaLags];
  double c2[kPaLags];
  TavroRtcPitch_HalfCorrelation(b, c1);
  TavroRtcPitch_HalfCorrelation(b + 60, c2);

  // Lifts first-half correlations near the previous lag, by at most 0.8. With old_gain 0.27 and
  // old_lag 72, g is 0.29: half-rate lag 36 is scaled by 1.29, lag 72 by only about 1.03.
  const double g = fmin(0.8, 4.0 * old_gain * old_gain);
  const double log_half_old = log(0.5 * old_lag);
  for (int k = 0; k < kPaLags; ++k) {
    const double d = log(k + 8.0) - log_half_old;
    c1[k] *= 1.0 + g * exp(-5.0 * d * d);
  }
  static const double kTaper[3] = {0.2, 0.5, 0.98};
  for (int i = 0; i < 3; ++i) {
    c1[i] *= kTaper[i];
    c2[i] *= kTaper[i];
    c1[kPaLags - 1 - i] *= kTaper[i];
    c2[kPaLags - 1 - i] *= kTaper[i];
  }

  PaSurface S;
  memset(S.s, 0, sizeof(S.s));
  double max_value = 0.0;
  int max_pos = 0;
  auto put = [&](int row, int col, double v) {
    const int p = row * kPaCols + col;
    S.s[p] = v;
    if (v > max_value) {
      max_value = v;
      max_pos = p;
    }
  };
  for (int k = 0; k < kPaLags; ++k) {
    put(11, 2 + k, c1[k] + c2[k]);
  }
  for (int m = 0; m <= 10; ++m) {
    const int d = 11 - m;
    const double f = m == 0 ? 0.2 : (m == 1 ? 0.9 : 1.0);
    for (int k = 0; k <= kPaLags - 1 - d; ++k) {
      // r (2 - r) equals 1 - (1 - r)^2, a mild penalty on lag changes relative to their size. For
      // k = 8 and d = 2, r is 20/22 and the factor 0.992; for k = 0 and d = 11 it is 0.77 before
      // f.
      const double r = (k + 12.0) / (k + d + 12.0);
      const double adj = f * r * (2.0 - r);
      put(m, 2 + k, adj * (c1[k] + c2[k + d]));
      put(22 - m, 2 + d + k, adj * (c1[k + d] + c2[k]));
    }
  }

  const double threshold = 0.6 * max_value;
  int peaks[kPaMaxPeaks];
  int peak_count = 0;
  auto scan = [&](int m, int col) {
    const int p = m * kPaCols + col;
    const double v = S.s[p];
    // On the flat surface, -70 and +70 change the first lag by -1 and +1, while -69 and +69 change
    // the second by +1 and -1. The comparisons are strict, so a plateau gives no peak.
    if (v > threshold && v > S.At(p - 70) && v > S.At(p - 69) && v > S.At(p + 69) &&
        v > S.At(p + 70)) {
      peaks[peak_count++] = p;
    }
  };
  for (int m = 1; m <= 11 && peak_count < kPaMaxPeaks; ++m) {
    // Both scans stay two columns inside the filled part of a row, which ends at column 55 + m
    // here and starts at m - 9 in the lower half.
    for (int col = 4; col <= 53 + m && peak_count < kPaMaxPeaks; ++col) {
      scan(m, col);
    }
  }
  for (int m = 12; m <= 21 && peak_count < kPaMaxPeaks; ++m) {
    for (int col = m - 7; col <= 64 && peak_count < kPaMaxPeaks; ++col) {
      scan(m, col);
    }
  }

  if (peak_count == 0) {
    const double lag1 = PaClampLag(max_pos % kPaCols + 6.0);
    const double lag2 = PaClampLag(max_pos % kPaCols + 6.0 + 11.0 - max_pos / kPaCols);
    lags[0] = lags[1] = lag1;
    lags[2] = lags[3] = lag2;
    return;
  }

  double best_score = 0.0;
  double best1 = 0.0;
  double best2 = 0.0;
  for (int i = 0; i < peak_count; ++i) {
    const int p = peaks[i];
    double lag1 = p % kPaCols + 6.0;
    double lag2 = lag1 + 11.0 - p / kPaCols;
    // The four half-sample diagonal neighbours. If one is at least as high as the peak, the fit is
    // recentred there and both lags move by half a sample.
    const double a = S.Half(p - 70);
    const double b2 = S.Half(p - 1);
    const double c = S.Half(p);
    const double d = S.Half(p + 69);
    const double q = fmax(fmax(a, b2), fmax(c, d));
    // Nine samples around the chosen centre. The corners lie one sample away along a single lag
    // axis: T[0][0] and T[2][2] along the first lag, T[0][2] and T[2][0] along the second. The
    // edge entries are half a sample off in both lags.
    double T[3][3];
    if (S.At(p) > q) {
      T[1][1] = S.At(p);
      T[0][0] = S.At(p - 70);
      T[2][0] = S.At(p - 69);
      T[0][2] = S.At(p + 69);
      T[2][2] = S.At(p + 70);
      T[1][0] = a;
      T[0][1] = b2;
      T[2][1] = c;
      T[1][2] = d;
    } else if (a == q) {
      lag1 -= 0.5;
      lag2 += 0.5;
      T[1][1] = a;
      T[0][0] = S.Half(p - 140);
      T[2][0] = S.Half(p - 139);
      T[0][2] = b2;
      T[2][2] = c;
      T[1][0] = S.At(p - 139);
      T[0][1] = S.At(p - 70);
      T[2][1] = S.At(p - 69);
      T[1][2] = S.At(p);
    } else if (b2 == q) {
      lag1 -= 0.5;
      lag2 -= 0.5;
      T[1][1] = b2;
      T[0][0] = S.Half(p - 71);
      T[2][0] = a;
      T[0][2] = S.Half(p + 68);
      T[2][2] = d;
      T[1][0] = S.At(p - 70);
      T[0][1] = S.At(p - 1);
      T[2][1] = S.At(p);
      T[1][2] = S.At(p + 69);
    } else if (c == q) {
      lag1 += 0.5;
      lag2 += 0.5;
      T[1][1] = c;
      T[0][0] = a;
      T[2][0] = S.Half(p - 69);
      T[0][2] = d;
      T[2][2] = S.Half(p + 70);
      T[1][0] = S.At(p - 69);
      T[0][1] = S.At(p);
      T[2][1] = S.At(p + 1);
      T[1][2] = S.At(p + 70);
    } else {
      lag1 += 0.5;
      lag2 -= 0.5;
      T[1][1] = d;
      T[0][0] = b2;
      T[2][0] = c;
      T[0][2] = S.Half(p + 138);
      T[2][2] = S.Half(p + 139);
      T[1][0] = S.At(p);
      T[0][1] = S.At(p + 69);
      T[2][1] = S.At(p + 70);
      T[1][2] = S.At(p + 139);
    }
    const double c0 = T[1][1];
    const double t1 = 0.5 * (T[0][0] + T[2][2]) - c0;
    const double t2 = 0.5 * (T[2][0] + T[0][2]) - c0;
    const double e = 0.5 * (T[0][1] + T[1][2] + T[1][0] + T[2][1] - 4.0 * c0 - t1 - t2);
    const double A00 = -t1 - e;
    const double A11 = -t2 - e;
    const double A01 = -0.5 * (T[0][1] + T[2][1] - T[1][0] - T[1][2]);
    const double b0 = 0.5 * (T[1][2] + T[2][1] - T[0][1] - T[1][0]);
    const double b1 = 0.5 * (T[1][0] + T[2][1] - T[0][1] - T[1][2]);
    double value = c0;
    // The fitted quadratic has a maximum only if A is positive definite; otherwise the centre is
    // kept. The 2x2 system A x = b is solved by Cholesky factors, and x is in half-sample units,
    // hence the 0.5 below.
    if (!(A00 < 1e-7) && !(A00 * A11 - A01 * A01 < 1e-7)) {
      const double s = sqrt(A00);
      const double e1 = A01 / s;
      const double f = A11 - e1 * e1;
      const double x2 = (b1 - e1 * b0 / s) / f;
      const double x1 = (b0 / s - e1 * x2) / s;
      double d1 = 0.5 * x1;
      double d2 = 0.5 * x2;
      const double norm = d1 * d1 + d2 * d2;
      if (norm > 1.0) {
        d1 /= norm;
        d2 /= norm;
      }
      lag1 += d1;
      lag2 += d2;
      value = c0 + 0.5 * (b0 * d1 + b1 * d2);
    }
    // Favours short lags, to resist picking a multiple of the true period: doubling both lags
    // multiplies the score by 0.85^ln 2, about 0.89, so the longer pair needs a peak some 12 %
    // higher.
    const double score = value * pow(kPaShortLagDecay, log(lag1 + lag2));
    if (i == 0 || score > best_score) {
      best_score = score;
      best1 = lag1;
      best2 = lag2;
    }
  }
  // Back to full-rate samples: a half-rate lag of 36 becomes 72.
  const double lag1 = PaClampLag(2.0 * best1);
  const double lag2 = PaClampLag(2.0 * best2);
  lags[0] = lags[1] = lag1;
  lags[2] = lags[3] = lag2;
}

void TavroRtcPitch_Analyze(const double* in, double* out, PitchAnalysisState* state, double* lags,
                           double* gains) {
  double hp[kPaFrame];
  TavroRtcPitch_Highpass(in, hp, state->highpass, kPaFrame);

  double whitened[kPaFrame + kPaLa];
  double weighted[kPaFrame];
  // The whitened vector starts with the tail of the previous frame, so the gain fit runs kPaLa
  // samples behind the newest input and sees them as look-ahead.
  memcpy(whitened, state->whitened_lookahead, sizeof(state->whitened_lookahead));
  TavroRtcPitch_WeightingFilter(hp, weighted, whitened + kPaLa, &state->weighting);
  memcpy(state->whitened_lookahead, whitened + kPaFrame, sizeof(state->whitened_lookahead));

  const double old_gain = state->whitened_filter.old_gain;
  TavroRtcPitch_InitialLags(weighted, state->whitened_filter.old_lag, old_gain, state, lags);

  double energy = 0.0;
  for (int n = 0; n < kPaFrame + kPaLa; ++n) {
    energy += whitened[n] * whitened[n];
  }
  if (!(energy > kPaEnergyFloor)) {
    energy = kPaEnergyFloor;
  }
  const double inv_energy = 1.0 / energy;
  constexpr double kFluctuationWeight = 3.0;
  constexpr double kGainWeight = 0.005;
  for (int k = 0; k < 4; ++k) {
    gains[k] = kPaInitialGain;
  }

  double filtered[kPaFrame + kPaLa];
  double deriv[4][TAVRO_PITCH_FRAME_LA];
  // Two Newton steps on the pre-filtered energy relative to the whitened energy, plus a penalty on
  // gain changes and one on large gains. Lags stay fixed.
  for (int iter = 0; iter < 2; ++iter) {
    TavroRtcPitch_PreFilterGains(whitened, &state->whitened_filter, lags, gains, filtered, deriv);
    double grad[4];
    double H[4][4];
    for (int k = 0; k < 4; ++k) {
      double sum = 0.0;
      for (int n = 0; n < kPaFrame + kPaLa; ++n) {
        sum += filtered[n] * deriv[k][n];
      }
      grad[k] = sum * inv_energy;
      for (int m = 0; m <= k; ++m) {
        double h = 0.0;
        for (int n = 0; n < kPaFrame + kPaLa; ++n) {
          h += deriv[m][n] * deriv[k][n];
        }
        // The products of first derivatives stand in for the full second derivative; only the
        // lower triangle is filled.
        H[k][m] = h * inv_energy;
      }
    }
    for (int k = 0; k < 4; ++k) {
      // The previous frame's gain is a fixed point of the smoothing term, so it enters the
      // gradient but not H.
      double smooth = kPaSmoothing[k + 1][0] * old_gain;
      for (int m = 0; m < 4; ++m) {
        smooth += kPaSmoothing[k + 1][m + 1] * gains[m];
      }
      grad[k] += kFluctuationWeight * smooth;
      for (int m = 0; m <= k; ++m) {
        H[k][m] += kFluctuationWeight * kPaSmoothing[k + 1][m + 1];
      }
    }
    for (int k = 0; k < 4; ++k) {
      // Derivatives of 0.005 / (1 - g), with the last subframe weighted 1.33 times. The clamp at
      // 0.45 keeps 1 - g at 0.55 or more, so the division is well defined in both iterations.
      const double t = 1.0 / (1.0 - gains[k]);
      const double base = kGainWeight * t * t;
      if (k < 3) {
        grad[k] += base;
        H[k][k] += 2.0 * t * base;
      } else {
        grad[k] += 1.33 * base;
        H[k][k] += 2.66 * t * base;
      }
    }
    // LDL' of the symmetric H (lower triangle), then forward substitution, division by the
    // diagonal and back substitution for dG = -H^-1 grad.
    double L[4][4] = {};
    double D[4];
    for (int j = 0; j < 4; ++j) {
      double dj = H[j][j];
      for (int k = 0; k < j; ++k) {
        dj -= L[j][k] * L[j][k] * D[k];
      }
      D[j] = dj;
      L[j][j] = 1.0;
      for (int i = j + 1; i < 4; ++i) {
        double v = H[i][j];
        for (int k = 0; k < j; ++k) {
          v -= L[i][k] * L[j][k] * D[k];
        }
        L[i][j] = v / dj;
      }
    }
    double z[4];
    for (int i = 0; i < 4; ++i) {
      double v = -grad[i];
      for (int k = 0; k < i; ++k) {
        v -= L[i][k] * z[k];
      }
      z[i] = v;
    }
    for (int i = 0; i < 4; ++i) {
      z[i] /= D[i];
    }
    double dG[4];
    for (int i = 3; i >= 0; --i) {
      double v = z[i];
      for (int k = i + 1; k < 4; ++k) {
        v -= L[k][i] * dG[k];
      }
      dG[i] = v;
    }
    for (int k = 0; k < 4; ++k) {
      double g = gains[k] + dG[k];
      // A NaN step (never from finite input) must not reach the filter state either.
      if (!(g > 0.0)) {
        g = 0.0;
      } else if (g > kPaMaxGain) {
        g = kPaMaxGain;
      }
      gains[k] = g;
    }
  }

  // Run with the final lags and gains for its effect on whitened_filter; the output itself is
  // dropped.
  double unused[kPaFrame];
  TavroRtcPitch_PreFilter(whitened, &state->whitened_filter, lags, gains, unused);

  double input[kPaFrame + kPaLa];
  memcpy(input, state->input_lookahead, sizeof(state->input_lookahead));
  // The final filter works on the original input, not the high-passed one, with its own look-ahead
  // tail so that it lines up with the whitened vector.
  memcpy(input + kPaLa, in, sizeof(double) * kPaFrame);
  memcpy(state->input_lookahead, in + kPaFrame - kPaLa, sizeof(state->input_lookahead));
  TavroRtcPitch_PreFilterLookahead(input, &state->input_filter, lags, gains, out);
}
