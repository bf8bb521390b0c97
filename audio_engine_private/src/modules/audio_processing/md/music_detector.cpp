/*
 * Turns 16-bit samples into a music probability. Init must succeed before Process, which cuts its
 * input into 10 ms frames and runs each through TavroRtcMd_TonalityAnalysis and then
 * TavroRtcMd_GetInfo. The analysis joins new samples to the tail of the frame before, takes one
 * complex transform, derives band measures and cepstra, feeds the network and updates the tracker.
 * It leaves its results in a ring inside TonalityState, from which GetInfo copies an entry and
 * recomputes the probability. The history lives in TonalityState, so frames must arrive in order.
 */
#include "modules/audio_processing/md/music_detector.h"

#include <math.h>
#include <string.h>

#include <new>

#include "modules/audio_processing/md/music_detector_internal.h"
#include "modules/audio_processing/vad/mixed_radix_fft.h"

namespace {

using tavro_apm::kMdFeatures;
using tavro_apm::kMdHidden;
using tavro_apm::kMdOutputs;

constexpr int kMdMaxN = 480;     // 10 ms at 48 kHz
constexpr int kMdMaxBins = 240;  // N / 2 at 48 kHz
constexpr int kMdBands = 18;
constexpr int kMdBwBands = 21;
constexpr int kMdHistory = 8;
constexpr int kMdDetectLength = 200;

// One ring entry per analysed frame. The copy in MusicDetector::result gets its musicProb
// overwritten by TavroRtcMd_GetInfo.
struct AnalysisInfo {
  int32_t valid;
  float tonality;
  float tonalitySlope;
  float noisiness;
  float activity;
  float musicProb;
  int32_t bandwidth;
};

// Must stay plain numbers and arrays, because TavroRtcMd_Init clears it with memset. With
// analysisCount at 0, the first frame sets the values that must not start at zero.
struct TonalityState {
  float phase[kMdMaxBins];
  float phaseDiff[kMdMaxBins];
  // Holds the wrapped second difference raised to the fourth power, not the difference itself.
  float phaseDiff2[kMdMaxBins];
  // Room for the largest case: 240 carried samples plus a 480-sample frame at 48 kHz.
  float inputBuffer[720];
  int32_t bufferFill;
  float prevBandTonality[kMdBands];
  float prevTonality;
  float bandEnergyHistory[kMdHistory][kMdBands];
  float bandLogMin[kMdBands];
  float bandLogMax[kMdBands];
  float bandPeakEnergy[kMdBwBands];
  // Four past cepstra of eight values each, newest first: 0 to 7 are the last frame, 24 to 31 the
  // one four frames back.
  float featureMemory[32];
  float cepstralMean[8];
  float featureVariance[9];
  float musicProb;
  float loudnessTracker;
  float lowEnergyRate;
  int32_t historyIndex;
  int32_t lastMusic;
  int32_t lastTransition;
  int32_t analysisCount;
  float unused[4];
  // Probability that the state is speech now and that the last switch has a given age: index 199
  // means this frame, lower indices mean earlier, and index 0 gathers everything older.
  float speechPathProb[kMdDetectLength];
  float musicPathProb[kMdDetectLength];
  // The music probability to report when the tracker is sure of speech; musicConfidence is the
  // counterpart for music.
  float speechConfidence;
  float musicConfidence;
  int32_t speechConfidenceCount;
  int32_t musicConfidenceCount;
  int32_t writePos;
  int32_t readPos;
  int32_t readSubframe;
  AnalysisInfo infoRing[kMdDetectLength];
};

// The transform object for N = rate / 100 points: tables and scratch of the mixed-radix FFT.
struct MdFft {
  tavro_apm::MixedRadixFftTables<float, kMdMaxN> tables;
  float re[kMdMaxN];
  float im[kMdMaxN];
  float scratch_re[kMdMaxN];
  float scratch_im[kMdMaxN];
};

// A bin is 100 Hz wide at each supported rate because N = rate / 100, so band 8 (bins 20 to 23)
// starts at 2 kHz. At 16 kHz only bins below 80 exist, which leaves bands 16 and 17 empty.
constexpr int kMdTonalityEdges[kMdBands + 1] = {2,  4,  6,  8,  10, 12, 14, 16, 20, 24,
                                                28, 32, 40, 48, 56, 68, 80, 96, 120};
constexpr int kMdBandwidthEdges[kMdBwBands + 1] = {1,  2,  4,  6,  8,  10, 12, 14, 16,  20,  24,
                                                   28, 32, 40, 48, 56, 68, 80, 96, 120, 160, 200};

// Tables computed once from their formulas: windows for N2 = 80, 160, 240, the cepstral
// transform and the activation table. Built before main by static initialisation of constant
// data only, so no thread ever writes them.
struct MdTables {
  float window80[80];
  float window160[160];
  float window240[240];
  float dct[8][16];
  float tanh_table[201];
  MdTables() {
    Window(window80, 80);
    Window(window160, 160);
    Window(window240, 240);
    for (int b = 0; b < 16; ++b) dct[0][b] = 0.25f;
    for (int i = 1; i < 8; ++i) {
      for (int b = 0; b < 16; ++b) {
        dct[i][b] = static_cast<float>(sqrt(2.0 / 16.0) * cos(M_PI * (b + 0.5) * i / 16.0));
      }
    }
    for (int i = 0; i <= 200; ++i) tanh_table[i] = static_cast<float>(tanh(0.04 * i));
  }
  // Rising half of a raised-cosine window; the caller mirrors it for the falling half. For n2 = 80
  // it runs from 0.000385 to 1.
  static void Window(float* w, int n2) {
    for (int i = 0; i < n2; ++i) {
      // Rounded to six decimal places, as the table is given.
      const double v = 0.5 - 0.5 * cos(M_PI * (i + 1) / n2);
      w[i] = static_cast<float>(floor(v * 1e6 + 0.5) / 1e6);
    }
  }
};

const MdTables& MdGetTables() {
  // Built on the first call. The language guarantees that a function-local static is initialised
  // once even when threads arrive together.
  static const MdTables tables;
  return tables;
}

// Approximates atan2 in radians with a rational function of the smaller-over-larger ratio. The E
// terms then move the result to the right quadrant; (0, 0) gives 0.
float MdFastAtan2(float y, float x) {
  const float A = 0.43157974f, B = 0.678484f, C = 0.08595542f, E = 1.5707964f;
  // The denominators below are fourth-order in the inputs, so tiny values would underflow to zero.
  // Scaling both by the same factor leaves the angle unchanged.
  if (fabsf(x) + fabsf(y) < 1e-9f) {
    x *= 1e12f;
    y *= 1e12f;
  }
  const float x2 = x * x;
  const float y2 = y * y;
  if (x2 < y2) {
    const float den = (y2 + B * x2) * (y2 + C * x2);
    if (den != 0.0f) {
      return (y < 0 ? -E : E) - x * y * (y2 + A * x2) / den;
    }
    return y < 0 ? -E : E;
  }
  const float den = (x2 + B * y2) * (x2 + C * y2);
  if (den != 0.0f) {
    return x * y * (x2 + A * y2) / den + (y < 0 ? -E : E) - (x * y < 0 ? -E : E);
  }
  return (y < 0 ? -E : E) - (x * y < 0 ? -E : E);
}

}  // namespace

// Owns state, buffer and fft. The sink lies outside TonalityState, so a rate change does not drop
// it.
struct MusicDetector {
  int32_t rate;
  int32_t initialised;
  AnalysisInfo result;
  TonalityState* state;
  float* buffer;  // the frame as floats
  MdFft* fft;
  tavro_apm::MdFeatureSink sink;
  void* sink_context;
};

namespace tavro_apm {

// Takes the nearest table point and expands around it; odd symmetry lets the table cover only 0 to
// 8. For x = 0.5, i = 13 and d = 0.5 - 0.52 = -0.02; with y = 0.4777 the result is 0.4621, which
// matches tanh(0.5) to four places.
float MdActivation(float x) {
  // Written as a negation so that NaN stops here instead of reaching the conversion to int, whose
  // result would be undefined as a table index.
  if (!(x < 8.0f)) return 1.0f;  // also NaN
  if (!(x > -8.0f)) return -1.0f;
  float sign = 1.0f;
  if (x < 0.0f) {
    x = -x;
    sign = -1.0f;
  }
  const int i = static_cast<int>(floorf(0.5f + 25.0f * x));
  const float d = x - 0.04f * i;
  const float y = MdGetTables().tanh_table[i];
  return sign * (y + d * (1.0f - y * y) * (1.0f - y * d));
}

void MdSetFeatureSink(MusicDetector* detector, MdFeatureSink sink, void* context) {
  detector->sink = sink;
  detector->sink_context = context;
}

void MdGetConfidences(const MusicDetector* detector, float* speech, float* music) {
  *speech = detector->state->speechConfidence;
  *music = detector->state->musicConfidence;
}

}  // namespace tavro_apm

namespace {

// The 25-15-2 network on one frame's features.
void TavroRtcMd_MlpProcess(const float* in, float* out) {
  // The weights are read in one forward pass: a bias and 25 weights for each hidden unit, then a
  // bias and 15 weights for each output, 422 values in all. The loop order has to match the table.
  const float* w = tavro_apm::kMdNetworkWeights;
  float hidden[kMdHidden];
  for (int j = 0; j < kMdHidden; ++j) {
    float sum = *w++;
    for (int k = 0; k < kMdFeatures; ++k) sum += in[k] * *w++;
    hidden[j] = tavro_apm::MdActivation(sum);
  }
  for (int j = 0; j < kMdOutputs; ++j) {
    float sum = *w++;
    for (int k = 0; k < kMdHidden; ++k) sum += hidden[k] * *w++;
    out[j] = tavro_apm::MdActivation(sum);
  }
}

void TavroRtcMd_TonalityAnalysis(MusicDetector* md, const float* x, int N) {
  TonalityState* t = md->state;
  const MdTables& tables = MdGetTables();
  const int N2 = N / 2;
  const float* window =
      N2 == 80 ? tables.window80 : (N2 == 160 ? tables.window160 : tables.window240);

  t->lastTransition += 1;
  const int c = t->analysisCount;
  // Running averages whose factor is 1 / frame number at first: c = 0 gives 1, which replaces the
  // zeroed state entirely, c = 4 gives 0.2, and from c = 19 it stays at 0.05. The other two work
  // alike with longer memories.
  const float alpha = 1.0f / (c + 1 < 20 ? c + 1 : 20);
  const float alphaE = 1.0f / (c + 1 < 50 ? c + 1 : 50);
  const float alphaE2 = 1.0f / (c + 1 < 1000 ? c + 1 : 1000);
  if (c < 4) t->musicProb = 0.5f;
  if (c == 0) t->bufferFill = N2;
  // The buffer starts with the last half of the frame before, or zeros on the first frame. Process
  // divides by 32768, so the net scale is half the 16-bit value.
  for (int i = 0; i < N; ++i) t->inputBuffer[t->bufferFill + i] = x[i] * 16384.0f;

  AnalysisInfo* info = &t->infoRing[t->writePos];
  t->writePos = (t->writePos + 1) % kMdDetectLength;

  float tonality[kMdMaxBins] = {};
  float noisiness[kMdMaxBins] = {};
  if (c == 0) {
    for (int i = 0; i < N2; ++i) {
      t->phase[i] = t->phaseDiff[i] = t->phaseDiff2[i] = 1e-15f;
      tonality[i] = noisiness[i] = 1e-15f;
    }
  }

  MdFft* fft = md->fft;
  const float* buf = t->inputBuffer;
  // Packs two overlapping segments, N2 samples apart, into one complex transform: buf[0..N) as the
  // real part and buf[N2..N + N2) as the imaginary part.
  for (int i = 0; i < N2; ++i) {
    const float w = window[i];
    fft->re[i] = w * buf[i];
    fft->im[i] = w * buf[N2 + i];
    fft->re[N - 1 - i] = w * buf[N - 1 - i];
    fft->im[N - 1 - i] = w * buf[N + N2 - 1 - i];
  }
  // Keeps the last half-frame for the next call. It must follow the packing loop, which still
  // reads the start of the buffer.
  memmove(t->inputBuffer, t->inputBuffer + N, sizeof(float) * N2);
  tavro_apm::MixedRadixFft(fft->tables, fft->re, fft->im, fft->scratch_re, fft->scratch_im, -1);
  const float scale = 1.0f / N;
  float* ore = fft->re;
  float* oim = fft->im;
  for (int k = 0; k < N; ++k) {
    ore[k] *= scale;
    oim[k] *= scale;
  }

  const float kInv2Pi = 0.15915494f;
  // Separates the two segments' spectra by the symmetry of real signals: x1 is the first segment,
  // x2 the second. The missing factor of one half does not matter because only the angle is used.
  for (int i = 1; i < N2; ++i) {
    const float x1r = ore[i] + ore[N - i];
    const float x1i = oim[i] - oim[N - i];
    const float x2r = oim[i] + oim[N - i];
    const float x2i = ore[N - i] - ore[i];
    const float a1 = MdFastAtan2(x1i, x1r) * kInv2Pi;
    // Segments are evenly spaced, so a steady tone advances its phase by the same amount each time
    // and the second differences dd1 and dd2 come out near whole turns.
    const float d1 = a1 - t->phase[i];
    const float dd1 = d1 - t->phaseDiff[i];
    const float a2 = MdFastAtan2(x2i, x2r) * kInv2Pi;
    const float d2 = a2 - a1;
    const float dd2 = d2 - d1;
    // Subtracting the nearest whole number removes full turns: dd1 = 0.9 becomes -0.1.
    float m1 = dd1 - floorf(0.5f + dd1);
    noisiness[i] = fabsf(m1);
    m1 *= m1;
    m1 *= m1;
    float m2 = dd2 - floorf(0.5f + dd2);
    noisiness[i] += fabsf(m2);
    m2 *= m2;
    m2 *= m2;
    // Three consecutive fourth powers, weighted 1, 2, 1, measure the phase error. No error gives
    // 0.985; with each wrapped difference at 0.5 the result falls to about -0.015.
    tonality[i] =
        1.0f / (1.0f + 0.25f * 62341.816f * (t->phaseDiff2[i] + 2.0f * m1 + m2)) - 0.015f;
    t->phase[i] = a2;
    t->phaseDiff[i] = d2;
    t->phaseDiff2[i] = m2;
  }

  if (c == 0) {
    for (int b = 0; b < kMdBands; ++b) {
      t->bandLogMin[b] = 1e10f;
      t->bandLogMax[b] = -1e10f;
    }
  }
  info->activity = 0.0f;

  // Adds the energy of both segments. Returning 0 from N2 upward lets one set of band edges serve
  // the three rates.
  auto bin_energy = [&](int i) -> float {
    if (i >= N2) return 0.0f;
    return ore[i] * ore[i] + oim[i] * oim[i] + ore[N - i] * ore[N - i] + oim[N - i] * oim[N - i];
  };

  float frame_noisiness = 0.0f, frame_loudness = 0.0f, relative_e = 0.0f;
  float frame_stationarity = 0.0f, frame_tonality = 0.0f, max_frame_tonality = 0.0f;
  float slope = 0.0f;
  float log_e[kMdBands];
  float band_tonality[kMdBands];
  for (int b = 0; b < kMdBands; ++b) {
    float E = 0.0f, tE = 0.0f, nE = 0.0f;
    for (int i = kMdTonalityEdges[b]; i < kMdTonalityEdges[b + 1]; ++i) {
      const float binE = bin_energy(i);
      E += binE;
      // Bins at or above N2 carry no energy; their tonality is never read.
      if (i < N2) {
        tE += binE * tonality[i];
        // Maps a noisiness of 0 to +1 and of 1 to -1, so frame_noisiness grows as the phase gets
        // more predictable.
        nE += binE * 2.0f * (0.5f - noisiness[i]);
      }
    }
    t->bandEnergyHistory[t->historyIndex][b] = E;
    frame_noisiness += nE / (1e-15f + E);
    frame_loudness += sqrtf(E + 1e-10f);
    log_e[b] = logf(E + 1e-10f);
    // Tracks each band's range: the floor may rise by 0.01 a frame and the ceiling fall by 0.1,
    // while a new extreme is taken at once. Widening a range narrower than 1 keeps the division
    // below well behaved.
    t->bandLogMin[b] = fminf(log_e[b], t->bandLogMin[b] + 0.01f);
    t->bandLogMax[b] = fmaxf(log_e[b], t->bandLogMax[b] - 0.1f);
    if (t->bandLogMax[b] < t->bandLogMin[b] + 1.0f) {
      t->bandLogMax[b] += 0.5f;
      t->bandLogMin[b] -= 0.5f;
    }
    relative_e +=
        (log_e[b] - t->bandLogMin[b]) / (1e-15f + t->bandLogMax[b] - t->bandLogMin[b]);
    float L1 = 0.0f, L2 = 0.0f;
    for (int h = 0; h < kMdHistory; ++h) {
      L1 += sqrtf(t->bandEnergyHistory[h][b]);
      L2 += t->bandEnergyHistory[h][b];
    }
    // Equal energies in the eight frames give a ratio of 1, capped so that inherited tonality
    // still fades. A single non-zero frame gives 1 / sqrt(8), or 0.354, and 0.016 after the fourth
    // power, so a burst inherits little.
    float s = fminf(0.99f, L1 / sqrtf(1e-15f + kMdHistory * L2));
    const float stationarity = s * s * s * s;
    frame_stationarity += stationarity;
    band_tonality[b] = fmaxf(tE / (1e-15f + E), stationarity * t->prevBandTonality[b]);
    frame_tonality += band_tonality[b];
    // Keeps a sum over the last nine bands. The best such sum, weighted from 0.46 at b = 0 to 0.97
    // at b = 17, becomes the frame's tonality.
    if (b >= 9) frame_tonality -= band_tonality[b - 9];
    max_frame_tonality =
        fmaxf(max_frame_tonality, (1.0f + 0.03f * (b - kMdBands)) * frame_tonality);
    slope += band_tonality[b] * (b - 8);
    t->prevBandTonality[b] = band_tonality[b];
  }

  int bandwidth = 0;
  float max_e = 0.0f;
  const float noise_floor = (0.00057f / 256.0f) * (0.00057f / 256.0f);
  float mask = 0.0f;
  for (int b = 0; b < kMdBwBands; ++b) {
    float E = 0.0f;
    for (int i = kMdBandwidthEdges[b]; i < kMdBandwidthEdges[b + 1]; ++i) E += bin_energy(i);
    max_e = fmaxf(max_e, E);
    const float decayed = (1.0f - alphaE2) * t->bandPeakEnergy[b];
    t->bandPeakEnergy[b] = fmaxf(decayed, E);
    E = fmaxf(E, decayed);
    mask = fmaxf(0.05f * mask, E);
    // bandwidth ends as the highest band that is not masked by lower ones, lies within a factor of
    // 1e9 of the loudest band so far and exceeds a floor proportional to its width.
    if (E > 0.1f * mask && E * 1e9f > max_e &&
        E > noise_floor * (kMdBandwidthEdges[b + 1] - kMdBandwidthEdges[b])) {
      bandwidth = b;
    }
  }
  if (c <= 2) bandwidth = 20;

  frame_loudness = 20.0f * log10f(frame_loudness);
  t->loudnessTracker = fmaxf(t->loudnessTracker - 0.03f, frame_loudness);
  // A running share of frames more than 30 dB below the recent loudness peak, which itself falls
  // by 0.03 dB a frame.
  t->lowEnergyRate = (1.0f - alphaE) * t->lowEnergyRate;
  if (frame_loudness < t->loudnessTracker - 30.0f) t->lowEnergyRate += alphaE;

  float cep[8];
  for (int i = 0; i < 8; ++i) {
    float sum = 0.0f;
    // Only the lower 16 bands take part, the ones that hold bins at 16 kHz too.
    for (int b = 0; b < 16; ++b) sum += tables.dct[i][b] * log_e[b];
    cep[i] = sum;
  }
  frame_stationarity /= kMdBands;
  relative_e /= kMdBands;
  if (c < 10) relative_e = 0.5f;
  frame_noisiness /= kMdBands;
  info->activity = frame_noisiness + (1.0f - frame_noisiness) * relative_e;
  frame_tonality = fmaxf(max_frame_tonality / 9.0f, 0.8f * t->prevTonality);
  t->prevTonality = frame_tonality;
  info->tonalitySlope = slope / 64.0f;
  t->historyIndex = (t->historyIndex + 1) % kMdHistory;
  // From here on analysisCount includes this frame, while c still holds the earlier count.
  t->analysisCount += 1;
  info->tonality = frame_tonality;

  float f[kMdFeatures];
  float* mem = t->featureMemory;
  for (int i = 0; i < 4; ++i) {
    // Smooths the cepstrum over five frames and subtracts the running mean. The filter
    // coefficients sum to about 1.4349, so a constant cepstrum equal to the mean gives about 0.
    // The mean is updated afterwards, so this frame is compared with the past only.
    f[i] = -0.12299f * (cep[i] + mem[i + 24]) + 0.49195f * (mem[i] + mem[i + 16]) +
           0.69693f * mem[i + 8] - 1.4349f * t->cepstralMean[i];
  }
  for (int i = 0; i < 4; ++i) {
    t->cepstralMean[i] = (1.0f - alpha) * t->cepstralMean[i] + alpha * cep[i];
  }
  for (int i = 0; i < 4; ++i) {
    f[4 + i] = 0.63246f * (cep[i] - mem[i + 24]) + 0.31623f * (mem[i] - mem[i + 16]);
  }
  for (int i = 0; i < 3; ++i) {
    f[8 + i] = 0.53452f * (cep[i] + mem[i + 24]) - 0.26726f * (mem[i] + mem[i + 16]) -
               0.53452f * mem[i + 8];
  }
  // Waits until the four stored cepstra are real ones, so the zeros of the cleared memory stay out
  // of the variances.
  if (t->analysisCount > 5) {
    for (int i = 0; i < 9; ++i) {
      t->featureVariance[i] = (1.0f - alpha) * t->featureVariance[i] + alpha * f[i] * f[i];
    }
  }
  // Moves the oldest block first so that none is overwritten too early. The feature loops above
  // need the old positions, so this has to follow them.
  for (int i = 0; i < 8; ++i) {
    mem[i + 24] = mem[i + 16];
    mem[i + 16] = mem[i + 8];
    mem[i + 8] = mem[i];
    mem[i] = cep[i];
  }
  for (int i = 0; i < 9; ++i) f[11 + i] = sqrtf(t->featureVariance[i]);
  f[20] = info->tonality;
  f[21] = info->activity;
  f[22] = frame_stationarity;
  f[23] = info->tonalitySlope;
  f[24] = t->lowEnergyRate;

  if (md->sink) md->sink(md->sink_context, f);

  float out[kMdOutputs];
  TavroRtcMd_MlpProcess(f, out);
  float p = 0.5f * (out[0] + 1.0f);
  // Takes 0 to 0.01 and 1 to 0.99. If p reached either end, one of the powers below would be 0 and
  // a single frame could rule out a state.
  p = 0.01f + 1.21f * p * p - 0.23f * powf(p, 10.0f);
  const float v = 0.5f * out[1] + 0.5f;
  // At v = 0 the frame says nothing and p becomes 0.5.
  p = v * p + (1.0f - v) * 0.5f;
  const float tau = 0.00005f * v;
  const float pc = fminf(0.95f, fmaxf(0.05f, p));
  const float mc = fminf(0.95f, fmaxf(0.05f, t->musicProb));
  // A frame that agrees with the current belief weighs 0.01; one that contradicts it weighs more,
  // about 0.06 for pc = 0.95 and mc = 0.05. The clamping keeps the denominator above zero.
  const float beta = 0.01f + 0.05f * fabsf(pc - mc) / (pc * (1.0f - mc) + mc * (1.0f - pc));
  // Two-state Bayesian update: allow for a switch with probability tau, multiply by the evidence,
  // then normalise.
  float p0 = (1.0f - t->musicProb) * (1.0f - tau) + t->musicProb * tau;
  float p1 = t->musicProb * (1.0f - tau) + (1.0f - t->musicProb) * tau;
  p0 *= powf(1.0f - p, beta);
  p1 *= powf(p, beta);
  t->musicProb = p1 / (p0 + p1);
  info->musicProb = t->musicProb;

  const float sp = static_cast<float>(pow(1.0 - p, beta));
  const float mp = static_cast<float>(pow(p, beta));
  if (t->analysisCount == 1) {
    t->speechPathProb[0] = 0.5f;
    t->musicPathProb[0] = 0.5f;
  }
  // Only the two oldest entries feed a new switch, so a path that has just changed state ages for
  // almost 200 frames before it can change back. Both sums are taken before entry 0 is
  // overwritten.
  const float s0 = t->speechPathProb[0] + t->speechPathProb[1];
  const float m0 = t->musicPathProb[0] + t->musicPathProb[1];
  t->speechPathProb[0] = s0 * (1.0f - tau) * sp;
  t->musicPathProb[0] = m0 * (1.0f - tau) * mp;
  for (int i = 1; i < kMdDetectLength - 1; ++i) {
    t->speechPathProb[i] = t->speechPathProb[i + 1] * sp;
    t->musicPathProb[i] = t->musicPathProb[i + 1] * mp;
  }
  t->speechPathProb[kMdDetectLength - 1] = m0 * tau * sp;
  t->musicPathProb[kMdDetectLength - 1] = s0 * tau * mp;
  float total = 0.0f;
  for (int i = 0; i < kMdDetectLength; ++i) {
    total += t->speechPathProb[i] + t->musicPathProb[i];
  }
  // Without renormalising, the repeated factors below 1 would drive the entries to zero.
  const float norm = 1.0f / (1e-20f + total);
  for (int i = 0; i < kMdDetectLength; ++i) {
    t->speechPathProb[i] *= norm;
    t->musicPathProb[i] *= norm;
  }

  if (v > 0.75f) {
    if (t->musicProb > 0.9f) {
      const int n = t->musicConfidenceCount + 1;
      t->musicConfidenceCount = n < 500 ? n : 500;
      // Running mean of p over confident music frames. n stops at 501, so later frames keep a
      // small weight, and the -0.2 limit softens a contrary frame.
      t->musicConfidence += (1.0f / n) * fmaxf(-0.2f, p - t->musicConfidence);
    }
    if (t->musicProb < 0.1f) {
      const int n = t->speechConfidenceCount + 1;
      t->speechConfidenceCount = n < 500 ? n : 500;
      t->speechConfidence += (1.0f / n) * fminf(0.2f, p - t->speechConfidence);
    }
  } else {
    // Until a confident frame has been counted, inactive frames set these defaults.
    if (t->musicConfidenceCount == 0) t->musicConfidence = 0.9f;
    if (t->speechConfidenceCount == 0) t->speechConfidence = 0.1f;
  }
  const int music_now = t->musicProb > 0.5f;
  if (music_now != t->lastMusic) t->lastTransition = 0;
  t->lastMusic = music_now;

  info->bandwidth = bandwidth;
  info->noisiness = frame_noisiness;
  info->valid = 1;
}

void TavroRtcMd_GetInfo(MusicDetector* md, int len) {
  TonalityState* t = md->state;
  int look = t->writePos - t->readPos;
  if (look < 0) look += kMdDetectLength;
  int pos = t->readPos;
  if (len > 480 && pos != t->writePos) {
    pos = (pos + 1) % kMdDetectLength;
  }
  if (pos == t->writePos) pos -= 1;
  if (pos < 0) pos = kMdDetectLength - 1;
  md->result = t->infoRing[pos];
  t->readSubframe += len / 120;
  while (t->readSubframe >= 4) {
    t->readSubframe -= 4;
    t->readPos = (t->readPos + 1) % kMdDetectLength;
  }
  look = look - 10 > 0 ? look - 10 : 0;
  float psum = 0.0f;
  // Probability that the state was music look frames ago: paths now in music whose switch is older
  // than that, plus paths now in speech that left music since. With look = 0 it is the sum of
  // musicPathProb.
  for (int i = 0; i < kMdDetectLength - look; ++i) psum += t->musicPathProb[i];
  for (int i = kMdDetectLength - look; i < kMdDetectLength; ++i) psum += t->speechPathProb[i];
  // With confidences of 0.9 and 0.1, psum = 0.75 gives 0.675 + 0.025 = 0.7.
  md->result.musicProb = psum * t->musicConfidence + (1.0f - psum) * t->speechConfidence;
}

// One 10 ms frame of N float samples: analyse it, then read the delayed information.
void TavroRtcMd_AnalyseFrame(MusicDetector* md, const float* x, int N) {
  const int rate = md->rate;
  if (N == rate / 100 && (rate == 16000 || rate == 32000 || rate == 48000)) {
    TavroRtcMd_TonalityAnalysis(md, x, N);
  }
  md->result.valid = 0;
  TavroRtcMd_GetInfo(md, N);
}

}  // namespace

int TavroRtcMd_Create(MusicDetector** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  // The parentheses zero the members, so fft and sink start null and the cleanup below can delete
  // a pointer that was never allocated.
  MusicDetector* md = new (std::nothrow) MusicDetector();
  if (md == nullptr) return -1;
  md->state = new (std::nothrow) TonalityState();
  md->buffer = new (std::nothrow) float[kMdMaxN]();
  if (md->state == nullptr || md->buffer == nullptr) {
    delete md->state;
    delete[] md->buffer;
    delete md;
    return -1;
  }
  *handle = md;
  return 0;
}

int TavroRtcMd_Free(MusicDetector* detector) {
  if (detector == nullptr) return -1;
  delete detector->fft;
  delete detector->state;
  delete[] detector->buffer;
  delete detector;
  return 0;
}

int TavroRtcMd_Init(MusicDetector* detector, uint32_t rate) {
  if (detector == nullptr || (rate != 16000 && rate != 32000 && rate != 48000)) return -1;
  if (detector->initialised && detector->rate == static_cast<int32_t>(rate)) return 0;
  // Cleared before anything is replaced, so after a failed allocation Process refuses the detector
  // and a later Init with the same rate tries again.
  detector->initialised = 0;
  detector->rate = static_cast<int32_t>(rate);
  delete detector->fft;
  detector->fft = new (std::nothrow) MdFft();
  if (detector->fft == nullptr || !detector->fft->tables.Build(static_cast<int>(rate / 100))) {
    delete detector->fft;
    detector->fft = nullptr;
    return -1;
  }
  detector->initialised = 1;
  memset(detector->state, 0, sizeof(*detector->state));
  memset(&detector->result, 0, sizeof(detector->result));
  return 0;
}

int TavroRtcMd_Process(MusicDetector* detector, const int16_t* samples, int16_t length,
                       uint32_t* out) {
  if (detector == nullptr || !detector->initialised) return -1;
  const int N = detector->rate / 100;
  if (length < 0 || length % N != 0) return -1;
  for (int start = 0; start < length; start += N) {
    for (int i = 0; i < N; ++i) detector->buffer[i] = samples[start + i] * (1.0f / 32768.0f);
    TavroRtcMd_AnalyseFrame(detector, detector->buffer, N);
  }
  // With length 0 the loop does not run, so this repeats the earlier result, or 0 right after a
  // clearing Init.
  memcpy(out, &detector->result.musicProb, sizeof(*out));
  return 0;
}
