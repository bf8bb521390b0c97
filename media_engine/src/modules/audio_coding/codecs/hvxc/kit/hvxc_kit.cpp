// Our HVXC vocoder. Rules:
// - Analysis per 160-sample frame at 8 kHz: order-10 LPC from a 240-sample Hamming window (80
//   samples of the previous frame and the frame), lag-windowed autocorrelation, Levinson-Durbin,
//   converted to line spectral frequencies. Pitch: normalised cross-correlation of the frame with
//   its past on the signal low-passed at 1 kHz, lags 20..147, the shortest lag whose correlation
//   reaches 85 % of the best (against octave errors), refined to half samples; voiced when the
//   best correlation exceeds 0.55 and the frame is not silent. Gains: log2 rms of each 40-sample
//   subframe in quarter steps (0..63).
// - 40 bits (2000 bit/s): voiced 1, lag - 20 in 7 bits, the frame gain 6 (mean of the subframes),
//   LSFs 3,3,3,3,3,3,2,2,2,2 bits uniform over fixed per-coefficient ranges.
//   80 bits (4000 bit/s): voiced 1, half-sample lag 8, four subframe gains of 6, LSFs
//   5,5,5,5,4,4,4,4,4,4, voicing strength 3, 6 spare bits (zero) last.
// - Synthesis per 40-sample subframe: LSFs interpolated from the previous frame, excitation a
//   unit-rms pulse train at the pitch lag (the lag glides from the previous one over the first
//   subframe) mixed with noise by the voicing strength, or noise alone when unvoiced, scaled so
//   that the LPC synthesis filter's output has the coded rms.
// - A lost frame repeats the previous parameters with the gain lowered by 3 dB per lost frame.
#include "modules/audio_coding/codecs/hvxc/kit/hvxc_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace hvxc_kit {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr int kSub = 40;
constexpr int kSubframes = kFrame / kSub;
constexpr int kMinLag = 20;
constexpr int kMaxLag = 147;
constexpr int kHistory = 480;  // 320 past samples and the frame
constexpr float kRate = 8000.f;

constexpr float kLsfLow[kLpcOrder] = {80, 200, 400, 650, 950, 1250, 1600, 1950, 2300, 2700};
constexpr float kLsfHigh[kLpcOrder] = {800, 1300, 1800, 2200, 2600, 2950, 3250, 3500, 3700, 3900};
constexpr int kLsfBits2k[kLpcOrder] = {3, 3, 3, 3, 3, 3, 2, 2, 2, 2};
constexpr int kLsfBits4k[kLpcOrder] = {5, 5, 5, 5, 4, 4, 4, 4, 4, 4};
constexpr float kMinLsfGap = 50.f;

// ---- LPC and LSF helpers

// a[0] = 1; predictor A(z) = 1 + sum a_k z^-k. Returns false when unstable.
bool Levinson(const float* r, float* a, int order) {
  float err = r[0];
  a[0] = 1;
  for (int i = 1; i <= order; i++) a[i] = 0;
  if (err <= 0) return false;
  float tmp[kLpcOrder + 1];
  for (int i = 1; i <= order; i++) {
    float acc = r[i];
    for (int j = 1; j < i; j++) acc += a[j] * r[i - j];
    const float k = -acc / err;
    if (std::fabs(k) >= 1.f) return false;
    std::memcpy(tmp, a, sizeof(float) * (order + 1));
    for (int j = 1; j < i; j++) a[j] = tmp[j] + k * tmp[i - j];
    a[i] = k;
    err *= 1 - k * k;
  }
  return true;
}

// Sum and difference polynomials without their trivial roots, evaluated as
// 2 sum c_k cos((5 - k) w) + c_5.
void SymmetricParts(const float* a, double* p, double* q) {
  double pf[kLpcOrder + 2], qf[kLpcOrder + 2];
  for (int i = 0; i <= kLpcOrder + 1; i++) {
    const double ai = i <= kLpcOrder ? a[i] : 0;
    const double ar = (kLpcOrder + 1 - i) <= kLpcOrder ? a[kLpcOrder + 1 - i] : 0;
    pf[i] = ai + ar;
    qf[i] = ai - ar;
  }
  // Divide P by (1 + z^-1) and Q by (1 - z^-1).
  p[0] = pf[0];
  q[0] = qf[0];
  for (int i = 1; i <= kLpcOrder; i++) {
    p[i] = pf[i] - p[i - 1];
    q[i] = qf[i] + q[i - 1];
  }
}

double EvalSymmetric(const double* c, double w) {
  double s = c[kLpcOrder / 2];
  for (int k = 0; k < kLpcOrder / 2; k++) s += 2 * c[k] * std::cos((kLpcOrder / 2 - k) * w);
  return s;
}

// LSFs in Hz; false when fewer than ten roots were found. The roots of the two polynomials
// interlace, the sum polynomial's first: each is searched on a grid from the previous root on.
bool LpcToLsf(const float* a, float* lsf) {
  double p[kLpcOrder + 1], q[kLpcOrder + 1];
  SymmetricParts(a, p, q);
  constexpr double kStepW = kPi / 512;
  double start = 0;
  for (int i = 0; i < kLpcOrder; i++) {
    const double* poly = (i & 1) ? q : p;
    double lo = start, vlo = EvalSymmetric(poly, lo);
    bool found = false;
    for (double hi = start + kStepW; hi <= kPi; hi += kStepW) {
      const double vhi = EvalSymmetric(poly, hi);
      if ((vhi <= 0) != (vlo <= 0)) {
        double l = lo, h = hi, vl = vlo;
        for (int it = 0; it < 14; it++) {
          const double mid = 0.5 * (l + h), vm = EvalSymmetric(poly, mid);
          if ((vm <= 0) == (vl <= 0)) {
            l = mid;
            vl = vm;
          } else {
            h = mid;
          }
        }
        start = 0.5 * (l + h);
        lsf[i] = static_cast<float>(start * kRate / (2 * kPi));
        found = true;
        break;
      }
      lo = hi;
      vlo = vhi;
    }
    if (!found) return false;
  }
  return true;
}

void LsfToLpc(const float* lsf, float* a) {
  double p[kLpcOrder + 2] = {1}, q[kLpcOrder + 2] = {1};
  int np = 0, nq = 0;
  for (int i = 0; i < kLpcOrder; i++) {
    const double c = -2 * std::cos(2 * kPi * lsf[i] / kRate);
    double* poly = (i & 1) ? q : p;
    int& n = (i & 1) ? nq : np;
    // Multiply by (1 + c z^-1 + z^-2).
    for (int k = n + 2; k >= 0; k--) {
      double v = poly[k];
      if (k >= 1) v += c * poly[k - 1];
      if (k >= 2) v += poly[k - 2];
      poly[k] = v;
    }
    n += 2;
  }
  // P(z) = P'(z)(1 + z^-1), Q(z) = Q'(z)(1 - z^-1); A = (P + Q) / 2.
  for (int k = 1; k <= kLpcOrder; k++) {
    const double pk = p[k] + p[k - 1], qk = q[k] - q[k - 1];
    a[k] = static_cast<float>(0.5 * (pk + qk));
  }
  a[0] = 1;
}

void OrderLsf(float* lsf) {
  lsf[0] = std::max(lsf[0], kMinLsfGap);
  for (int i = 1; i < kLpcOrder; i++) lsf[i] = std::max(lsf[i], lsf[i - 1] + kMinLsfGap);
  lsf[kLpcOrder - 1] = std::min(lsf[kLpcOrder - 1], kRate / 2 - kMinLsfGap);
  for (int i = kLpcOrder - 2; i >= 0; i--) lsf[i] = std::min(lsf[i], lsf[i + 1] - kMinLsfGap);
}

void DefaultLsf(float* lsf) {
  for (int i = 0; i < kLpcOrder; i++) lsf[i] = (i + 1) * kRate / 2 / (kLpcOrder + 1);
}

int QuantLsf(float f, int i, int bits) {
  const int levels = (1 << bits) - 1;
  const float t = (f - kLsfLow[i]) / (kLsfHigh[i] - kLsfLow[i]);
  return std::min(levels, std::max(0, static_cast<int>(std::lround(t * levels))));
}

float DequantLsf(int idx, int i, int bits) {
  const int levels = (1 << bits) - 1;
  return kLsfLow[i] + (kLsfHigh[i] - kLsfLow[i]) * static_cast<float>(idx) / levels;
}

// ---- bit packing into bytes

struct BytePacker {
  uint8_t* bytes;
  int pos;
  void Put(uint32_t v, int bits) {
    for (int b = bits - 1; b >= 0; b--, pos++)
      if ((v >> b) & 1) bytes[pos >> 3] = static_cast<uint8_t>(bytes[pos >> 3] | (0x80 >> (pos & 7)));
  }
};

struct ByteReader {
  const uint8_t* bytes;
  int pos;
  uint32_t Get(int bits) {
    uint32_t v = 0;
    for (int b = 0; b < bits; b++, pos++) v = (v << 1) | ((bytes[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
  }
};

// ---- noise of the calling thread

thread_local uint32_t noise_state = 1;

float Noise() {
  noise_state = noise_state * 1664525u + 1013904223u;
  // Uniform in [-sqrt(3), sqrt(3)): unit variance.
  return (static_cast<float>(noise_state >> 8) / 16777216.f - 0.5f) * 3.4641016f;
}

}  // namespace

// ---- bit buffers

BsBitBuffer* BsAllocBuffer(long numBit) {
  if (numBit <= 0) return nullptr;
  auto* b = new (std::nothrow) BsBitBuffer();
  if (!b) return nullptr;
  b->data = new (std::nothrow) uint8_t[(numBit + 7) / 8]();
  if (!b->data) {
    delete b;
    return nullptr;
  }
  b->numBit = 0;
  b->size = numBit;
  return b;
}

void BsFreeBuffer(BsBitBuffer* buffer) {
  if (!buffer) return;
  delete[] buffer->data;
  delete buffer;
}

BsBitStream* BsOpenBufferWrite(BsBitBuffer* buffer) {
  if (!buffer) return nullptr;
  auto* s = new (std::nothrow) BsBitStream{buffer, 0, 1};
  if (s) {
    buffer->numBit = 0;
    std::memset(buffer->data, 0, static_cast<size_t>((buffer->size + 7) / 8));
  }
  return s;
}

BsBitStream* BsOpenBufferRead(BsBitBuffer* buffer) {
  if (!buffer) return nullptr;
  return new (std::nothrow) BsBitStream{buffer, 0, 0};
}

int BsPutBit(BsBitStream* s, uint32_t data, int numBit) {
  if (!s || !s->write || numBit < 0 || numBit > 32 || s->currentBit + numBit > s->buffer->size)
    return 1;
  for (int b = numBit - 1; b >= 0; b--, s->currentBit++) {
    uint8_t& byte = s->buffer->data[s->currentBit >> 3];
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (s->currentBit & 7));
    byte = static_cast<uint8_t>(((data >> b) & 1) ? (byte | mask) : (byte & ~mask));
  }
  s->buffer->numBit = s->currentBit;
  return 0;
}

int BsGetBit(BsBitStream* s, uint32_t* data, int numBit) {
  if (!s || s->write || numBit < 0 || numBit > 32 || s->currentBit + numBit > s->buffer->numBit)
    return 1;
  uint32_t v = 0;
  for (int b = 0; b < numBit; b++, s->currentBit++)
    v = (v << 1) | ((s->buffer->data[s->currentBit >> 3] >> (7 - (s->currentBit & 7))) & 1);
  if (data) *data = v;
  return 0;
}

int BsPutBuffer(BsBitStream* s, const BsBitBuffer* buffer) {
  if (!s || !buffer || s->currentBit + buffer->numBit > s->buffer->size) return 1;
  for (long i = 0; i < buffer->numBit; i++)
    if (BsPutBit(s, (buffer->data[i >> 3] >> (7 - (i & 7))) & 1, 1)) return 1;
  return 0;
}

long BsCurrentBit(const BsBitStream* s) { return s ? s->currentBit : 0; }

int BsClose(BsBitStream* s) {
  delete s;
  return 0;
}

// ---- error reporters

void CommonExit(int errorCode, const char* message, ...) {
  std::fprintf(stderr, "%s: ERROR[%d]: ", "hvxc", errorCode);
  va_list args;
  va_start(args, message);
  std::vfprintf(stderr, message, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void CommonWarning(const char* message, ...) {
  std::fputs("hvxc: WARNING: ", stderr);
  va_list args;
  va_start(args, message);
  std::vfprintf(stderr, message, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// ---- encoder

struct HvxcEncoder {
  int enc_mode;
  float history[kHistory];     // input, last sample last
  float lowpassed[kHistory];   // the same low-passed at 1 kHz for the pitch search
  float lp_state[4];           // biquad state
  float lsf_prev[kLpcOrder];
  float b0, b1, b2, a1, a2;    // biquad coefficients
};

HvxcEncoder* IPC_HVXCInit(int encMode, int /*rateMode*/) {
  auto* e = new (std::nothrow) HvxcEncoder();
  if (!e) return nullptr;
  e->enc_mode = encMode;
  DefaultLsf(e->lsf_prev);
  // Butterworth low-pass at 1 kHz.
  const float w = 2 * kPi * 1000.f / kRate, alpha = std::sin(w) / std::sqrt(2.f), c = std::cos(w);
  const float a0 = 1 + alpha;
  e->b0 = (1 - c) / 2 / a0;
  e->b1 = (1 - c) / a0;
  e->b2 = e->b0;
  e->a1 = -2 * c / a0;
  e->a2 = (1 - alpha) / a0;
  return e;
}

void IPC_HVXCFree(HvxcEncoder* enc) { delete enc; }

void PHI_Init_Private_Data(LpcAnalysisData* data) {
  if (data) std::memset(data, 0, sizeof *data);
}

int PAN_InitLpcAnalysisEncoder(int order, LpcAnalysisData* data) {
  if (!data || order != kLpcOrder) return -1;
  data->order = order;
  for (int n = 0; n < 240; n++) data->window[n] = 0.54f - 0.46f * std::cos(2 * kPi * n / 239);
  // Gaussian lag window of 60 Hz.
  for (int k = 0; k <= kLpcOrder; k++) {
    const float x = 2 * kPi * 60.f * k / kRate;
    data->lag_window[k] = std::exp(-0.5f * x * x);
  }
  return 0;
}

void PAN_FreeLpcAnalysisEncoder(LpcAnalysisData* data) {
  if (data) data->order = 0;
}

void IPC_HVXCEncParFrm(HvxcEncoder* e, const LpcAnalysisData* lpc, const int16_t* samples,
                       HvxcParams* params, int* vuv) {
  std::memmove(e->history, e->history + kFrame, sizeof(float) * (kHistory - kFrame));
  std::memmove(e->lowpassed, e->lowpassed + kFrame, sizeof(float) * (kHistory - kFrame));
  float* frame = e->history + kHistory - kFrame;
  float* low = e->lowpassed + kHistory - kFrame;
  for (int n = 0; n < kFrame; n++) {
    const float x = samples[n];
    frame[n] = x;
    const float y = e->b0 * x + e->lp_state[0];
    e->lp_state[0] = e->b1 * x - e->a1 * y + e->lp_state[1];
    e->lp_state[1] = e->b2 * x - e->a2 * y;
    low[n] = y;
  }

  // LPC on the last 240 samples.
  float r[kLpcOrder + 1];
  const float* win = e->history + kHistory - 240;
  float wx[240];
  for (int n = 0; n < 240; n++) wx[n] = win[n] * lpc->window[n];
  for (int k = 0; k <= kLpcOrder; k++) {
    double acc = 0;
    for (int n = k; n < 240; n++) acc += static_cast<double>(wx[n]) * wx[n - k];
    r[k] = static_cast<float>(acc) * lpc->lag_window[k];
  }
  r[0] = r[0] * 1.0001f + 1e-3f;
  float a[kLpcOrder + 1];
  float lsf[kLpcOrder];
  if (Levinson(r, a, kLpcOrder)) {
    for (int k = 1; k <= kLpcOrder; k++) a[k] *= std::pow(0.994f, static_cast<float>(k));
    if (!LpcToLsf(a, lsf)) std::memcpy(lsf, e->lsf_prev, sizeof lsf);
  } else {
    std::memcpy(lsf, e->lsf_prev, sizeof lsf);
  }
  OrderLsf(lsf);
  std::memcpy(e->lsf_prev, lsf, sizeof lsf);
  std::memcpy(params->lsf, lsf, sizeof lsf);

  // Gains of the subframes.
  double frame_energy = 0;
  for (int s = 0; s < kSubframes; s++) {
    double en = 0;
    for (int n = 0; n < kSub; n++) en += static_cast<double>(frame[s * kSub + n]) * frame[s * kSub + n];
    frame_energy += en;
    const double rms = std::sqrt(en / kSub);
    params->gain[s] = rms < 1 ? 0 : std::min(63, static_cast<int>(std::lround(4 * std::log2(rms))));
  }

  // Pitch: normalised cross-correlation of the low-passed frame with its past.
  float best = -1;
  int best_lag = kMinLag;
  float nccf[kMaxLag + 2] = {0};
  double e0 = 0;
  for (int n = 0; n < kFrame; n++) e0 += static_cast<double>(low[n]) * low[n];
  for (int lag = kMinLag; lag <= kMaxLag; lag++) {
    double c = 0, el = 0;
    for (int n = 0; n < kFrame; n++) {
      c += static_cast<double>(low[n]) * low[n - lag];
      el += static_cast<double>(low[n - lag]) * low[n - lag];
    }
    const double den = std::sqrt(e0 * el);
    nccf[lag] = den > 0 ? static_cast<float>(c / den) : 0;
    if (nccf[lag] > best) {
      best = nccf[lag];
      best_lag = lag;
    }
  }
  // The shortest lag that divides the best one and nearly reaches it.
  for (int d = 4; d >= 2; d--) {
    const int lag = static_cast<int>(std::lround(static_cast<float>(best_lag) / d));
    if (lag < kMinLag) continue;
    int local = lag;
    for (int l = std::max(kMinLag, lag - 1); l <= std::min(kMaxLag, lag + 1); l++)
      if (nccf[l] > nccf[local]) local = l;
    if (nccf[local] >= 0.85f * best) {
      best_lag = local;
      break;
    }
  }
  float frac = 0;
  if (best_lag > kMinLag && best_lag < kMaxLag) {
    const float l = nccf[best_lag - 1], c = nccf[best_lag], rr = nccf[best_lag + 1];
    const float den = l - 2 * c + rr;
    if (den < 0) frac = std::min(0.5f, std::max(-0.5f, 0.5f * (l - rr) / den));
  }
  const float rms_frame = static_cast<float>(std::sqrt(frame_energy / kFrame));
  params->voiced = (nccf[best_lag] > 0.55f && rms_frame > 30.f) ? 1 : 0;
  params->lag_half = std::min(295, std::max(40, static_cast<int>(std::lround(2 * (best_lag + frac)))));
  params->voicing = std::max(0.f, std::min(1.f, nccf[best_lag]));
  *vuv = params->voiced;
}

void IPC_PackPrm2Bit(const HvxcParams* p, int encMode, uint8_t* bytes) {
  std::memset(bytes, 0, kParamBytes);
  BytePacker w{bytes, 0};
  w.Put(static_cast<uint32_t>(p->voiced), 1);
  if (encMode == 0) {
    w.Put(static_cast<uint32_t>(p->voiced ? std::min(127, (p->lag_half + 1) / 2 - kMinLag) : 0), 7);
    const int mean = (p->gain[0] + p->gain[1] + p->gain[2] + p->gain[3] + 2) / 4;
    // The frame's energy, not the mean of the subframe logs: loud subframes dominate.
    double en = 0;
    for (int s = 0; s < kSubframes; s++) en += std::exp2(p->gain[s] / 2.0);
    const int g = en > 0 ? static_cast<int>(std::lround(2 * std::log2(en / kSubframes))) : mean;
    w.Put(static_cast<uint32_t>(std::min(63, std::max(0, g))), 6);
    for (int i = 0; i < kLpcOrder; i++)
      w.Put(static_cast<uint32_t>(QuantLsf(p->lsf[i], i, kLsfBits2k[i])), kLsfBits2k[i]);
  } else {
    w.Put(static_cast<uint32_t>(p->voiced ? p->lag_half - 2 * kMinLag : 0), 8);
    for (int s = 0; s < kSubframes; s++) w.Put(static_cast<uint32_t>(p->gain[s]), 6);
    for (int i = 0; i < kLpcOrder; i++)
      w.Put(static_cast<uint32_t>(QuantLsf(p->lsf[i], i, kLsfBits4k[i])), kLsfBits4k[i]);
    w.Put(static_cast<uint32_t>(std::min(7, std::max(0, static_cast<int>(std::lround(p->voicing * 7))))), 3);
  }
}

// ---- decoder

struct HvxcDecoder {
  int rate_mode;
  int delay_mode;
  float lsf_prev[kLpcOrder];
  float lag_prev;
  int voiced_prev;
  float phase;             // samples since the last pulse
  float syn[kLpcOrder];    // synthesis filter memory, newest first
  uint8_t last_params[kParamBytes];
  int last_mode;
  int have_last;
  int lost;
};

HvxcDecoder* hvxc_decode_init(int, int, int rateMode, int, int, int, int delayMode, int) {
  auto* d = new (std::nothrow) HvxcDecoder();
  if (!d) return nullptr;
  d->rate_mode = rateMode;
  d->delay_mode = delayMode;
  DefaultLsf(d->lsf_prev);
  d->lag_prev = 40;
  return d;
}

void hvxc_decode_free(HvxcDecoder* dec) { delete dec; }

void random1init(long seed, int) { noise_state = static_cast<uint32_t>(seed) * 2654435761u + 1; }

void hvxc_decode(HvxcDecoder* d, const uint8_t* params, int16_t* out, int* samples, int decMode,
                 float, float) {
  float attenuation = 1;
  if (!params) {
    if (!d->have_last) {
      std::memset(out, 0, sizeof(int16_t) * kFrame);
      *samples = kFrame;
      return;
    }
    d->lost++;
    params = d->last_params;
    decMode = d->last_mode;
    attenuation = std::pow(0.7071f, static_cast<float>(d->lost));
  } else {
    std::memcpy(d->last_params, params, kParamBytes);
    d->last_mode = decMode;
    d->have_last = 1;
    d->lost = 0;
  }

  ByteReader rd{params, 0};
  const int voiced = static_cast<int>(rd.Get(1));
  float lag;
  int gain[kSubframes];
  float lsf[kLpcOrder];
  float voicing;
  if (decMode == 0) {
    lag = static_cast<float>(rd.Get(7) + kMinLag);
    const int g = static_cast<int>(rd.Get(6));
    for (int s = 0; s < kSubframes; s++) gain[s] = g;
    for (int i = 0; i < kLpcOrder; i++) lsf[i] = DequantLsf(static_cast<int>(rd.Get(kLsfBits2k[i])), i, kLsfBits2k[i]);
    voicing = 1;
  } else {
    lag = 0.5f * static_cast<float>(rd.Get(8) + 2 * kMinLag);
    for (int s = 0; s < kSubframes; s++) gain[s] = static_cast<int>(rd.Get(6));
    for (int i = 0; i < kLpcOrder; i++) lsf[i] = DequantLsf(static_cast<int>(rd.Get(kLsfBits4k[i])), i, kLsfBits4k[i]);
    voicing = static_cast<float>(rd.Get(3)) / 7.f;
  }
  OrderLsf(lsf);
  // Share of the pulses in a voiced excitation's power.
  const float pulse_share = decMode == 0 ? 1.f : 0.5f + 0.5f * voicing;
  const float pulse_amp = std::sqrt(pulse_share), noise_amp = std::sqrt(1 - pulse_share);
  const bool glide = d->voiced_prev && voiced && std::fabs(lag - d->lag_prev) < 0.2f * lag;

  for (int s = 0; s < kSubframes; s++) {
    float ilsf[kLpcOrder], a[kLpcOrder + 1];
    const float wgt = static_cast<float>(s + 1) / kSubframes;
    for (int i = 0; i < kLpcOrder; i++) ilsf[i] = (1 - wgt) * d->lsf_prev[i] + wgt * lsf[i];
    LsfToLpc(ilsf, a);
    // Power gain of the synthesis filter from the first 80 samples of its impulse response.
    float h_mem[kLpcOrder] = {0};
    double hpow = 0;
    for (int n = 0; n < 80; n++) {
      float y = n == 0 ? 1.f : 0.f;
      for (int k = 0; k < kLpcOrder; k++) y -= a[k + 1] * h_mem[k];
      for (int k = kLpcOrder - 1; k > 0; k--) h_mem[k] = h_mem[k - 1];
      h_mem[0] = y;
      hpow += static_cast<double>(y) * y;
    }
    const float target = gain[s] == 0 ? 0.f : std::exp2(gain[s] / 4.f) * attenuation;
    const float scale = target / static_cast<float>(std::sqrt(std::max(hpow, 1e-6)));
    for (int n = 0; n < kSub; n++) {
      float exc;
      if (voiced) {
        const float pos = static_cast<float>(s * kSub + n);
        const float cur_lag = (glide && pos < kSub) ? d->lag_prev + (lag - d->lag_prev) * pos / kSub : lag;
        d->phase += 1;
        float pulse = 0;
        if (d->phase >= cur_lag) {
          d->phase -= cur_lag;
          pulse = std::sqrt(cur_lag);
        }
        exc = pulse_amp * pulse + noise_amp * Noise();
      } else {
        exc = Noise();
      }
      float y = scale * exc;
      for (int k = 0; k < kLpcOrder; k++) y -= a[k + 1] * d->syn[k];
      for (int k = kLpcOrder - 1; k > 0; k--) d->syn[k] = d->syn[k - 1];
      d->syn[0] = y;
      const float v = std::nearbyint(y);
      out[s * kSub + n] = static_cast<int16_t>(v > 32767.f ? 32767 : v < -32768.f ? -32768 : v);
    }
  }
  // Keep the filter memory finite whatever the parameters were.
  for (float& m : d->syn)
    if (!std::isfinite(m) || std::fabs(m) > 1e6f) m = 0;
  std::memcpy(d->lsf_prev, lsf, sizeof lsf);
  d->lag_prev = lag;
  d->voiced_prev = voiced;
  *samples = kFrame;
}

}  // namespace hvxc_kit
