// Our G.722.1 Annex C style transform coder. Rules:
// - Transform: a modulated lapped transform of 2N samples (N = 640, 20 ms hop at 32 kHz) with the
//   sine window, computed as an orthonormal DCT-IV of the folded block through a 320-point complex
//   FFT; the inverse folds back and overlap-adds, which reconstructs exactly.
// - Coefficients 0..559 (0-14 kHz) form 28 regions of 20; the rest are not coded (zero).
// - Envelope: each region's power index p = round(2 log2 rms) in -6..41 (3 dB steps); the first in
//   6 bits, the others as differences to the previous index, at most 24 either way (the encoder
//   raises quiet neighbours of loud regions to keep to it), in a zig-zag Rice code (k = 2, at most 12 leading
//   ones, so that the envelope never takes more than 384 bits).
// - Categorisation: category c = clamp((T - p) >> 1, 0, 7) for a threshold T (6 bits), then the
//   first R regions of a fixed order (those that T - 1 would refine, loudest first, then the
//   others, loudest first) one category finer (5 bits). The encoder takes the finest T, then the
//   largest R, whose coded frame fits; the unused tail of the frame is filled with ones.
// - Category 0..6: scalar quantiser with step rms * step[c]; magnitude in a Rice code (k[c], at
//   most lim[c] leading ones), then a sign bit when non-zero. Category 7 sends nothing.
// - Decoder: zero magnitudes of categories 5 and 6 and all of category 7 are filled with
//   noise of a fixed fraction of the region's rms and random signs; a frame error repeats the
//   previous coefficients at half their amplitude.
#include "modules/audio_coding/codecs/g7221c/kit/g7221c_kit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

namespace g7221c_kit {

namespace {

constexpr int kN = kMaxDctLength;  // coefficients per frame
constexpr int kHalf = kN / 2;      // FFT size of the DCT-IV
constexpr int kCodedCoefs = kMaxRegions * kRegionSize;
constexpr int kPowerMin = -6;
constexpr int kPowerMax = 41;
constexpr int kPowerBits = 6;
constexpr int kDiffLimit = 24;
constexpr int kDiffRice = 2;
constexpr int kDiffOnes = 12;
constexpr int kThresholdBits = 6;
constexpr int kRefineBits = 5;
constexpr int kCategories = 8;  // 7: nothing sent
constexpr int kNoBitsCategory = 7;

constexpr float kStep[7] = {0.25f, 0.35f, 0.5f, 0.7f, 1.0f, 1.4f, 2.0f};
constexpr int kRice[7] = {2, 2, 1, 1, 0, 0, 0};
constexpr int kLim[7] = {7, 5, 9, 6, 10, 7, 5};
constexpr float kNoiseFill[kCategories] = {0, 0, 0, 0, 0, 0.3f, 0.45f, 0.7f};
// Rounding offset of the quantiser: a little dead zone saves bits on the many small values.
constexpr float kRounding = 0.42f;

using Complex = std::complex<float>;

// Tables of the 640-point transform, built once (function-local static: thread-safe).
struct Tables {
  float window[2 * kN];
  Complex pre[kHalf];   // e^{-i pi n / N}
  Complex post[kHalf];  // e^{-i pi (k + 1/4) / N} * sqrt(2 / N)
  Complex fft64[32];    // e^{-2 pi i j / 64}
  Complex fft320[kHalf];
  int bitrev64[64];
  Tables() {
    const double pi = 3.14159265358979323846;
    for (int n = 0; n < 2 * kN; n++) window[n] = static_cast<float>(std::sin(pi * (n + 0.5) / (2 * kN)));
    const double scale = std::sqrt(2.0 / kN);
    for (int n = 0; n < kHalf; n++) {
      pre[n] = Complex(static_cast<float>(std::cos(pi * n / kN)), static_cast<float>(-std::sin(pi * n / kN)));
      const double a = pi * (n + 0.25) / kN;
      post[n] = Complex(static_cast<float>(scale * std::cos(a)), static_cast<float>(-scale * std::sin(a)));
      fft320[n] = Complex(static_cast<float>(std::cos(2 * pi * n / kHalf)),
                          static_cast<float>(-std::sin(2 * pi * n / kHalf)));
    }
    for (int j = 0; j < 32; j++)
      fft64[j] = Complex(static_cast<float>(std::cos(2 * pi * j / 64)), static_cast<float>(-std::sin(2 * pi * j / 64)));
    for (int i = 0; i < 64; i++) {
      int r = 0;
      for (int b = 0; b < 6; b++) r |= ((i >> b) & 1) << (5 - b);
      bitrev64[i] = r;
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// In-place radix-2 FFT of 64 points.
void Fft64(Complex* x, const Tables& t) {
  for (int i = 0; i < 64; i++) {
    const int r = t.bitrev64[i];
    if (r > i) std::swap(x[i], x[r]);
  }
  for (int len = 2; len <= 64; len <<= 1) {
    const int stride = 64 / len;
    for (int start = 0; start < 64; start += len) {
      for (int j = 0; j < len / 2; j++) {
        const Complex w = t.fft64[j * stride];
        const Complex a = x[start + j];
        const Complex b = x[start + j + len / 2] * w;
        x[start + j] = a + b;
        x[start + j + len / 2] = a - b;
      }
    }
  }
}

// 320-point forward FFT: five 64-point FFTs of the decimated inputs, joined by 5-point DFTs.
void Fft320(const Complex* in, Complex* out, const Tables& t) {
  Complex sub[5][64];
  for (int r = 0; r < 5; r++) {
    for (int m = 0; m < 64; m++) sub[r][m] = in[5 * m + r];
    Fft64(sub[r], t);
  }
  for (int k = 0; k < 64; k++) {
    Complex v[5];
    v[0] = sub[0][k];
    for (int r = 1; r < 5; r++) v[r] = sub[r][k] * t.fft320[r * k];
    for (int q = 0; q < 5; q++) {
      Complex s = v[0];
      for (int r = 1; r < 5; r++) s += v[r] * t.fft320[(64 * r * q) % kHalf];
      out[k + 64 * q] = s;
    }
  }
}

// Orthonormal DCT-IV of 640 values (its own inverse).
void DctIv(const float* u, float* x) {
  const Tables& t = T();
  Complex v[kHalf], z[kHalf];
  for (int n = 0; n < kHalf; n++) v[n] = Complex(u[2 * n], u[kN - 1 - 2 * n]) * t.pre[n];
  Fft320(v, z, t);
  for (int k = 0; k < kHalf; k++) {
    const Complex y = z[k] * t.post[k];
    x[2 * k] = y.real();
    x[kN - 1 - 2 * k] = -y.imag();
  }
}

int16_t Saturate(float v) {
  const float r = std::nearbyint(v);
  if (r > 32767.f) return 32767;
  if (r < -32768.f) return -32768;
  return static_cast<int16_t>(r);
}

// The shift that brings the largest magnitude to at most 2^14 (-10..9); 9 for silence.
int16_t ShiftFor(const float* x, int n) {
  float peak = 0;
  for (int i = 0; i < n; i++) peak = std::max(peak, std::fabs(x[i]));
  int16_t shift = 9;
  while (shift > -10 && std::ldexp(peak, shift) > 16384.f) shift--;
  return shift;
}

float RegionRms(int p) { return std::exp2(0.5f * static_cast<float>(p)); }

int Category(int threshold, int power) {
  return std::min(kNoBitsCategory, std::max(0, (threshold - power) >> 1));
}

// Refinement order for a threshold: regions whose category T - 1 would lower come first, then the
// others; louder regions first within each group; lower index on ties.
void RefineOrder(int threshold, const int* power, int regions, int* order) {
  for (int r = 0; r < regions; r++) order[r] = r;
  std::stable_sort(order, order + regions, [&](int a, int b) {
    const bool ea = ((threshold - power[a]) & 1) == 0, eb = ((threshold - power[b]) & 1) == 0;
    if (ea != eb) return ea;
    return power[a] > power[b];
  });
}

void Categorise(int threshold, int refine, const int* power, int regions, int* category) {
  int order[kMaxRegions];
  RefineOrder(threshold, power, regions, order);
  for (int r = 0; r < regions; r++) category[r] = Category(threshold, power[r]);
  for (int i = 0; i < refine && i < regions; i++)
    if (category[order[i]] > 0) category[order[i]]--;
}

// Bit writer into words, most significant bit first.
class BitWriter {
 public:
  BitWriter(int16_t* words, int bits) : words_(words), limit_(bits) {
    std::memset(words, 0, sizeof(int16_t) * static_cast<size_t>(bits / 16));
  }
  void Put(int value, int bits) {
    for (int b = bits - 1; b >= 0; b--) PutBit((value >> b) & 1);
  }
  void PutBit(int bit) {
    if (pos_ >= limit_) return;
    if (bit) words_[pos_ >> 4] = static_cast<int16_t>(words_[pos_ >> 4] | (1 << (15 - (pos_ & 15))));
    pos_++;
  }
  int pos() const { return pos_; }
  int limit() const { return limit_; }

 private:
  int16_t* words_;
  int limit_;
  int pos_ = 0;
};

int ReadBit(Bit_Obj* b) {
  if (b->number_of_bits_left <= 0) return 1;
  if (b->code_bit_count == 0) {
    b->current_word = *b->code_word_ptr++;
    b->code_bit_count = 16;
  }
  const int bit = (static_cast<uint16_t>(b->current_word) >> 15) & 1;
  b->current_word = static_cast<int16_t>(static_cast<uint16_t>(b->current_word) << 1);
  b->code_bit_count--;
  b->number_of_bits_left--;
  return bit;
}

int ReadBits(Bit_Obj* b, int bits) {
  int v = 0;
  for (int i = 0; i < bits; i++) v = (v << 1) | ReadBit(b);
  return v;
}

// Rice code with at most lim leading ones (no terminating zero at the limit).
int RiceBits(int q, int k, int lim) {
  const int high = q >> k;
  return high + (high < lim ? 1 : 0) + k;
}

void PutRice(BitWriter* w, int q, int k, int lim) {
  const int high = q >> k;
  for (int i = 0; i < high; i++) w->PutBit(1);
  if (high < lim) w->PutBit(0);
  w->Put(q & ((1 << k) - 1), k);
}

int GetRice(Bit_Obj* b, int k, int lim) {
  int high = 0;
  while (high < lim && ReadBit(b)) high++;
  return (high << k) | ReadBits(b, k);
}

int ZigZag(int d) { return d >= 0 ? 2 * d : -2 * d - 1; }
int UnZigZag(int z) { return (z & 1) ? -((z + 1) >> 1) : z >> 1; }

int Quantise(float x, float step, int c) {
  const int max_q = ((kLim[c] + 1) << kRice[c]) - 1;
  const int q = static_cast<int>(std::fabs(x) / step + kRounding);
  return std::min(q, max_q);
}

int16_t NextRandom(Rand_Obj* r) {
  const int16_t v = static_cast<int16_t>(r->seed0 + r->seed3);
  r->seed0 = r->seed1;
  r->seed1 = r->seed2;
  r->seed2 = r->seed3;
  r->seed3 = v;
  return v;
}

}  // namespace

int16_t samples_to_rmlt_coefs(const int16_t* new_samples, int16_t* old_samples, int16_t* coefs,
                              int16_t dct_length) {
  if (dct_length != kN) return 0;
  const Tables& t = T();
  // Fold the windowed block [old, new] = quarters a b c d into (-c_r - d, a - b_r).
  float u[kN], x[kN];
  const int q = kN / 2;
  for (int j = 0; j < q; j++) {
    const float a = t.window[j] * old_samples[j];
    const float b_r = t.window[kN - 1 - j] * old_samples[kN - 1 - j];
    const float c_r = t.window[kN + q - 1 - j] * new_samples[q - 1 - j];
    const float d = t.window[kN + q + j] * new_samples[q + j];
    u[j] = -c_r - d;
    u[q + j] = a - b_r;
  }
  DctIv(u, x);
  std::memcpy(old_samples, new_samples, sizeof(int16_t) * kN);
  const int16_t shift = ShiftFor(x, kN);
  for (int i = 0; i < kN; i++) coefs[i] = Saturate(std::ldexp(x[i], shift));
  return shift;
}

void encoder(int16_t number_of_available_bits, int16_t number_of_regions, const int16_t* mlt_coefs,
             int16_t mag_shift, int16_t* out_words) {
  const int total_bits = std::min<int>(number_of_available_bits, 16 * kMaxFrameWords);
  const int regions = std::min<int>(std::max<int>(number_of_regions, 1), kMaxRegions);
  BitWriter w(out_words, total_bits);

  float x[kCodedCoefs];
  for (int i = 0; i < regions * kRegionSize; i++) x[i] = std::ldexp(static_cast<float>(mlt_coefs[i]), -mag_shift);

  // Envelope, as the decoder will see it. Quiet regions next to loud ones are raised until no
  // step exceeds the difference limit, so that a loud region keeps its true power.
  int power[kMaxRegions];
  for (int r = 0; r < regions; r++) {
    double energy = 0;
    for (int i = 0; i < kRegionSize; i++) energy += static_cast<double>(x[r * kRegionSize + i]) * x[r * kRegionSize + i];
    const double rms = std::sqrt(energy / kRegionSize);
    const int p = rms > 0 ? static_cast<int>(std::lround(2.0 * std::log2(rms))) : kPowerMin;
    power[r] = std::min(kPowerMax, std::max(kPowerMin, p));
  }
  for (int r = regions - 2; r >= 0; r--) power[r] = std::max(power[r], power[r + 1] - kDiffLimit);
  for (int r = 1; r < regions; r++) power[r] = std::max(power[r], power[r - 1] - kDiffLimit);
  int envelope_bits = kPowerBits;
  int zig[kMaxRegions] = {0};
  for (int r = 1; r < regions; r++) {
    zig[r] = ZigZag(power[r] - power[r - 1]);
    envelope_bits += RiceBits(zig[r], kDiffRice, kDiffOnes);
  }

  // Bits of every region at every category.
  int bits[kMaxRegions][kCategories];
  for (int r = 0; r < regions; r++) {
    const float rms = RegionRms(power[r]);
    for (int c = 0; c < kNoBitsCategory; c++) {
      const float step = rms * kStep[c];
      int b = 0;
      for (int i = 0; i < kRegionSize; i++) {
        const int q = Quantise(x[r * kRegionSize + i], step, c);
        b += RiceBits(q, kRice[c], kLim[c]) + (q ? 1 : 0);
      }
      bits[r][c] = b;
    }
    bits[r][kNoBitsCategory] = 0;
  }

  const int budget = total_bits - envelope_bits - kThresholdBits - kRefineBits;
  const int t_min = kPowerMin, t_max = kPowerMin + (1 << kThresholdBits) - 1;
  int threshold = t_max;
  for (int t = t_min; t <= t_max; t++) {
    int sum = 0;
    for (int r = 0; r < regions; r++) sum += bits[r][Category(t, power[r])];
    if (sum <= budget) {
      threshold = t;
      break;
    }
  }
  int refine = 0;
  {
    int order[kMaxRegions], category[kMaxRegions];
    RefineOrder(threshold, power, regions, order);
    int sum = 0;
    for (int r = 0; r < regions; r++) sum += bits[r][category[r] = Category(threshold, power[r])];
    const int max_refine = std::min(regions, (1 << kRefineBits) - 1);
    for (int i = 0; i < max_refine; i++) {
      const int r = order[i];
      if (category[r] > 0) sum += bits[r][category[r] - 1] - bits[r][category[r]];
      if (sum <= budget) refine = i + 1;
    }
  }

  int category[kMaxRegions];
  Categorise(threshold, refine, power, regions, category);
  w.Put(power[0] - kPowerMin, kPowerBits);
  for (int r = 1; r < regions; r++) PutRice(&w, zig[r], kDiffRice, kDiffOnes);
  w.Put(threshold - t_min, kThresholdBits);
  w.Put(refine, kRefineBits);
  for (int r = 0; r < regions; r++) {
    const int c = category[r];
    if (c == kNoBitsCategory) continue;
    const float step = RegionRms(power[r]) * kStep[c];
    for (int i = 0; i < kRegionSize; i++) {
      const float v = x[r * kRegionSize + i];
      const int q = Quantise(v, step, c);
      PutRice(&w, q, kRice[c], kLim[c]);
      if (q) w.PutBit(v < 0 ? 1 : 0);
    }
  }
  while (w.pos() < w.limit()) w.PutBit(1);
}

void decoder(Bit_Obj* bitobj, Rand_Obj* randobj, int16_t number_of_regions,
             int16_t* decoder_mlt_coefs, int16_t* p_mag_shift, int16_t* p_old_mag_shift,
             int16_t* old_decoder_mlt_coefs, int16_t frame_error_flag) {
  if (frame_error_flag) {
    for (int i = 0; i < kN; i++) {
      decoder_mlt_coefs[i] = static_cast<int16_t>(old_decoder_mlt_coefs[i] / 2);
      old_decoder_mlt_coefs[i] = decoder_mlt_coefs[i];
    }
    *p_mag_shift = *p_old_mag_shift;
    return;
  }
  const int regions = std::min<int>(std::max<int>(number_of_regions, 1), kMaxRegions);
  int power[kMaxRegions];
  power[0] = ReadBits(bitobj, kPowerBits) + kPowerMin;
  power[0] = std::min(kPowerMax, power[0]);
  for (int r = 1; r < regions; r++) {
    const int d = UnZigZag(GetRice(bitobj, kDiffRice, kDiffOnes));
    power[r] = std::min(kPowerMax, std::max(kPowerMin, power[r - 1] + d));
  }
  const int threshold = ReadBits(bitobj, kThresholdBits) + kPowerMin;
  const int refine = ReadBits(bitobj, kRefineBits);
  int category[kMaxRegions];
  Categorise(threshold, refine, power, regions, category);

  float x[kN] = {0};
  for (int r = 0; r < regions; r++) {
    const int c = category[r];
    const float rms = RegionRms(power[r]);
    const float noise = rms * kNoiseFill[c];
    for (int i = 0; i < kRegionSize; i++) {
      float v = 0;
      if (c < kNoBitsCategory) {
        const int q = GetRice(bitobj, kRice[c], kLim[c]);
        if (q) {
          v = static_cast<float>(q) * rms * kStep[c];
          if (ReadBit(bitobj)) v = -v;
        }
      }
      if (v == 0 && noise > 0) v = (NextRandom(randobj) & 1) ? noise : -noise;
      x[r * kRegionSize + i] = v;
    }
  }
  const int16_t shift = ShiftFor(x, kN);
  for (int i = 0; i < kN; i++) {
    decoder_mlt_coefs[i] = Saturate(std::ldexp(x[i], shift));
    old_decoder_mlt_coefs[i] = decoder_mlt_coefs[i];
  }
  *p_mag_shift = shift;
  *p_old_mag_shift = shift;
}

void rmlt_coefs_to_samples(const int16_t* coefs, int16_t* old_samples, int16_t* out_samples,
                           int16_t dct_length, int16_t mag_shift) {
  if (dct_length != kN) return;
  const Tables& t = T();
  float x[kN], u[kN];
  for (int i = 0; i < kN; i++) x[i] = std::ldexp(static_cast<float>(coefs[i]), -mag_shift);
  DctIv(x, u);
  // Unfolded block: (u2, -u2_r, -u1_r, -u1). Its first half overlaps the previous block's second
  // half, which the previous u1 (kept halved, to fit 16 bits) determines.
  const int q = kN / 2;
  for (int j = 0; j < q; j++) {
    const float prev_third = -2.0f * old_samples[q - 1 - j];  // -u1'_r
    const float prev_fourth = -2.0f * old_samples[j];         // -u1'
    out_samples[j] = Saturate(t.window[j] * u[q + j] + t.window[kN + j] * prev_third);
    out_samples[q + j] =
        Saturate(-t.window[q + j] * u[kN - 1 - j] + t.window[kN + q + j] * prev_fourth);
  }
  for (int j = 0; j < q; j++) old_samples[j] = Saturate(0.5f * u[j]);
}

}  // namespace g7221c_kit
