/*
 * Separates a wanted talker from other sound picked up by two 16 kHz microphones, taking 10 ms
 * blocks and writing one 16-bit channel. Each block is transformed in a 256-sample window;
 * BssDirection estimates the arrival angle and may reset the matrices, BssSeparate adapts them by
 * voice decision and alignment, and BssOutputSpectrum scales the result back to microphone 0
 * before overlap-add. All state lives in BssInst, whose work buffer the stages reuse in turn, so
 * their order is fixed. Create comes first, then Init, which wipes every setting, then the setters
 * and Process.
 */
#include "modules/audio_processing/bss/bss_core.h"

#include <math.h>
#include <string.h>

#include <complex>
#include <new>

#include "common_audio/rdft.h"
#include "common_audio/vad/vad.h"

namespace {

using BssComplex = std::complex<float>;

constexpr int kBssRate = 16000;
constexpr int kBssBlock = 160;
constexpr int kBssN = 256;
constexpr int kBssBins = 128;  // bins 0 .. 127 kept; 128 is the Nyquist value
constexpr float kBssInputScale = 6.0f;
// Compared with a sum of 256 windowed magnitudes taken after the factor 6, so a single sample of
// value 1 in the flat part of the window (6 > 1) already counts as sound.
constexpr float kBssSilence = 1.0f;
constexpr float kBssSpeedOfSound = 343.0f;
// Bins 4 to 48 are 45 unit-magnitude values; fully in phase they peak at 45 * 2 / 256 = 0.35, so
// 0.22 asks for roughly 63 % of that.
constexpr float kBssPeakThreshold = 0.22f;
constexpr int kBssDoaLowBin = static_cast<int>(300.0 / 16000.0 * 256);    // 4
constexpr int kBssDoaHighBin = static_cast<int>(3000.0 / 16000.0 * 256);  // 48
// The interpolation input holds 2L values, L = ceil(16000 d / 343) + 2; with d at most 0.3 m,
// L is at most 16.
constexpr int kBssMaxHalfLags = 16;
// Counted in non-silent 10 ms frames, so 625 frames are 6.25 s of sound.
constexpr int kBssRetargetFrames = 625;
constexpr float kBssGainStep = 0.100000024f;  // single-precision 1 - 0.9

struct BssMatrix {
  BssComplex m00, m01, m10, m11;
};

}  // namespace

struct BssInst {
  int32_t sample_rate;
  int32_t block_length;
  int32_t hop;
  int32_t fft_length;
  int32_t bins;
  float window[kBssN];
  float analysis[2][kBssN];
  float synthesis[kBssN];
  size_t fft_ip[2 + 16];
  float fft_w[kBssN / 2];
  float work[kBssN];
  BssComplex X0[kBssBins], X1[kBssBins];
  BssComplex Y0[kBssBins], Y1[kBssBins];
  // C is W times B in each bin: B is set only by BssRetarget, while W is the part that adapts.
  BssMatrix W[kBssBins];
  BssMatrix B[kBssBins];
  BssMatrix C[kBssBins];
  BssComplex U0[kBssBins], U1[kBssBins];
  float P[kBssBins];
  float mu[kBssBins];
  BssComplex S[kBssBins];
  float interp_in[2 * kBssMaxHalfLags];
  float interp_out[8 * kBssMaxHalfLags];
  int32_t channels;
  float power_smoothing;
  float cross_weight;
  float target_angle;
  float spacing;
  float last_confident_angle;
  int32_t last_confident_lag;
  int32_t peak_confident;
  int32_t aligned;
  int32_t tracking;
  int32_t voice;
  int32_t frame_count;
  int32_t retarget_frame;
  float gain;
  int32_t initialised;
  VadInst* vad;
  float last_angle;  // the latest direction estimate, kept for inspection
};

namespace {

// Points the blocking matrix at target_angle and discards what W has learned. B leaves microphone
// 0 as is and subtracts its phase-shifted copy from microphone 1, cancelling a source at that
// angle. At 0 degrees and 0.13 m the shift is about 0.149 rad per bin; at 90 degrees it is
// practically zero, whatever the spacing.
void BssRetarget(BssInst* s) {
  const float phi = 2.0f * static_cast<float>(M_PI) * (static_cast<float>(s->sample_rate) / kBssN) *
                    s->spacing * cosf(s->target_angle * static_cast<float>(M_PI) / 180.0f) /
                    kBssSpeedOfSound;
  for (int k = 0; k < kBssBins; ++k) {
    s->W[k] = {1.0f, 0.0f, 0.0f, 1.0f};
    const BssComplex b = -BssComplex(cosf(phi * k), sinf(phi * k));
    s->B[k] = {1.0f, 0.0f, b, 1.0f};
  }
}

// Plain complex product: std::complex's operator* adds a NaN-recovery path per product that
// the per-bin loops cannot afford, and no NaN reaches them from int16 input.
inline BssComplex Mul(BssComplex a, BssComplex b) {
  return BssComplex(a.real() * b.real() - a.imag() * b.imag(),
                    a.real() * b.imag() + a.imag() * b.real());
}

BssMatrix BssMul(const BssMatrix& a, const BssMatrix& b) {
  return {Mul(a.m00, b.m00) + Mul(a.m01, b.m10), Mul(a.m00, b.m01) + Mul(a.m01, b.m11),
          Mul(a.m10, b.m00) + Mul(a.m11, b.m10), Mul(a.m10, b.m01) + Mul(a.m11, b.m11)};
}

float BssAbs2(BssComplex z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Finds the delay between the microphones from the peak of their phase-only cross-correlation,
// turns it into an angle, and sets the aligned flag that BssSeparate reads. It overwrites work, so
// both spectra must already be in X0 and X1.
void BssDirection(BssInst* s) {
  float* a = s->work;
  memset(a, 0, sizeof(float) * kBssN);
  for (int k = kBssDoaLowBin; k <= kBssDoaHighBin; ++k) {
    const BssComplex x0 = s->X0[k], x1 = s->X1[k];
    const float re = x0.real() * x1.real() + x0.imag() * x1.imag();
    const float im = x0.real() * x1.imag() - x0.imag() * x1.real();
    s->S[k] = BssComplex((1.0f - s->cross_weight) * s->S[k].real() + s->cross_weight * re,
                         (1.0f - s->cross_weight) * s->S[k].imag() + s->cross_weight * im);
    // Dividing by the magnitude keeps only phase, so loud bins do not outweigh quiet ones; the
    // small term avoids division by zero in an empty bin.
    const float norm = sqrtf(BssAbs2(s->S[k]) + 1e-6f);
    // The spectra come in the transform's layout (positive sine), in which microphone 1 late by
    // t samples gives a cross-spectrum of phase +w t. Passed as is, the inverse puts the peak at
    // lag +t, so the angle below agrees with the blocking matrix's angle; with the imaginary
    // part negated it would read 180 degrees minus the source's angle.
    a[2 * k] = s->S[k].real() / norm;
    a[2 * k + 1] = s->S[k].imag() / norm;
  }
  TavroRtc_rdft(kBssN, -1, a, s->fft_ip, s->fft_w);
  for (int n = 0; n < kBssN; ++n) a[n] *= 2.0f / kBssN;

  int L = static_cast<int>(ceilf(kBssRate * s->spacing / kBssSpeedOfSound)) + 2;
  if (L > kBssMaxHalfLags) L = kBssMaxHalfLags;  // the spacing setter keeps d <= 0.3 m
  float* v = s->interp_in;
  // The inverse transform is circular, so negative lags sit at its end. After this copy v[m] holds
  // lag m - L, in rising order.
  for (int m = 0; m < L; ++m) {
    v[m] = a[kBssN - L + m];
    v[L + m] = a[m];
  }
  const int count = 2 * L;
  auto at = [v, count](int i) { return i >= 0 && i < count ? v[i] : 0.0f; };
  static const float kPhase0[5] = {4.4607e-05f, 0.000246118f, 1.0012151f, 0.000246118f,
                                   4.4607e-05f};
  static const float kPhases[3][4] = {{-0.0144356f, 0.2175948f, 0.8707345f, -0.0683230f},
                                      {-0.0486823f, 0.5532556f, 0.5532556f, -0.0486823f},
                                      {-0.0683230f, 0.8707345f, 0.2175948f, -0.0144356f}};
  float* u = s->interp_out;
  // Interpolates to quarter samples: u[i] stands for a lag of (i - 4L) / 4 samples, with values
  // outside the copied range taken as zero.
  for (int m = 0; m < count; ++m) {
    float sum = 0.0f;
    for (int t = -2; t <= 2; ++t) sum += kPhase0[t + 2] * at(m + t);
    u[4 * m] = sum;
    for (int p = 0; p < 3; ++p) {
      const float* h = kPhases[p];
      u[4 * m + p + 1] = h[0] * at(m + 2) + h[1] * at(m + 1) + h[2] * at(m) + h[3] * at(m - 1);
    }
  }
  int f = 0;
  for (int i = 1; i < 4 * count; ++i) {
    if (u[i] > u[f]) f = i;
  }
  // Without a clear peak the last confident index is used again, so the angle holds still instead
  // of following noise.
  if (u[f] > kBssPeakThreshold * (s->sample_rate / 16000.0f)) {
    s->last_confident_lag = f;
    s->peak_confident = 1;
  } else {
    f = s->last_confident_lag;
    s->peak_confident = 0;
  }
  // At 0.13 m, L is ceil(6.06) + 2 = 9 and zero lag is index 36. A peak at index 48 is 3 samples
  // late: 0.0412 * 12 = 0.495, about 60 degrees.
  const float cos_theta = kBssSpeedOfSound / (kBssRate * s->spacing * 4.0f) * (f - 4 * L);
  float angle;
  // The two spare lags in L let the cosine pass 1 in magnitude, where acosf would return NaN; the
  // ends are therefore pinned to 0 and 180 degrees.
  if (cos_theta >= 0.99f) {
    angle = 0.0f;
  } else if (cos_theta <= -0.99f) {
    angle = 180.0f;
  } else {
    angle = acosf(cos_theta) * 180.0f / static_cast<float>(M_PI);
  }
  s->last_angle = angle;

  if (s->tracking) {
    if (s->peak_confident) {
      // The comparison is with the previous confident angle, not with the target, because a
      // retarget throws away the adapted W.
      if (fabsf(angle - s->last_confident_angle) > 10.0f) {
        s->target_angle = angle;
        BssRetarget(s);
      }
      s->last_confident_angle = angle;
      s->aligned = 1;
    } else {
      s->aligned = 0;
    }
  } else if (fabsf(angle - s->target_angle) <= 20.0f) {
    s->aligned = 1;
    // In fixed mode the target moves only to an estimate within 20 degrees of it, and only after
    // more than 625 counted frames since the last such move.
    if (s->frame_count - s->retarget_frame > kBssRetargetFrames) {
      s->target_angle = angle;
      BssRetarget(s);
      s->retarget_frame = s->frame_count;
    }
  } else {
    s->aligned = 0;
  }
}

// One natural-gradient step per bin that makes the two outputs less dependent. Only the
// off-diagonal terms are used, so the step does not force an output level. Bins 0 and 127 are
// skipped here and stay zero in the output.
void BssSeparate(BssInst* s) {
  // The voice decision is 1, 0 or -1 (detector error, which 10 ms frames at 16 kHz never
  // give); the case is the decision plus twice the alignment flag.
  const int decision = s->voice + 2 * s->aligned;
  for (int k = 1; k < kBssBins - 1; ++k) {
    BssMatrix& W = s->W[k];
    const BssMatrix C = BssMul(W, s->B[k]);
    s->C[k] = C;
    const BssComplex y0 = Mul(C.m00, s->X0[k]) + Mul(C.m01, s->X1[k]);
    const BssComplex y1 = Mul(C.m10, s->X0[k]) + Mul(C.m11, s->X1[k]);
    s->Y0[k] = y0;
    s->Y1[k] = y1;
    s->U0[k] = y0 / sqrtf(BssAbs2(y0) + 1e-6f);
    s->U1[k] = y1 / sqrtf(BssAbs2(y1) + 1e-6f);
    s->P[k] = s->power_smoothing * s->P[k] +
              (1.0f - s->power_smoothing) * (BssAbs2(y0) + BssAbs2(y1)) * 0.5f;
    // The step shrinks as the smoothed output power grows, so loud and quiet input adapt at
    // similar speed.
    s->mu[k] = 0.2f / sqrtf(s->P[k] + 1e-6f);
    const float mu = s->mu[k];
    const BssComplex q01 = -mu * Mul(s->U0[k], std::conj(y1));
    const BssComplex q10 = -mu * Mul(s->U1[k], std::conj(y0));
    // All four products are taken before W changes; updating in between would mix old and new
    // coefficients, since d11 reads W.m01.
    const BssComplex d00 = Mul(q01, W.m10);
    const BssComplex d01 = Mul(q01, W.m11);
    const BssComplex d10 = Mul(q10, W.m00);
    const BssComplex d11 = Mul(q10, W.m01);
    // No speech, or speech from elsewhere in fixed mode: the second column, which weights the
    // blocked reference, adapts quickly to the interference.
    if (decision == 0 || decision == 2 || (decision == 1 && !s->tracking)) {
      W.m01 += 0.3f * d01;
      W.m11 += 0.3f * d11;
    } else if (decision == 3 || (decision == 1 && s->tracking)) {
      // Speech that is aligned, or any speech while tracking: only the microphone 0 column moves,
      // 60 times more slowly, to spare the talker.
      W.m00 += 0.005f * d00;
      W.m10 += 0.005f * d10;
    }
    // case -1 (detector error while not aligned): no bin adapts.
  }
}

// The output spectrum into s->work in the transform's packed layout.
void BssOutputSpectrum(BssInst* s) {
  float* a = s->work;
  memset(a, 0, sizeof(float) * kBssN);
  for (int k = 1; k < kBssBins - 1; ++k) {
    // C is formed again because BssSeparate changed W after computing its own C.
    const BssMatrix C = BssMul(s->W[k], s->B[k]);
    s->C[k] = C;
    const BssComplex det = Mul(C.m00, C.m11) - Mul(C.m01, C.m10);
    // This is element 00 of the inverse of C. Multiplying the first output by it undoes the
    // arbitrary scale of the separation and returns the signal as microphone 0 would hear it.
    const BssComplex inv00 = Mul(C.m11, std::conj(det)) / (BssAbs2(det) + 1e-6f);
    BssComplex z = Mul(inv00, Mul(C.m00, s->X0[k]) + Mul(C.m01, s->X1[k]));
    const float z2 = BssAbs2(z);
    const float x2 = BssAbs2(s->X0[k]);
    // Caps each bin at microphone 0's magnitude, so a nearly singular C cannot boost it: with |x|
    // = 3 and |z| = 4, z is scaled by 0.75.
    if (z2 > x2) z *= sqrtf(x2) / (sqrtf(z2) + 1e-6f);
    s->Y0[k] = z;
    a[2 * k] = z.real();
    a[2 * k + 1] = z.imag();
  }
}

void BssEmit(BssInst* s, int16_t* out) {
  for (int i = 0; i < kBssBlock; ++i) {
    const float v = s->synthesis[i];
    // Clamping must come before the cast, since converting an out-of-range float to int16_t is
    // undefined.
    if (v < -32768.0f) {
      out[i] = -32768;
    } else if (v > 32767.0f) {
      out[i] = 32767;
    } else {
      out[i] = static_cast<int16_t>(v);  // truncation towards zero
    }
  }
  // The remaining 96 samples move to the front to overlap the next frame, and the freed 160 are
  // zeroed because Process adds into them.
  memmove(s->synthesis, s->synthesis + kBssBlock, sizeof(float) * (kBssN - kBssBlock));
  memset(s->synthesis + (kBssN - kBssBlock), 0, sizeof(float) * kBssBlock);
}

}  // namespace

int TavroRtcBss_Create(BssInst** out) {
  if (out == nullptr) return -1;
  // The parentheses zero the instance; Init relies on this when it reads the vad pointer, and
  // Process when it checks initialised.
  BssInst* inst = new (std::nothrow) BssInst();
  if (inst == nullptr) return -1;
  *out = inst;
  return 0;
}

int TavroRtcBss_Free(BssInst* inst) {
  if (inst == nullptr) return 0;
  if (inst->vad != nullptr) TavroRtcVad_Free(inst->vad);
  delete inst;
  return 0;
}

int TavroRtcBss_Init(BssInst* inst) {
  if (inst == nullptr) return -1;
  // A repeated init replaces the detector rather than leaking the old one.
  VadInst* old_vad = inst->vad;
  memset(static_cast<void*>(inst), 0, sizeof(*inst));
  if (old_vad != nullptr) TavroRtcVad_Free(old_vad);
  inst->sample_rate = kBssRate;
  inst->block_length = kBssBlock;
  inst->hop = kBssBlock;
  inst->fft_length = kBssN;
  inst->bins = kBssN / 2 + 1;
  // The ramps cover the 96-sample overlap. The window is applied before and after the transforms,
  // and the squared ramps of neighbouring frames add to 1 (sine and cosine), so an unchanged
  // signal is rebuilt evenly.
  for (int i = 0; i < 96; ++i) inst->window[i] = sinf(static_cast<float>(M_PI) * i / 192.0f);
  for (int i = 96; i <= 160; ++i) inst->window[i] = 1.0f;
  for (int i = 161; i < kBssN; ++i) inst->window[i] = inst->window[kBssN - i];
  // One transform of a zero frame builds the tables.
  inst->fft_ip[0] = 0;
  TavroRtc_rdft(kBssN, 1, inst->work, inst->fft_ip, inst->fft_w);
  inst->channels = 2;
  inst->power_smoothing = 0.5f;
  inst->cross_weight = 0.9f;
  inst->target_angle = 90.0f;
  inst->spacing = 0.13f;
  inst->last_confident_angle = 90.0f;
  inst->last_confident_lag = 36;
  inst->peak_confident = 0;
  inst->aligned = 0;
  inst->gain = 1.0f;
  inst->last_angle = 90.0f;
  if (TavroRtcVad_Create(&inst->vad) != 0) {
    inst->vad = nullptr;
    return -1;
  }
  if (TavroRtcVad_Init(inst->vad) != 0) {
    TavroRtcVad_Free(inst->vad);
    inst->vad = nullptr;
    return -2;
  }
  if (TavroRtcVad_set_mode(inst->vad, 2) != 0) {
    TavroRtcVad_Free(inst->vad);
    inst->vad = nullptr;
    return -3;
  }
  BssRetarget(inst);
  // Set last, so after a failed detector setup Process keeps returning -1.
  inst->initialised = 1;
  return 0;
}

int TavroRtcBss_SetTargetAngle(BssInst* inst, float degrees) {
  // The negated range test also rejects NaN. Only the angle is stored; the matrices follow at the
  // next BssRetarget.
  if (inst == nullptr || !(degrees >= 0.0f && degrees <= 180.0f)) return -1;
  inst->target_angle = degrees;
  return 0;
}

int TavroRtcBss_SetMicSpacing(BssInst* inst, float centimetres) {
  // Takes centimetres and stores metres, so 12 becomes 0.12. The upper limit keeps L at 16 or
  // less: 16000 * 0.3 / 343 rounds up to 14, plus 2.
  if (inst == nullptr || !(centimetres > 3.0f && centimetres <= 30.0f)) return -1;
  inst->spacing = centimetres / 100.0f;
  return 0;
}

int TavroRtcBss_SetTrackingMode(BssInst* inst, int on) {
  if (inst == nullptr) return -1;
  inst->tracking = on;
  return 0;
}

float TavroRtcBss_GetGain(const BssInst* inst) { return inst->gain; }
float TavroRtcBss_LastAngle(const BssInst* inst) { return inst->last_angle; }
int TavroRtcBss_Aligned(const BssInst* inst) { return inst->aligned; }
float TavroRtcBss_TargetAngle(const BssInst* inst) { return inst->target_angle; }

// Handles one block of 160 samples per microphone and returns 0, or -1 with out untouched if Init
// has not succeeded. Output lags input, because each block's overlap is completed by the next
// frame.
int TavroRtcBss_Process(BssInst* inst, const int16_t* mic0, const int16_t* /*mic0_high*/,
                        const int16_t* mic1, const int16_t* /*mic1_high*/, int16_t* out,
                        int16_t* /*out_high*/) {
  if (inst == nullptr || !inst->initialised) return -1;
  // Runs before the silence test, so the detector sees every block in sequence.
  inst->voice = TavroRtcVad_Process(inst->vad, kBssRate, mic0, kBssBlock);

  float e0 = 0.0f;
  const int16_t* mics[2] = {mic0, mic1};
  for (int ch = 0; ch < 2; ++ch) {
    float* buf = inst->analysis[ch];
    memmove(buf, buf + kBssBlock, sizeof(float) * (kBssN - kBssBlock));
    for (int i = 0; i < kBssBlock; ++i) buf[kBssN - kBssBlock + i] = kBssInputScale * mics[ch][i];
    float* a = inst->work;
    for (int i = 0; i < kBssN; ++i) a[i] = buf[i] * inst->window[i];
    if (ch == 0) {
      for (int i = 0; i < kBssN; ++i) e0 += fabsf(a[i]);
      if (e0 < kBssSilence) break;  // silent: microphone 1's spectrum is not needed
    }
    TavroRtc_rdft(kBssN, 1, a, inst->fft_ip, inst->fft_w);
    // The spectrum is copied out at once, as the next channel reuses work. a[1] holds the Nyquist
    // value, which is dropped.
    BssComplex* X = ch == 0 ? inst->X0 : inst->X1;
    X[0] = BssComplex(a[0], 0.0f);
    for (int k = 1; k < kBssBins; ++k) X[k] = BssComplex(a[2 * k], a[2 * k + 1]);
  }
  if (e0 < kBssSilence) {
    // Microphone 1's analysis buffer still advances: shift and append as on any frame.
    float* buf = inst->analysis[1];
    memmove(buf, buf + kBssBlock, sizeof(float) * (kBssN - kBssBlock));
    for (int i = 0; i < kBssBlock; ++i) buf[kBssN - kBssBlock + i] = kBssInputScale * mic1[i];
    // Still sends out the overlap tail of the last active frame; matrices, gain and frame count
    // stay unchanged.
    BssEmit(inst, out);
    return 0;
  }
  inst->frame_count += 1;
  BssDirection(inst);
  BssSeparate(inst);
  BssOutputSpectrum(inst);

  float* a = inst->work;
  TavroRtc_rdft(kBssN, -1, a, inst->fft_ip, inst->fft_w);
  float e_out = 0.0f;
  for (int i = 0; i < kBssN; ++i) {
    a[i] *= 2.0f / kBssN;
    a[i] *= inst->window[i];
    e_out += fabsf(a[i]);
  }
  // The gain moves towards 1 when the output keeps at least half of the input's magnitude,
  // otherwise towards r itself. From gain 1 with r = 0.2 it becomes 0.9 + 0.02 = 0.92, which
  // further lowers frames that are mostly interference.
  const float r = e_out / (e0 + 1e-6f);
  const float step = r >= 0.5f ? kBssGainStep : kBssGainStep * r;
  inst->gain = 0.9f * inst->gain + step;
  for (int i = 0; i < kBssN; ++i) inst->synthesis[i] += inst->gain * a[i];
  BssEmit(inst, out);
  return 0;
}
