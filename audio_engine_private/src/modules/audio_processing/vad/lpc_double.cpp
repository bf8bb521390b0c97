/*
 * Fits all-pole models to windowed audio and converts pairs of 240-sample signals to and from a
 * spectrum. The analysis goes subframe by subframe: window 40 or 216 samples, correlate, add a
 * small floor to lag 0, solve by Levinson-Durbin, damp the coefficients, and derive a gain from
 * the remaining error energy. The low-band state carries history and smoothed correlations between
 * blocks, so blocks must come in order. The transforms work inside a caller-provided SpecFftState
 * that has to be set up first and serves one call at a time, since its buffers are scratch space.
 */
#include "modules/audio_processing/vad/lpc_double.h"

#include <math.h>
#include <string.h>

#include "modules/audio_processing/vad/mixed_radix_fft.h"

void TavroRtcLpc_AutoCorrelation(double* r, const double* x, int N, int order) {
  if (order < 0) {
    return;
  }
  // Every lag still sums its products in index order (the same values as one lag after the
  // other), but the lags' sums advance together, so they do not wait on each other.
  constexpr int kBatch = 8;
  for (int base = 0; base <= order; base += kBatch) {
    const int lags = order - base + 1 < kBatch ? order - base + 1 : kBatch;
    double sum[kBatch] = {};
    // For N = 216 and order 12 the first batch has lags 0 .. 7 and full = 209, the second has lags
    // 8 .. 12 and full = 204. When N is too small for the batch, full is not positive and the tail
    // loop does the work; lags of N or more come out as 0.
    const int full = N - (base + lags - 1);  // n below this has every lag of the batch
    int n = 0;
    for (; n < full; ++n) {
      for (int l = 0; l < lags; ++l) {
        sum[l] += x[n] * x[n + base + l];
      }
    }
    for (; n < N; ++n) {
      for (int l = 0; l < lags && n + base + l < N; ++l) {
        sum[l] += x[n] * x[n + base + l];
      }
    }
    for (int l = 0; l < lags; ++l) {
      r[base + l] = sum[l];
    }
  }
}

double TavroRtcLpc_LevinsonDurbin(double* a, double* k, const double* r, int order) {
  a[0] = 1.0;
  if (order < 1) {
    return r[0] < 1e-10 ? 0.0 : r[0];
  }
  // A signal without energy gets the flat model 1, 0, 0, ... and error 0, which avoids the
  // division by r[0].
  if (r[0] < 1e-10) {
    for (int i = 1; i <= order; ++i) {
      a[i] = 0.0;
      k[i - 1] = 0.0;
    }
    return 0.0;
  }
  k[0] = -r[1] / r[0];
  a[1] = k[0];
  double err = r[0] + r[1] * k[0];
  // Raises the order by one per pass; err is the error energy so far and shrinks by s * s / err.
  // For r = 1, 0.5, 0.5: k[0] = -0.5 and err = 0.75, then s = 0.25 and k[1] = -1/3, which gives a
  // = 1, -1/3, -1/3 and err = 2/3.
  for (int m = 1; m < order; ++m) {
    double s = r[m + 1];
    for (int j = 0; j < m; ++j) {
      s += a[j + 1] * r[m - j];
    }
    k[m] = -s / err;
    // Updates the coefficients in place from both ends, so u and v must be read before either is
    // overwritten. When m + 1 is even, the middle one is its own partner.
    for (int j = 1; j <= (m + 1) / 2; ++j) {
      const double u = a[j];
      const double v = a[m + 1 - j];
      if (j == m + 1 - j) {
        a[j] = u * (1.0 + k[m]);
      } else {
        a[m + 1 - j] = u * k[m] + v;
        a[j] = k[m] * v + u;
      }
    }
    a[m + 1] = k[m];
    err += s * k[m];
  }
  return err;
}

// Runs in place and feeds its own output back, so x[-order .. -1] must hold the previous outputs.
// An a[0] within 0.0001 of 1 counts as 1 and skips the divisions.
void TavroRtcLpc_AllPoleFilter(double* x, const double* a, int length, int order) {
  if (a[0] > 0.9999 && a[0] < 1.0001) {
    for (int n = 0; n < length; ++n) {
      double sum = x[n];
      for (int k = 1; k <= order; ++k) {
        sum -= a[k] * x[n - k];
      }
      x[n] = sum;
    }
    return;
  }
  // Every coefficient divided by a[0] (a division, not a reciprocal's product, so that the
  // normalised filter rounds as its coefficients do).
  for (int n = 0; n < length; ++n) {
    double sum = x[n] / a[0];
    for (int k = 1; k <= order; ++k) {
      sum -= (a[k] / a[0]) * x[n - k];
    }
    x[n] = sum;
  }
}

// Reads in[-order .. -1], so the caller keeps that many samples ahead of the block. Filtering in
// place would not work, as in[n - k] is still needed after out[n - k] is written.
void TavroRtcLpc_AllZeroFilter(const double* in, const double* b, int length, int order,
                               double* out) {
  for (int n = 0; n < length; ++n) {
    double sum = 0.0;
    for (int k = 0; k <= order; ++k) {
      sum += b[k] * in[n - k];
    }
    out[n] = sum;
  }
}

// The zero part writes out[0 .. length - 1], then the pole part filters it in place; both in and
// out therefore need order earlier samples in front.
void TavroRtcLpc_ZeroPoleFilter(const double* in, const double* b, const double* a, int length,
                                int order, double* out) {
  TavroRtcLpc_AllZeroFilter(in, b, length, order, out);
  TavroRtcLpc_AllPoleFilter(out, a, length, order);
}

// Scales entry i by coefficient to the power i: 0.9 gives 1, 0.9, 0.81. It may run in place, since
// an entry is read before it is written.
void TavroRtcLpc_BandwidthExpand(double* out, const double* in, double coefficient,
                                 int16_t length) {
  double factor = 1.0;
  for (int i = 0; i < length; ++i) {
    out[i] = in[i] * factor;
    factor *= coefficient;
  }
}

namespace {

// Mean absolute step, in dB, between consecutive quarter energies of a 240-sample block.
double LpcQuarterFluctuation(const double* block, double* previous_energy) {
  double e[4];
  for (int q = 0; q < 4; ++q) {
    // The small start value keeps the ratios and logarithms finite for silence.
    double sum = 1e-4;
    for (int i = 0; i < 60; ++i) {
      sum += block[60 * q + i] * block[60 * q + i];
    }
    e[q] = sum;
  }
  // A zeroed state has no previous block; 1e-4 is the energy of a silent quarter, so silence at
  // the start counts as no change. Four steps that each double the energy give 3.01 dB.
  const double prev = *previous_energy > 0.0 ? *previous_energy : 1e-4;
  const double d = 0.25 * (fabs(10.0 * log10(e[3] / e[2])) + fabs(10.0 * log10(e[2] / e[1])) +
                           fabs(10.0 * log10(e[1] / e[0])) + fabs(10.0 * log10(e[0] / prev)));
  *previous_energy = e[3];
  return d;
}

// Quadratic form a' R a with R the Toeplitz matrix of r[0 .. order].
double LpcQuadraticForm(const double* a, const double* r, int order) {
  // This is the energy left after filtering a signal of correlation r with a. For an undamped
  // Levinson-Durbin solution it equals the returned error; damping changes the coefficients, so it
  // has to be computed anew.
  double q = 0.0;
  for (int i = 0; i <= order; ++i) {
    for (int j = 0; j <= order; ++j) {
      q += a[i] * a[j] * r[i > j ? i - j : j - i];
    }
  }
  return q;
}

double LpcModelGain(double snr, double q, double scale) {
  // Rounding can push q slightly below 0, hence the guard before the root. The added constant
  // bounds the gain when q is 0: at snr 0 it is 0.289 / 0.0398, about 7.26.
  return (pow(10.0, 0.05 * snr) / 3.46) / (sqrt(q > 0.0 ? q : 0.0) / scale + 0.03981071705534971);
}

// Analysis windows (our choice, left open): a sine window over the 216 samples that end with
// the subframe for the low band, and a sine window over the subframe's 40 samples for its
// upper companion and for the high-band analysis.
struct LpcWindows {
  // Sampling at i + 0.5 makes the windows symmetric and keeps their end samples above zero.
  double low[216];
  double sub[40];
  LpcWindows() {
    for (int i = 0; i < 216; ++i) {
      low[i] = sin(3.14159265358979323846 * (i + 0.5) / 216.0);
    }
    for (int i = 0; i < 40; ++i) {
      sub[i] = sin(3.14159265358979323846 * (i + 0.5) / 40.0);
    }
  }
};

const LpcWindows& LpcAnalysisWindows() {
  // Built once on first use, which C++ makes thread-safe, and only read afterwards.
  static const LpcWindows windows;
  return windows;
}

// Correlation smoothing across subframes (our choice): the new correlation weighs 0.6.
constexpr double kLpcCorrNewWeight = 0.6;
// Lies above the 1e-10 limit of the solver, so a silent subframe still takes its normal path.
constexpr double kLpcNoiseFloor = 1e-6;

}  // namespace

double TavroRtcLpc_SpectralFlatnessScale(const double* block, double* previous_energy) {
  // A steady block, d = 0, gives exp(-1.4) = 0.247; d = 10 gives exp(-0.28) = 0.756. The scale
  // stays above 0 and below 1, so dividing by it in the gain is possible.
  const double d = LpcQuarterFluctuation(block, previous_energy);
  return exp(-1.4 / (1.0 + 0.4 * d));
}

double TavroRtcLpc_SpectralFlatnessScalePitch(const double* block, const int16_t* pitch_gains_q12,
                                              double* previous_energy) {
  // Starts 12 samples in, so block must hold 252 samples.
  const double d = LpcQuarterFluctuation(block + 12, previous_energy);
  double g = 0.0;
  for (int i = 0; i < 4; ++i) {
    g += pitch_gains_q12[i] * (1.0 / 4096.0);
  }
  g *= 0.25;
  // Gains are in Q12, 4096 being 1.0. An average of 0 gives the same result as the version without
  // pitch; at 0.5 the inner exponential is exp(-25), and the scale is practically 1 whatever d is.
  return exp(-1.4 * exp(-200.0 * g * g * g) / (1.0 + 0.4 * d));
}

void TavroRtcLpc_InitLowBand(LpcLowBandState* state) { memset(state, 0, sizeof(*state)); }

void TavroRtcLpc_AnalyzeLowBand(const double* low, const double* high, double snr,
                                LpcLowBandState* state, double* low_models, double* high_models) {
  const LpcWindows& win = LpcAnalysisWindows();
  // Taken once from the low band and used for the gains of both bands in all six subframes.
  const double scale = TavroRtcLpc_SpectralFlatnessScale(low, &state->previous_energy);
  double work[216];
  double r[13];
  double a[13];
  double k[12];
  for (int sub = 0; sub < 6; ++sub) {
    // Slide the low-band history by one subframe and window its 216 samples.
    memmove(state->low_buffer, state->low_buffer + 40, sizeof(double) * 176);
    // The window spans 176 samples of history plus the 40 new ones, so it reaches back into the
    // previous block.
    memcpy(state->low_buffer + 176, low + 40 * sub, sizeof(double) * 40);
    for (int i = 0; i < 216; ++i) {
      work[i] = state->low_buffer[i] * win.low[i];
    }
    TavroRtcLpc_AutoCorrelation(r, work, 216, 12);
    for (int i = 0; i <= 12; ++i) {
      // The smoothed value is stored before the noise floor is added to r[0]; otherwise the floor
      // would build up from subframe to subframe.
      state->low_corr[i] =
          (1.0 - kLpcCorrNewWeight) * state->low_corr[i] + kLpcCorrNewWeight * r[i];
      r[i] = state->low_corr[i];
    }
    r[0] += kLpcNoiseFloor;
    TavroRtcLpc_LevinsonDurbin(a, k, r, 12);
    double chirp = 1.0;
    for (int i = 0; i <= 12; ++i) {
      a[i] *= chirp;
      chirp *= 0.9;
    }
    double* out = low_models + 13 * sub;
    // The gain uses the damped coefficients and takes the slot of a[0], which is 1 and need not be
    // passed on. A low model is thus 13 values: gain, then a[1 .. 12].
    out[0] = LpcModelGain(snr, LpcQuadraticForm(a, r, 12), scale);
    memcpy(out + 1, a + 1, sizeof(double) * 12);

    // The high band windows just the current 40 samples; its link to earlier subframes is the
    // smoothed correlation. work, r, a and k are reused.
    for (int i = 0; i < 40; ++i) {
      work[i] = high[40 * sub + i] * win.sub[i];
    }
    TavroRtcLpc_AutoCorrelation(r, work, 40, 6);
    for (int i = 0; i <= 6; ++i) {
      state->high_corr[i] =
          (1.0 - kLpcCorrNewWeight) * state->high_corr[i] + kLpcCorrNewWeight * r[i];
      r[i] = state->high_corr[i];
    }
    r[0] += kLpcNoiseFloor;
    TavroRtcLpc_LevinsonDurbin(a, k, r, 6);
    chirp = 1.0;
    for (int i = 0; i <= 6; ++i) {
      a[i] *= chirp;
      chirp *= 0.8;
    }
    out = high_models + 7 * sub;
    out[0] = LpcModelGain(snr, LpcQuadraticForm(a, r, 6), scale);
    memcpy(out + 1, a + 1, sizeof(double) * 6);
  }
}

int TavroRtcLpc_AnalyzeHighBand(const double* in, int band_khz, double* corr, double* models) {
  // Subframe choice (our choice, left open): at 12 kHz every other subframe, at 16 kHz all.
  int step;
  if (band_khz == 12) {
    step = 2;
  } else if (band_khz == 16) {
    step = 1;
  } else {
    return -1;
  }
  const LpcWindows& win = LpcAnalysisWindows();
  double work[40];
  double r[6];
  double a[5];
  double k[4];
  int written = 0;
  for (int sub = 0; sub < 6; ++sub) {
    for (int i = 0; i < 40; ++i) {
      work[i] = in[40 * sub + i] * win.sub[i];
    }
    TavroRtcLpc_AutoCorrelation(corr + 6 * sub, work, 40, 5);
    // The correlation of a skipped subframe has already been stored, so corr receives 36 values
    // either way. Step 2 models subframes 1, 3 and 5 and returns 3; step 1 returns 6.
    if ((sub + 1) % step != 0) {
      continue;
    }
    // Works on a copy so that the correlations handed to the caller stay free of the noise floor.
    memcpy(r, corr + 6 * sub, sizeof(r));
    r[0] += kLpcNoiseFloor;
    TavroRtcLpc_LevinsonDurbin(a, k, r, 4);
    double chirp = 1.0;
    for (int i = 0; i < 5; ++i) {
      models[5 * written + i] = a[i] * chirp;
      chirp *= 0.9;
    }
    ++written;
  }
  return written;
}

void TavroRtcLpc_ModelGains(const double* models, const double* corr, int count, double snr,
                            const double* scales, double* gains) {
  for (int i = 0; i < count; ++i) {
    // Expects five lags per model, packed, whereas the high-band analysis writes six per subframe.
    // One scale serves six models in a row.
    const double q = LpcQuadraticForm(models + 5 * i, corr + 5 * i, 4);
    gains[i] = LpcModelGain(snr, q, scales[i / 6]);
  }
}

// Tables and work space for the transforms. re and im hold strided lines for the general transform
// and the packed signal in TimeToSpectrum, so nothing in them outlasts a call.
struct SpecFftState {
  double re[TAVRO_SPEC_MAX_POINTS];
  double im[TAVRO_SPEC_MAX_POINTS];
  double scratch_re[TAVRO_SPEC_MAX_POINTS];
  double scratch_im[TAVRO_SPEC_MAX_POINTS];
  double level;
  // Window tables of the 240-point pair. Kept per state rather than process-wide, so two
  // instances initialised on different threads never write shared data.
  double cos1[240];
  double sin1[240];
  double cos2[120];
  double sin2[120];
  tavro_apm::MixedRadixFftTables<double, TAVRO_SPEC_MAX_POINTS> tables;
};

// The caller provides the memory, and InitTables has to fill it before the first transform.
int TavroRtcSpec_StateSize(void) { return static_cast<int>(sizeof(SpecFftState)); }

void TavroRtcSpec_InitTables(SpecFftState* state) {
  memset(state->re, 0, sizeof(state->re));
  memset(state->im, 0, sizeof(state->im));
  memset(state->scratch_re, 0, sizeof(state->scratch_re));
  memset(state->scratch_im, 0, sizeof(state->scratch_im));
  state->level = 10.0;
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < 240; ++k) {
    state->cos1[k] = cos(k * pi / 240.0);
    state->sin1[k] = sin(k * pi / 240.0);
  }
  for (int k = 0; k < 120; ++k) {
    state->cos2[k] = cos((k + 0.5) * pi * 239.0 / 240.0);
    state->sin2[k] = sin((k + 0.5) * pi * 239.0 / 240.0);
  }
  state->tables.Build(240);
}

namespace {

// One-dimensional transform of n points at stride `stride`, through the state's scratch.
void SpecFft1d(SpecFftState* state, int n, double* re, double* im, int stride, int sign) {
  // The tables fit one length at a time, so a change of length rebuilds them; alternating lengths
  // cost a rebuild at each switch.
  if (state->tables.n != n) {
    state->tables.Build(n);
  }
  // Contiguous data is transformed where it lies. Strided data is gathered into the state, so re
  // and im must then not be the state's own buffers.
  double* bre = stride == 1 ? re : state->re;
  double* bim = stride == 1 ? im : state->im;
  if (stride != 1) {
    for (int i = 0; i < n; ++i) {
      bre[i] = re[i * stride];
      bim[i] = im[i * stride];
    }
  }
  tavro_apm::MixedRadixFft(state->tables, bre, bim, state->scratch_re, state->scratch_im, sign);
  if (stride != 1) {
    for (int i = 0; i < n; ++i) {
      re[i * stride] = bre[i];
      im[i * stride] = bim[i];
    }
  }
}

}  // namespace

int TavroRtcSpec_MixedRadixFft(int ndim, const int* dims, double* re, double* im, int sign,
                               SpecFftState* state, double scaling) {
  if (ndim < 1) {
    return -1;
  }
  // The dimensions are checked before any data changes, so a refusal leaves re and im untouched.
  long total = 1;
  for (int d = 0; d < ndim; ++d) {
    if (dims[d] < 1 || dims[d] > TAVRO_SPEC_MAX_POINTS) {
      return -1;
    }
    total *= dims[d];
  }
  // Transform along each dimension; the last one varies fastest in memory.
  long inner = 1;
  // For dims 3, 4 the first pass does three 4-point transforms at offsets 0, 4, 8 with stride 1,
  // the second four 3-point transforms at offsets 0 .. 3 with stride 4.
  for (int d = ndim - 1; d >= 0; --d) {
    const int n = dims[d];
    const long outer = total / (inner * n);
    for (long o = 0; o < outer; ++o) {
      for (long i = 0; i < inner; ++i) {
        const long base = o * n * inner + i;
        SpecFft1d(state, n, re + base, im + base, static_cast<int>(inner), sign);
      }
    }
    inner *= n;
  }
  if (scaling != 0.0 && scaling != 1.0) {
    // A negative scaling divides by the number of points, a positive one by its own value; 0 and 1
    // leave the result unscaled.
    const double div = scaling < 0.0 ? static_cast<double>(total) : scaling;
    for (long i = 0; i < total; ++i) {
      re[i] /= div;
      im[i] /= div;
    }
  }
  return 0;
}

void TavroRtcSpec_TimeToSpectrum(const double* x1, const double* x2, int16_t* re, int16_t* im,
                                 SpecFftState* state) {
  const double f = 0.03227486121839514;  // 0.5 / sqrt(240)
  double* tr = state->re;
  double* ti = state->im;
  for (int k = 0; k < 240; ++k) {
    // Packs the two real signals as x1 + i x2 and turns sample k by -pi k / 240, a shift of half a
    // bin, so one complex transform serves both.
    tr[k] = (x1[k] * state->cos1[k] + x2[k] * state->sin1[k]) * f;
    ti[k] = (x2[k] * state->cos1[k] - x1[k] * state->sin1[k]) * f;
  }
  if (state->tables.n != 240) {
    state->tables.Build(240);
  }
  tavro_apm::MixedRadixFft(state->tables, tr, ti, state->scratch_re, state->scratch_im, -1);
  // After the half-bin shift, bins k and 239 - k are mirror partners. Their sums and differences
  // separate the signals: entries 0 .. 119 carry x1 and entries 120 .. 239 carry x2, rounded to
  // Q7. The 0.5 inside f is the half this separation needs.
  for (int k = 0; k < 120; ++k) {
    const double a = tr[k], b = ti[k];
    const double c = tr[239 - k], d = ti[239 - k];
    const double c2 = state->cos2[k], s2 = state->sin2[k];
    re[k] = static_cast<int16_t>(lrint(128.0 * (c2 * (a + c) - s2 * (b - d))));
    im[k] = static_cast<int16_t>(lrint(128.0 * (s2 * (a + c) + c2 * (b - d))));
    re[239 - k] = static_cast<int16_t>(lrint(128.0 * (-s2 * (b + d) - c2 * (c - a))));
    im[239 - k] = static_cast<int16_t>(lrint(128.0 * (-c2 * (b + d) + s2 * (c - a))));
  }
}

void TavroRtcSpec_SpectrumToTime(const double* re, const double* im, double* y1, double* y2,
                                 SpecFftState* state) {
  for (int k = 0; k < 120; ++k) {
    const double c2 = state->cos2[k], s2 = state->sin2[k];
    // Undoes the rotation and rebuilds the packed bins k and 239 - k. y1 and y2 must not overlap
    // re and im, because re is read again after y1 is written.
    const double g = re[k] * c2 + im[k] * s2;
    const double h = s2 * im[239 - k] - c2 * re[239 - k];
    y1[k] = g - h;
    y1[239 - k] = h + g;
    const double p = im[k] * c2 - re[k] * s2;
    const double q = -im[239 - k] * c2 - re[239 - k] * s2;
    y2[k] = p + q;
    y2[239 - k] = q - p;
  }
  if (state->tables.n != 240) {
    state->tables.Build(240);
  }
  tavro_apm::MixedRadixFft(state->tables, y1, y2, state->scratch_re, state->scratch_im, 1);
  const double sqrt240 = 15.491933384829668;
  for (int k = 0; k < 240; ++k) {
    // Turns the half-bin shift back; a and b are copied first because both outputs need both. The
    // two factors together scale by 1 / sqrt(240).
    const double a = y1[k] / 240.0;
    const double b = y2[k] / 240.0;
    y2[k] = (state->cos1[k] * b + state->sin1[k] * a) * sqrt240;
    y1[k] = (state->cos1[k] * a - state->sin1[k] * b) * sqrt240;
  }
}
